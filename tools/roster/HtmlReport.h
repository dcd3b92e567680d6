#pragma once

// The examiner's report: one page (index.html with its own style sheet and
// script, no network) that shows every candidate's recording with its
// waveform, its marked spans and a player, and a marks sheet (marks.csv).
// Everything goes below one folder, under names the report makes itself.

#include "tools/roster/Roster.h"

#include <QString>

class DeliveryTarget;

namespace Roster {

// Writes the report for report into dir: a new or empty folder, or one that
// holds an earlier report. Recordings come from target, each checked against
// its manifest's SHA-256; decoding runs over threads (0: every core).
// targetLabel names the collection in the header. False with *error when the
// folder cannot be used or written.
bool writeHtml(const Report &report, DeliveryTarget &target, const QString &dir, const QString &targetLabel,
               QString *error, int threads = 0);

} // namespace Roster
