#pragma once

// Names and copies of the exam recordings: pure path work plus the copy to
// the fixed path, with failures turned into the words the user reads.

#include <QDateTime>
#include <QString>

namespace RecordingFiles {

// The typed text with every path separator ("/", "\") and control character
// replaced by "_", so that it stays one part of one file name.
QString safeNamePart(const QString &typed);

// <folder><yymmddhhmmss>_<number>_<name>, without the extension the recorder
// adds; folder ends with a separator.
QString recordingName(const QString &folder, const QDateTime &start, const QString &number, const QString &name);

// <recording folder>/mymp3 and <recording folder>/mymp3/mp3record.mp3. The
// recording folder is the program's folder unless the settings name another.
QString fixedCopyFolder(const QString &recordingFolder);
QString fixedCopyPath(const QString &recordingFolder);

// Creates the fixed folder and copies the recording over the fixed file.
// Returns what the user must be told when that failed, empty on success.
QString copyToFixedPath(const QString &recording, const QString &recordingFolder);

} // namespace RecordingFiles
