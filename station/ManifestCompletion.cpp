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

// The longest MPEG audio layer III frame (320 kbit/s at 32 kHz, padded).
constexpr qint64 kLongestFrame = 1441;

// Where the last whole MP3 frame of the open file ends, when what follows it
// is less than a frame: the torn tail a killed writer leaves. The file's size
// when it ends on a whole frame or when its end is not a torn frame (its
// frames lost, or no MP3 at all): then nothing is cut.
qint64 wholeFramesEnd(int fd, qint64 size)
{
    qint64 at = 0;
    qint64 lastEnd = -1;
    uint8_t h[4];
    while (at + 4 <= size) {
        ssize_t n = ::pread(fd, h, 4, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 4)
            return size;
        const int length = Platform::mp3FrameLength(h);
        if (length <= 0) {
            // A frame header is expected only where the last frame ended.
            return size;
        }
        if (at + length > size)
            break;
        at += length;
        lastEnd = at;
    }
    if (lastEnd < 0 || size - lastEnd >= kLongestFrame)
        return size;
    return lastEnd;
}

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

        QJsonObject &o = *manifest;
        QStringList failures;
        for (const QJsonValue &v : o.value(QStringLiteral("failures")).toArray())
            failures.append(v.toString());
        qint64 size = 0;
        QString sha256;
        QDateTime stop = QDateTime::currentDateTime();
        qint64 trimmed = 0;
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
            stop = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
            qint64 end = st.st_size;
            if (QFileInfo(*recording).suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0)
                end = wholeFramesEnd(fd, st.st_size);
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
        if (!mp3.value(QStringLiteral("vbr")).toBool() && kbps > 0 &&
            QFileInfo(*recording).suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0) {
            o.insert(QStringLiteral("recordedSeconds"), double(size) / (kbps * 125.0));
            o.insert(QStringLiteral("recordedSecondsFrom"), QStringLiteral("file size"));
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
