#pragma once

// Whether an exam fits on the disk of its recording folder. While it is
// written, the recording has a private copy beside it (a file without a name
// that the program writes back from should the file be overwritten); after
// the stop that copy is gone and the copy at the fixed path takes its place.
// So an exam needs twice what it records, and a start also keeps a margin for
// everything else that writes to the same disk.

#include <QString>
#include <QtGlobal>

class TAudioRecord;

namespace DiskGuard {

constexpr qint64 kMargin = qint64(64) * 1024 * 1024;

// Bytes a second by which the recorder's output grows: MP3 at its bit rate
// (its maximum bit rate with VBR), WAV at the capture format's rate.
qint64 outputBytesPerSecond(const TAudioRecord &recorder);

// Before the start: the recording, its copy and the margin.
qint64 neededToStart(qint64 bytesPerSecond, qint64 seconds);
// While recording: the rest of the recording, and the copy of the whole of
// it that the stop makes.
qint64 neededToFinish(qint64 bytesPerSecond, qint64 remainingSeconds, qint64 plannedSeconds);

// Minutes of recording the free space holds (each second takes its bytes
// twice, in the file and in its private copy); -1 when either is unknown.
double minutesHeld(qint64 freeBytes, qint64 bytesPerSecond);

// Bytes an ordinary user may still write in the folder's file system; -1 with
// the system's reason when the folder cannot be asked.
qint64 freeBytes(const QString &folder, QString *reason = nullptr);

// "12.3 MB" (MiB, one decimal), as the boxes show sizes.
QString megabytes(qint64 bytes);

// The refusal of a start, in the words the box shows.
QString startRefusal(int minutes, qint64 needed, qint64 free, const QString &folder);
// The warning while recording, as (what, reason) for the recorder's failure list.
QString lowSpaceWhat();
QString lowSpaceReason(qint64 needed, qint64 free);

} // namespace DiskGuard
