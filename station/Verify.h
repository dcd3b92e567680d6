#pragma once

// "oral-exam-recorder --verify FILE.json": whether the recording beside a
// manifest is the one the manifest describes (size and SHA-256). Runs before
// any application object exists and needs no display.

#include <QString>

class QTextStream;

namespace Verify {

enum Status { Matches = 0, Differs = 1, Unusable = 2 };

// Checks one manifest and writes the verdict to out (reasons it cannot check
// to err). Matches only when the manifest is complete and the recording's
// size and SHA-256 are those it records.
Status verifyManifest(const QString &manifestPath, QTextStream &out, QTextStream &err);

// The command: argv[1] is "--verify", argv[2] the manifest. Returns the exit
// status (0 only when it matches).
int runCommand(int argc, char *argv[]);

} // namespace Verify
