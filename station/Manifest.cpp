/*
 * Turns a recording's manifest into JSON and back, and measures the recording it describes.
 * Writing goes from toJson through write, which tries an atomic replacement first and falls back
 * to rewriting the existing file. Reading goes through openRegularFile, which the in-place rewrite
 * and measure share, and then checks the JSON and its schema. The functions keep no state between
 * calls: failure is told by the return value, with the text in *reason.
 */
#include "station/Manifest.h"

#include "station/AtomicFile.h"
#include "platform/Errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Manifest {

namespace {

// Always returns false, so a caller can set the reason and leave in one statement; a null reason
// is accepted.
bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

QJsonArray spans(const QList<RecordingManifest::Span> &list, bool withCause)
{
    QJsonArray array;
    for (const RecordingManifest::Span &span : list) {
        QJsonObject o{{QStringLiteral("start"), span.start}, {QStringLiteral("length"), span.length}};
        if (withCause)
            o.insert(QStringLiteral("cause"), span.cause);
        array.append(o);
    }
    return array;
}

// Keeps recordingOf inside the manifest's folder: a slash or ".." would lead out of it, and a NUL
// would cut the name short at the system call.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace

QString pathFor(const QString &recordingPath)
{
    return recordingPath + QStringLiteral(".json");
}

QString isoTime(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    // The offset is the one in force at that very moment, so summer time is respected.
    const int offset = time.offsetFromUtc();
    const QDateTime fixed = time.toOffsetFromUtc(offset);
    // The sign is printed separately, so the division works on the absolute value: an offset of
    // -12600 seconds becomes 210 minutes and then "-03:30".
    const int minutes = qAbs(offset) / 60;
    return fixed.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *reason)
{
    return AtomicFile::write(path, bytes, reason);
}

namespace {

// Room for a later, longer manifest inside this one's blocks: the last
// rewrite, at the stop, must not need a disk that has filled meanwhile. Kept
// small: each rewrite hands the old file's room back to the disk.
constexpr qint64 kManifestReserve = 4096;

// Must run after the atomic write, since that puts a new file at the path. The visible size stays
// the same, so no NUL bytes follow the JSON; a manifest of 3000 bytes gets 7096 reserved. This is
// only a precaution: its failure does not make the write fail.
void reserveRoom(const QString &path, qint64 size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size + kManifestReserve);
    ::close(fd);
}

// The manifest rewritten in its own file, where no new file can be made (a
// full disk, a folder that may no longer be written): not atomic, but it
// leaves no stale "recording" behind a recording that ended.
bool writeInPlace(const QString &path, const QByteArray &bytes, QString *reason)
{
    // Neither O_CREAT nor O_TRUNC: only an existing manifest is rewritten, and truncating it here
    // would give up the reserved blocks before they are used.
    const int fd = openRegularFile(path, O_WRONLY, reason);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as a full disk; otherwise the loop could go round
        // forever.
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    // Cut only after the new bytes are in. If 1400 bytes replace 1500, the last 100 old ones would
    // otherwise follow the JSON and read would reject the file.
    if (error == 0 && ::ftruncate(fd, bytes.size()) != 0)
        error = errno;
    // Delayed write errors can surface here, so success is not reported before the sync.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    ::close(fd);
    return error == 0 || fail(reason, Platform::systemReason(error));
}

} // namespace

bool write(const QString &path, const QJsonObject &manifest, QString *reason)
{
    const QByteArray bytes = QJsonDocument(manifest).toJson(QJsonDocument::Indented);
    if (writeFileAtomically(path, bytes, reason)) {
        reserveRoom(path, bytes.size());
        return true;
    }
    // The in-place attempt gets its own string, so *reason keeps what the atomic write reported.
    // It may therefore hold text even when this returns true; go by the return value.
    QString inPlace;
    return writeInPlace(path, bytes, &inPlace);
}

bool write(const QString &path, const RecordingManifest &manifest, QString *reason)
{
    return write(path, manifest.toJson(), reason);
}

std::optional<QJsonObject> read(const QString &path, QString *reason)
{
    QByteArray bytes;
    if (!readRegularFile(path, &bytes, reason))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        fail(reason, QStringLiteral("不是有效的 JSON：%1").arg(error.errorString()));
        return std::nullopt;
    }
    // Valid JSON that is not an object, such as an array, gives an empty object here and is
    // refused by the schema check.
    const QJsonObject o = document.object();
    if (o.value(QStringLiteral("schema")).toString() != kSchema) {
        fail(reason, QStringLiteral("不是录音记录文件（schema 不是 %1）").arg(kSchema));
        return std::nullopt;
    }
    return o;
}

std::optional<QString> recordingOf(const QString &manifestPath, const QJsonObject &manifest)
{
    const QString name = manifest.value(QStringLiteral("file")).toString();
    if (!isPlainFileName(name))
        return std::nullopt;
    return QFileInfo(manifestPath).absoluteDir().filePath(name);
}

