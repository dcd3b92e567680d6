/*
 * Works out how much disk an exam takes and words the messages about it. The output rate in bytes
 * per second feeds both estimates of need and the minutes figure, while freeBytes supplies the
 * other side; comparing them is left to the caller. No state is kept between calls.
 */
#include "station/DiskGuard.h"

#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <sys/statvfs.h>

namespace DiskGuard {

qint64 outputBytesPerSecond(const TAudioRecord &recorder)
{
    switch (recorder.OutType()) {
    case Mp3Buffer:
    case Mp3MemoryStream:
    case Mp3FileStream: {
        const uint32_t kbps =
            recorder.Mp3EnableVBR() ? kMaxBitRates[recorder.Mp3MaxBitRate()] : kBitRates[recorder.Mp3BitRate()];
        // At 128 kbit/s this gives 16000 bytes a second; with VBR the maximum rate makes it an
        // upper estimate.
        return qint64(kbps) * 1000 / 8;
    }
    case WAVBuffer:
    case WAVFileStream:
        break;
    }
    return recorder.Format().nAvgBytesPerSec;
}

qint64 neededToStart(qint64 bytesPerSecond, qint64 seconds)
{
    // Ten minutes at 16000 bytes a second need 19200000 bytes for both copies, 82.3 MB with the
    // margin.
    return 2 * bytesPerSecond * qMax<qint64>(seconds, 0) + kMargin;
}

qint64 neededToFinish(qint64 bytesPerSecond, qint64 remainingSeconds, qint64 plannedSeconds)
{
    return bytesPerSecond * (qMax<qint64>(remainingSeconds, 0) + qMax<qint64>(plannedSeconds, 0));
}

double minutesHeld(qint64 freeBytes, qint64 bytesPerSecond)
{
    if (freeBytes < 0 || bytesPerSecond <= 0)
        return -1;
    return double(freeBytes) / double(2 * bytesPerSecond) / 60.0;
}

qint64 freeBytes(const QString &folder, QString *reason)
{
    struct statvfs st;
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0) {
        if (reason)
            *reason = Platform::systemReason(errno);
        return -1;
    }
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

QString megabytes(qint64 bytes)
{
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

QString startRefusal(int minutes, qint64 needed, qint64 free, const QString &folder)
{
    // The four strings are filled in by one call, in a single pass, so a folder name that holds
    // "%5" stays as it is.
    return QStringLiteral("磁盘空间不足，不能开始录音：这场 %1 分钟的考试需要 %2 可用空间（录音、它的副本和 %3 余量），"
                          "录音文件夹 %4 只有 %5 可用。")
        .arg(minutes)
        .arg(megabytes(needed), megabytes(kMargin), QDir::toNativeSeparators(folder), megabytes(free));
}

QString lowSpaceWhat()
{
    return QStringLiteral("录音文件夹的磁盘空间不够录完这场考试");
}

QString lowSpaceReason(qint64 needed, qint64 free)
{
    return QStringLiteral("还需要 %1，只剩 %2").arg(megabytes(needed), megabytes(free));
}

} // namespace DiskGuard
