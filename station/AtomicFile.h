#pragma once

// The one way this program replaces a small file (a manifest, a delivery
// job) so that a crash or power loss leaves the old file or the new one,
// never a mix: a hidden temporary file in the same folder, synced, renamed
// over the path, and the folder synced after the rename.

#include <QByteArray>
#include <QString>

namespace AtomicFile {

// False, with the system's reason, when any step fails; the old file then
// stays as it was and no temporary file is left. The temporary name is short
// and of fixed length, so any name that fits the file system has one that
// fits too.
bool write(const QString &path, const QByteArray &bytes, QString *reason);

} // namespace AtomicFile
