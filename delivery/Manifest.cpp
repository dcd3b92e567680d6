/*
 * Writes, reads and repairs the JSON record that sits beside a recording. A RecordingManifest goes
 * through toJson() and write() into writeFileAtomically(), so a reader meets either the old record
 * or the new one, not half of one. read() accepts a file only if its schema matches.
 * completeInterrupted() ties these together: it looks for records still in state "recording" whose
 * audio no program holds locked, measures the audio, fills in the end and writes the record back.
 * Nothing is kept in memory between calls; the files on disk are the only state.
 */
#include "delivery/Manifest.h"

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
#include <sys/file.h>
#include <unistd.h>

namespace Manifest {

namespace {

const QString kInterruptedFailure =
    QStringLiteral("录音没有正常结束：程序在录音时意外终止，录音只保存到最后写入磁盘的部分");

// The result is always false, so a caller can set the reason and leave in one statement. A null
// reason is allowed and drops the text.
bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

// write() may take only part of the data or be interrupted by a signal, so the loop carries on
// from the byte reached. If 4 of 10 bytes go first, the next call starts at offset 4 and asks for
// 6. Empty input succeeds without a call.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// A rename changes the folder, not the file, so the new name is sure to survive a power cut only
// once the folder itself is synced.
bool syncFolder(const QString &folder, QString *reason)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(reason, Platform::systemReason(errno));
    const bool synced = ::fsync(fd) == 0;
    // Taken before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return synced || fail(reason, Platform::systemReason(error));
}

QJsonArray spans(const QList<RecordingManifest::Span> &list, bool withCause)
{
    QJsonArray array;
    for (const RecordingManifest::Span &span : list) {
        QJsonObject o{{QStringLiteral("start"), span.start}, {QStringLiteral("length"), span.length}};
        // Without a cause the key is absent rather than empty; toJson() asks for it on gaps but
        // not on noSignal spans.
        if (withCause)
            o.insert(QStringLiteral("cause"), span.cause);
        array.append(o);
    }
    return array;
}

// The name comes out of a JSON file and is joined to a folder, so a slash or a dot name could lead
// out of that folder. A NUL would end the path early in a C call.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// True while another program holds the recording open for writing (the
// recorder keeps an exclusive lock on its file).
bool inUse(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as not in use; completeInterrupted() then finds out
    // itself whether it is missing or unreadable.
    if (fd < 0)
        return false;
    // A shared request clashes only with an exclusive lock, so two programs testing at once do not
    // mislead each other. If the lock is granted, the close() below gives it straight back.
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

} // namespace

// The suffix is added, not swapped: "a.mp3" gives "a.mp3.json", so "a.mp3" and "a.wav" do not
// share a record. completeInterrupted() relies on this form to match a record to its recording.
QString pathFor(const QString &recordingPath)
{
    return recordingPath + QStringLiteral(".json");
}

// Local time with its UTC offset always written out, so UTC itself ends in "+00:00". An invalid
// time gives an empty string, which is how an unset time appears in the record.
QString isoTime(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    const int offset = time.offsetFromUtc();
    const QDateTime fixed = time.toOffsetFromUtc(offset);
    // The sign is added separately, so the division works on a positive number: an offset of
    // -12600 seconds gives 210 minutes, then 3 and 30, and the text ends in "-03:30".
    const int minutes = qAbs(offset) / 60;
    return fixed.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// The temporary file is made in the target's own folder because rename() cannot cross file
// systems. Its data is synced before the rename, so that the final name does not point to content
// that never reached the disk. Should only the last step, syncing the folder, fail, the result is
// false although path already holds the new content.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *reason)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    QString temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 20; ++attempt) {
        // Hidden, not ending in ".json" (nobody takes it for a manifest), and
        // no longer than a short name, so that any manifest name that fits
        // the file system has a temporary name that fits too.
        temporary =
            folder +
            QStringLiteral("/.manifest-%1.tmp").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        // O_EXCL fails with EEXIST instead of reusing a file of that name, and the loop then draws
        // another number. Any other error ends the loop at once, as a new name would not help.
        fd = ::open(QFile::encodeName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(reason, Platform::systemReason(errno));
    const QByteArray native = QFile::encodeName(temporary);
    bool ok = writeAll(fd, bytes);
    // Each step's errno is copied here because close() and unlink() further down may change it
    // before the reason is built.
    int error = errno;
    if (ok) {
        ok = ::fsync(fd) == 0;
        error = errno;
    }
    // The descriptor is closed even after a failed write. An error from close() counts only if
    // nothing failed earlier, so the first cause is the one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) {
        ok = ::rename(native.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0;
        error = errno;
    }
    // Up to a successful rename nothing has touched path, so dropping the temporary file leaves
    // the previous content as it was.
    if (!ok) {
        ::unlink(native.constData());
        return fail(reason, Platform::systemReason(error));
    }
    return syncFolder(folder, reason);
}

bool write(const QString &path, const QJsonObject &manifest, QString *reason)
{
    return writeFileAtomically(path, QJsonDocument(manifest).toJson(QJsonDocument::Indented), reason);
}

bool write(const QString &path, const RecordingManifest &manifest, QString *reason)
{
    return write(path, manifest.toJson(), reason);
}

std::optional<QJsonObject> read(const QString &path, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(reason, file.errorString());
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        fail(reason, QStringLiteral("不是有效的 JSON：%1").arg(error.errorString()));
        return std::nullopt;
    }
    // If the root is not an object, for example an array, this is an empty object, which then
    // fails the schema check like any foreign JSON.
    const QJsonObject o = document.object();
    if (o.value(QStringLiteral("schema")).toString() != kSchema) {
        fail(reason, QStringLiteral("不是录音记录文件（schema 不是 %1）").arg(kSchema));
        return std::nullopt;
    }
    return o;
}

// Gives nothing if "file" is missing, not a string or not a plain name. The name is resolved
// against the manifest's own folder, so the pair can be moved together.
std::optional<QString> recordingOf(const QString &manifestPath, const QJsonObject &manifest)
{
    const QString name = manifest.value(QStringLiteral("file")).toString();
    if (!isPlainFileName(name))
        return std::nullopt;
    return QFileInfo(manifestPath).absoluteDir().filePath(name);
}

// The size is counted from the bytes hashed, not asked of the file system, so both results
// describe the same data. They are set only on success.
bool measure(const QString &path, qint64 *size, QString *sha256, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(reason, file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return fail(reason, file.errorString());
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        total += n;
    }
    *size = total;
    *sha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

// Returns the recordings whose record was brought to "complete", including those whose audio file
// is gone. The folder has to be an absolute path: recordingOf() gives an absolute path, and what
// pathFor() makes of it is compared as text with manifestPath. A later run passes over finished
// records, as their state is no longer "recording".
QStringList completeInterrupted(const QString &folder, QStringList *problems)
{
    QStringList completed;
    const QDir dir(folder);
    for (const QString &entry : dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDir::Name)) {
        const QString manifestPath = dir.filePath(entry);
        QString reason;
        std::optional<QJsonObject> manifest = read(manifestPath, &reason);
        // JSON files that are not records end up here too and are passed over without an entry in
        // problems.
        if (!manifest || manifest->value(QStringLiteral("state")).toString() != QLatin1String("recording"))
            continue;
        const std::optional<QString> recording = recordingOf(manifestPath, *manifest);
        // The manifest of X is X.json; one that names another file is not
        // this program's and is left alone.
        if (!recording || pathFor(*recording) != manifestPath) {
            if (problems)
                problems->append(
                    QStringLiteral("%1：记录的录音文件名无效").arg(QDir::toNativeSeparators(manifestPath)));
            continue;
        }
        if (inUse(*recording))
            continue; // another program is still recording it

        QJsonObject &o = *manifest;
        QStringList failures;
        for (const QJsonValue &v : o.value(QStringLiteral("failures")).toArray())
            failures.append(v.toString());
        qint64 size = 0;
        QString sha256;
        // Stands only if the audio file is missing; otherwise the time of its last write replaces
        // it below.
        QDateTime stop = QDateTime::currentDateTime();
        const QFileInfo info(*recording);
        if (!info.exists()) {
            failures.append(QStringLiteral("录音文件不存在"));
        } else if (!measure(*recording, &size, &sha256, &reason)) {
            if (problems)
                problems->append(QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(*recording), reason));
            // The record on disk keeps the state "recording", so the next run tries it again.
            continue;
        } else {
            stop = info.lastModified();
        }
        failures.append(kInterruptedFailure);

        // At a constant bit rate every byte of MP3 is the same length of
        // sound, so the size tells what the file holds.
        const QJsonObject mp3 = o.value(QStringLiteral("mp3")).toObject();
        const int kbps = mp3.value(QStringLiteral("bitRate")).toInt();
        if (!mp3.value(QStringLiteral("vbr")).toBool() && kbps > 0 &&
            info.suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0) {
            // Kilobits per second times 1000 / 8 is bytes per second: 128 gives 16000, so 1920000
            // bytes make 120 seconds. A missing file has size 0 and gives 0.
            o.insert(QStringLiteral("recordedSeconds"), double(size) / (kbps * 125.0));
            o.insert(QStringLiteral("recordedSecondsFrom"), QStringLiteral("file size"));
        }
        // These changes go into the object that was read, so keys not named here are written back
        // as they were.
        o.insert(QStringLiteral("state"), QStringLiteral("complete"));
        o.insert(QStringLiteral("size"), size);
        o.insert(QStringLiteral("sha256"), sha256);
        o.insert(QStringLiteral("stopTime"), isoTime(stop));
        o.insert(QStringLiteral("ending"), kInterrupted);
        o.insert(QStringLiteral("failures"), QJsonArray::fromStringList(failures));
        if (!write(manifestPath, o, &reason)) {
            if (problems)
                problems->append(QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(manifestPath), reason));
            continue;
        }
        completed.append(*recording);
    }
    return completed;
}

} // namespace Manifest

// completeInterrupted() and recordingOf() look up "schema", "state", "file", "failures" and "mp3"
// by these same names, so a key renamed here has to be renamed there. "recordedSecondsFrom" says
// "samples" here and becomes "file size" when the length is worked out afterwards.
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
        {QStringLiteral("failures"), QJsonArray::fromStringList(failures)},
        {QStringLiteral("gaps"), Manifest::spans(gaps, true)},
        {QStringLiteral("noSignal"), Manifest::spans(noSignal, false)},
    };
}
