// The start-up completion of manifests that a program which did not end
// normally left behind. It runs before the login shows, on whatever the
// folder holds, so it reads nothing but plain files, follows no link and
// never waits on a FIFO or a device that carries a recording's name.

#include "station/Manifest.h"

#include "platform/Errors.h"
#include "platform/Streams.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Manifest {

namespace {

const QString kInterruptedFailure =
    QStringLiteral("录音没有正常结束：程序在录音时意外终止，录音只保存到最后写入磁盘的部分");
const QString kFinishingFailure =
    QStringLiteral("录音已正常结束，但程序在补写暂存的录音时被终止，录音只保存到最后写入磁盘的部分");

const QString kLostTailCause =
    QStringLiteral("程序被终止时尚未写入磁盘的录音（至少 %1 秒，按程序最后一次保存录音记录时的录音长度计）");
const QString kLostTailFailure = QStringLiteral("程序被终止时至少 %1 秒录音还在内存中、未写入磁盘，已丢失（从 %2 起）");

// Minutes and seconds from the start of the recording.
QString clock(double seconds)
{
    const qint64 s = qint64(seconds < 0 ? 0 : seconds);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The longest MPEG audio layer III frame (320 kbit/s at 32 kHz, padded).
constexpr qint64 kLongestFrame = 1441;

// What a walk over the MP3 frames of an open file finds.
struct FrameWalk
{
    // Where the last whole frame ends when what follows it is less than a
    // frame (the torn tail a killed writer leaves); the file's size when it
    // ends on a whole frame or when its end is not a torn frame (its frames
    // lost, or no MP3 at all): then nothing is cut.
    qint64 end = 0;
    // The seconds of sound the whole frames hold, -1 when the walk did not
    // find frames up to that end.
    double seconds = -1;
};

FrameWalk walkFrames(int fd, qint64 size)
{
    qint64 at = 0;
    qint64 lastEnd = -1;
    double seconds = 0;
    uint8_t h[4];
    while (at + 4 <= size) {
        ssize_t n = ::pread(fd, h, 4, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 4)
            return {size, -1};
        const int length = Platform::mp3FrameLength(h);
        if (length <= 0) {
            // A frame header is expected only where the last frame ended.
            return {size, -1};
        }
        if (at + length > size)
            break;
        at += length;
        lastEnd = at;
        seconds += Platform::mp3FrameSeconds(h);
    }
    if (lastEnd < 0 || size - lastEnd >= kLongestFrame)
        return {size, -1};
    return {lastEnd, seconds};
}

// Less than this between what the program had recorded when it last wrote
// the manifest and what the file holds is the encoder's own delay, no loss.
constexpr double kLeastLostTail = 0.1;

// True while another program holds the recording open for writing (the
// recorder keeps an exclusive lock on its file).
bool inUse(int fd)
{
    return ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

QStringList completeInterrupted(const QString &folder, QStringList *problems)
{
    const auto problem = [problems](const QString &path, const QString &why) {
        if (problems)
            problems->append(QStringLiteral("%1：%2").arg(shown(path), why));
    };
    QStringList completed;
    const QDir dir(folder);
    for (const QString &entry :
         dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        const QString manifestPath = dir.filePath(entry);
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(manifestPath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue; // no manifest of ours is anything but a plain file
        QString reason;
        std::optional<QJsonObject> manifest = read(manifestPath, &reason);
        const QString state = manifest ? manifest->value(QStringLiteral("state")).toString() : QString();
        if (state != QLatin1String("recording") && state != QLatin1String("finishing"))
            continue;
        const std::optional<QString> recording = recordingOf(manifestPath, *manifest);
        // The manifest of X is X.json; one that names another file is not
        // this program's and is left alone.
        if (!recording || pathFor(*recording) != manifestPath) {
            problem(manifestPath, QStringLiteral("记录的录音文件名无效"));
            continue;
        }

        // The program ended normally, but could not write its manifest here.
        switch (putBackHeld(manifestPath, *manifest, &reason)) {
        case PutBack::Done:
            continue;
        case PutBack::Failed:
            problem(manifestPath, reason);
            continue;
        case PutBack::NoneHeld:
            break;
        }

        QJsonObject &o = *manifest;
        QStringList failures;
        for (const QJsonValue &v : o.value(QStringLiteral("failures")).toArray())
            failures.append(v.toString());
        qint64 size = 0;
        QString sha256;
        QDateTime stop = QDateTime::currentDateTime();
        qint64 trimmed = 0;
        double fileSeconds = -1;
        bool haveFile = false;
        const bool isMp3 = QFileInfo(*recording).suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0;
        const QByteArray native = QFile::encodeName(*recording);
        if (::lstat(native.constData(), &st) != 0 && errno == ENOENT) {
            failures.append(QStringLiteral("录音文件不存在"));
        } else {
            const int fd = openRegularFile(*recording, O_RDWR, &reason);
            if (fd < 0) {
                problem(*recording, reason);
                continue;
            }
            if (inUse(fd)) {
                ::close(fd);
                continue; // another program is still recording it
            }
            ::fstat(fd, &st);
            haveFile = true;
            stop = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
            qint64 end = st.st_size;
            if (isMp3) {
                const FrameWalk walk = walkFrames(fd, st.st_size);
                end = walk.end;
                fileSeconds = walk.seconds;
            }
            if (end < st.st_size) {
                if (::ftruncate(fd, end) != 0 || ::fsync(fd) != 0) {
                    const int error = errno;
                    ::close(fd);
                    problem(*recording, Platform::systemReason(error));
                    continue;
                }
                trimmed = st.st_size - end;
            }
            const bool measured = measureOpen(fd, -1, &size, &sha256, &reason);
            ::close(fd);
            if (!measured) {
                problem(*recording, reason);
                continue;
            }
        }
        if (trimmed > 0)
            failures.append(QStringLiteral("录音文件末尾不完整的最后一帧（%1 字节）已截去").arg(trimmed));
        const bool finishing = state == QLatin1String("finishing");
        failures.append(finishing ? kFinishingFailure : kInterruptedFailure);

        // At a constant bit rate every byte of MP3 is the same length of
        // sound, so the size tells what the file holds.
        const QJsonObject mp3 = o.value(QStringLiteral("mp3")).toObject();
        const int kbps = mp3.value(QStringLiteral("bitRate")).toInt();
        // What the program had recorded when it last wrote the manifest.
        const double recordedBefore = o.value(QStringLiteral("recordedSeconds")).toDouble();
        if (!mp3.value(QStringLiteral("vbr")).toBool() && kbps > 0 && isMp3) {
            o.insert(QStringLiteral("recordedSeconds"), double(size) / (kbps * 125.0));
            o.insert(QStringLiteral("recordedSecondsFrom"), QStringLiteral("file size"));
            if (fileSeconds < 0 && haveFile)
                fileSeconds = double(size) / (kbps * 125.0);
        }
        // The sound the program still held in memory when it was killed: at
        // least what it had recorded at its last manifest write beyond what
        // reached the file, placed at the file's end. A gap like the others,
        // though nothing in the file stands for it.
        if (fileSeconds >= 0 && recordedBefore - fileSeconds >= kLeastLostTail) {
            const double lost = recordedBefore - fileSeconds;
            QJsonArray gaps = o.value(QStringLiteral("gaps")).toArray();
            gaps.append(QJsonObject{{QStringLiteral("start"), fileSeconds},
                                    {QStringLiteral("length"), lost},
                                    {QStringLiteral("cause"), kLostTailCause.arg(lost, 0, 'f', 1)}});
            o.insert(QStringLiteral("gaps"), gaps);
            failures.insert(failures.size() - 1, kLostTailFailure.arg(lost, 0, 'f', 1).arg(clock(fileSeconds)));
        }
        o.insert(QStringLiteral("state"), QStringLiteral("complete"));
        o.insert(QStringLiteral("size"), size);
        o.insert(QStringLiteral("sha256"), sha256);
        o.insert(QStringLiteral("trimmedBytes"), trimmed);
        o.insert(QStringLiteral("fileComplete"), false);
        // A recording that ended as it should keeps its ending and stop time;
        // only the writing of its last bytes was cut short.
        if (!finishing || o.value(QStringLiteral("ending")).toString().isEmpty()) {
            o.insert(QStringLiteral("stopTime"), isoTime(stop));
            o.insert(QStringLiteral("ending"), kInterrupted);
        }
        o.insert(QStringLiteral("failures"), QJsonArray::fromStringList(failures));
        if (!write(manifestPath, o, &reason)) {
            problem(manifestPath, reason);
            continue;
        }
        completed.append(*recording);
    }
    return completed;
}

} // namespace Manifest