int openRegularFile(const QString &path, int flags, QString *reason)
{
    // No link is followed and a FIFO or device does not block the open; what
    // is not a plain file is refused before anything reads it.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A symbolic link as the last part of the path fails in the open itself, so its reason is the
    // system's.
    if (fd < 0) {
        fail(reason, Platform::systemReason(errno));
        return -1;
    }
    struct stat st
    {
    };
    // The type is asked of the open descriptor, not the path, so the file checked is the one used
    // even if the path is replaced meanwhile. On success the caller must close the descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(reason, QStringLiteral("不是普通文件"));
        return -1;
    }
    return fd;
}

bool readRegularFile(const QString &path, QByteArray *bytes, QString *reason)
{
    const int fd = openRegularFile(path, O_RDONLY, reason);
    if (fd < 0)
        return false;
    // The caller's array is left alone when the open fails; after a read error it holds the part
    // read so far.
    bytes->clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            return fail(reason, Platform::systemReason(error));
        }
        if (n == 0)
            break;
        bytes->append(buffer, n);
    }
    ::close(fd);
    return true;
}

// Reads by explicit offset, so the descriptor's own position does not move, and leaves it open for
// the caller. On a read error *size and *sha256 stay unset.
bool measureOpen(int fd, qint64 length, qint64 *size, QString *sha256, QString *reason)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (length < 0 || total < length) {
        // With a length of 1500000 the first round asks for 1048576 bytes and the second for the
        // remaining 451424, so nothing past the length is hashed.
        const qint64 want = length < 0 ? buffer.size() : qMin<qint64>(buffer.size(), length - total);
        const ssize_t n = ::pread(fd, buffer.data(), size_t(want), total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(reason, Platform::systemReason(errno));
        // A file shorter than the length is no error: the caller sees it only by comparing *size
        // with what was asked.
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        total += n;
    }
    *size = total;
    *sha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

bool measure(const QString &path, qint64 *size, QString *sha256, QString *reason)
{
    const int fd = openRegularFile(path, O_RDONLY, reason);
    if (fd < 0)
        return false;
    const bool measured = measureOpen(fd, -1, size, sha256, reason);
    ::close(fd);
    return measured;
}

} // namespace Manifest

// The key names are a contract with the code that reads manifests back: recordingOf needs "file",
// and the start-up completion uses "state", "mp3", "gaps" and others. That completion also
// replaces "samples" with "file size" when it derives the length from the bytes. An unset stopTime
// is written as an empty string.
QJsonObject RecordingManifest::toJson() const
{
    return QJsonObject{
        {QStringLiteral("schema"), Manifest::kSchema},
        {QStringLiteral("schemaVersion"), Manifest::kSchemaVersion},
        {QStringLiteral("state"), state},
        {QStringLiteral("file"), file},
        {QStringLiteral("size"), size},
        {QStringLiteral("sha256"), sha256},
        {QStringLiteral("examNumber"), examNumber},
        {QStringLiteral("name"), name},
        {QStringLiteral("station"), station},
        {QStringLiteral("programVersion"), programVersion},
        {QStringLiteral("startTime"), Manifest::isoTime(startTime)},
        {QStringLiteral("stopTime"), Manifest::isoTime(stopTime)},
        {QStringLiteral("plannedSeconds"), plannedSeconds},
        {QStringLiteral("recordedSeconds"), recordedSeconds},
        {QStringLiteral("recordedSecondsFrom"), QStringLiteral("samples")},
        {QStringLiteral("source"),
         QJsonObject{{QStringLiteral("name"), sourceName}, {QStringLiteral("description"), sourceDescription}}},
        {QStringLiteral("capture"), QJsonObject{{QStringLiteral("sampleRate"), sampleRate},
                                                {QStringLiteral("channels"), channels},
                                                {QStringLiteral("bitsPerSample"), bitsPerSample}}},
        {QStringLiteral("mp3"), QJsonObject{{QStringLiteral("bitRate"), mp3BitRate},
                                            {QStringLiteral("maxBitRate"), mp3MaxBitRate},
                                            {QStringLiteral("vbr"), mp3Vbr},
                                            {QStringLiteral("quality"), mp3Quality},
                                            {QStringLiteral("vbrQuality"), mp3VbrQuality}}},
        {QStringLiteral("ending"), ending},
        {QStringLiteral("fileComplete"), fileComplete},
        {QStringLiteral("trimmedBytes"), trimmedBytes},
        {QStringLiteral("failures"), QJsonArray::fromStringList(failures)},
        {QStringLiteral("gaps"), Manifest::spans(gaps, true)},
        {QStringLiteral("noSignal"), Manifest::spans(noSignal, false)},
    };
}
