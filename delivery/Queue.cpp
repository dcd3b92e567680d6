/*
 * Keeps a lasting list of recordings to deliver, as one small JSON file per job in a hidden folder
 * inside the recording folder. enqueue() derives the job's id from the file name, works out the
 * recording's day and saves the job; jobs() reads the files back in order of age and pending()
 * narrows that list. undelivered() finds recordings without a job file, and enqueueAll() passes
 * such a list to enqueue(). QueueLock lets one process at a time claim the queue; the queue's own
 * methods do not take it, so that is left to the caller.
 */
#include "delivery/Queue.h"

#include "station/AtomicFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString kQueueFolder = QStringLiteral(".delivery-queue");
const QString kJobSuffix = QStringLiteral(".job");

// The id depends on the name alone, so a recording name has one job file at most. Changing the
// formula would cut off jobs already on disk, because jobs() recomputes the id and skips those
// that differ.
QString jobId(const QString &file)
{
    // A hash, not the file name: a long recording name plus a suffix could
    // pass the file system's name limit.
    return QString::fromLatin1(
        QCryptographicHash::hash(file.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
}

// The date has to exist, not just look right: "2024-02-30" and an empty string both fail.
bool isDay(const QString &day)
{
    return QDate::fromString(day, QStringLiteral("yyyy-MM-dd")).isValid();
}

// The recording's day: from its manifest's start time, else from the
// yymmdd the file name starts with, else from the file's time.
QString recordingDay(const QString &recordingPath)
{
    QFile manifest(recordingPath + QStringLiteral(".json"));
    // A missing manifest has size 0 and passes the first test; it is open() that fails, and the
    // file name is tried next.
    if (manifest.size() < 1024 * 1024 && manifest.open(QIODevice::ReadOnly)) {
        const QString start = QJsonDocument::fromJson(manifest.readAll()).object().value(QStringLiteral("startTime")).toString();
        if (isDay(start.left(10)))
            return start.left(10);
    }
    // Twelve digits and an underscore are required, of which the first six are the date:
    // "240517093000_x.mp3" gives "240517", then "20240517" and the day "2024-05-17".
    static const QRegularExpression stamp(QStringLiteral("^(\\d{6})\\d{6}_"));
    const auto m = stamp.match(QFileInfo(recordingPath).fileName());
    if (m.hasMatch()) {
        const QDate d = QDate::fromString(QStringLiteral("20") + m.captured(1), QStringLiteral("yyyyMMdd"));
        if (d.isValid())
            return d.toString(QStringLiteral("yyyy-MM-dd"));
    }
    return QFileInfo(recordingPath).lastModified().date().toString(QStringLiteral("yyyy-MM-dd"));
}

// The id is not stored, since it follows from the file name. An unset finish time is stored as an
// empty string and reads back as an invalid time.
QJsonObject toJson(const DeliveryJob &job)
{
    return QJsonObject{
        {QStringLiteral("file"), job.file},
        {QStringLiteral("day"), job.day},
        {QStringLiteral("state"), job.state},
        {QStringLiteral("attempts"), job.attempts},
        {QStringLiteral("lastError"), job.lastError},
        {QStringLiteral("placed"), job.placed},
        {QStringLiteral("enqueued"), job.enqueued.toString(Qt::ISODateWithMs)},
        {QStringLiteral("finished"), job.finished.isValid() ? job.finished.toString(Qt::ISODateWithMs) : QString()},
    };
}

// Text that is not a JSON object yields an empty file name and so returns false. A missing state
// is read as "pending". The id is left for the caller to set.
bool fromJson(const QByteArray &data, DeliveryJob *job)
{
    const QJsonObject o = QJsonDocument::fromJson(data).object();
    job->file = o.value(QStringLiteral("file")).toString();
    job->day = o.value(QStringLiteral("day")).toString();
    job->state = o.value(QStringLiteral("state")).toString(QStringLiteral("pending"));
    job->attempts = o.value(QStringLiteral("attempts")).toInt();
    job->lastError = o.value(QStringLiteral("lastError")).toString();
    job->placed = o.value(QStringLiteral("placed")).toBool();
    job->enqueued = QDateTime::fromString(o.value(QStringLiteral("enqueued")).toString(), Qt::ISODateWithMs);
    job->finished = QDateTime::fromString(o.value(QStringLiteral("finished")).toString(), Qt::ISODateWithMs);
    // A job that names anything but a plain file of the folder is not ours.
    return !job->file.isEmpty() && !job->file.contains(QLatin1Char('/')) && job->file != QLatin1String("..") &&
           job->file != QLatin1String(".") && isDay(job->day);
}

} // namespace

// cleanPath() drops a trailing slash, so the paths built below by adding a slash and a name have
// just one.
DeliveryQueue::DeliveryQueue(QString recordingFolder) : m_recordingFolder(QDir::cleanPath(recordingFolder)) {}

QString DeliveryQueue::folder() const
{
    return m_recordingFolder + QLatin1Char('/') + kQueueFolder;
}

QString DeliveryQueue::jobPath(const QString &id) const
{
    return folder() + QLatin1Char('/') + id + kJobSuffix;
}

QString DeliveryQueue::recordingPath(const DeliveryJob &job) const
{
    return m_recordingFolder + QLatin1Char('/') + job.file;
}

// If a valid job exists and fresh is false, that job is handed back as it stands, whatever its
// state, and nothing is written. With fresh, the job starts over with a new day and queue time,
// and attempts and the last error are forgotten.
bool DeliveryQueue::enqueue(const QString &recordingPath, DeliveryJob *job, QString *error, bool fresh)
{
    const QFileInfo info(recordingPath);
    DeliveryJob j;
    j.file = info.fileName();
    j.id = jobId(j.file);
    QFile existing(jobPath(j.id));
    if (existing.open(QIODevice::ReadOnly) && fromJson(existing.readAll(), &j)) {
        j.id = jobId(j.file);
        if (!fresh) {
            *job = j;
            return true;
        }
        // What this station placed before under the name is its own to replace.
        const bool placed = j.placed;
        j = DeliveryJob{};
        j.file = info.fileName();
        j.id = jobId(j.file);
        j.placed = placed;
    }
    j.day = recordingDay(info.absoluteFilePath());
    j.enqueued = QDateTime::currentDateTime();
    *job = j;
    return save(j, error);
}

// Oldest recordings come first, as Reversed turns round the newest-first order of QDir::Time. The
// name filter ignores case, so "a.mp3" matches too. The time bound leaves out files written to
// recently, such as one still growing. A job file in whatever state takes its recording off the
// list.
QStringList DeliveryQueue::undelivered(const QDateTime &writtenBefore) const
{
    const QDir dir(m_recordingFolder);
    QStringList files;
    for (const QFileInfo &info : dir.entryInfoList({QStringLiteral("*.Mp3")}, QDir::Files, QDir::Time | QDir::Reversed)) {
        if (info.lastModified() < writtenBefore && !QFileInfo::exists(jobPath(jobId(info.fileName()))))
            files.append(info.absoluteFilePath());
    }
    return files;
}

// Stops at the first failure. Jobs saved before it stay queued, and the result counts them;
// recordings that already had a job count as well.
int DeliveryQueue::enqueueAll(const QStringList &recordings, QString *error)
{
    int added = 0;
    for (const QString &recording : recordings) {
        DeliveryJob job;
        if (!enqueue(recording, &job, error))
            return added;
        ++added;
    }
    return added;
}

int DeliveryQueue::enqueueUndelivered(const QDateTime &writtenBefore, QString *error)
{
    return enqueueAll(undelivered(writtenBefore), error);
}

// The path comes from job.id, so the id must be set beforehand. The folder is made on demand;
// mkpath() also succeeds if it already exists.
bool DeliveryQueue::save(const DeliveryJob &job, QString *error)
{
    if (!QDir().mkpath(folder())) {
        *error = QStringLiteral("无法建立上传队列文件夹 %1").arg(folder());
        return false;
    }
    QString reason;
    if (!AtomicFile::write(jobPath(job.id), QJsonDocument(toJson(job)).toJson(QJsonDocument::Compact), &reason)) {
        *error = QStringLiteral("无法写入上传队列：") + reason;
        return false;
    }
    return true;
}

QList<DeliveryJob> DeliveryQueue::jobs() const
{
    QList<DeliveryJob> list;
    const QDir dir(folder());
    for (const QFileInfo &info : dir.entryInfoList({QLatin1Char('*') + kJobSuffix}, QDir::Files)) {
        QFile file(info.absoluteFilePath());
        DeliveryJob job;
        if (file.size() > 64 * 1024 || !file.open(QIODevice::ReadOnly) || !fromJson(file.readAll(), &job))
            continue;
        job.id = info.completeBaseName();
        // A job file copied or renamed by hand no longer sits under the hash of its recording's
        // name. Skipping it keeps one recording from being listed twice.
        if (job.id != jobId(job.file))
            continue;
        list.append(job);
    }
    // The file name settles equal queue times, so the order is the same on each call.
    std::sort(list.begin(), list.end(), [](const DeliveryJob &a, const DeliveryJob &b) {
        return a.enqueued != b.enqueued ? a.enqueued < b.enqueued : a.file < b.file;
    });
    return list;
}

QList<DeliveryJob> DeliveryQueue::pending() const
{
    QList<DeliveryJob> list = jobs();
    list.removeIf([](const DeliveryJob &j) { return !j.pending(); });
    return list;
}

QueueLock::QueueLock(const DeliveryQueue &queue) : m_path(queue.folder() + QStringLiteral("/lock")) {}

QueueLock::~QueueLock()
{
    unlock();
}

// Does not wait: false means that another holder has the lock or the file could not be opened.
// Calls do not nest; after two successful calls a single unlock() releases it.
bool QueueLock::tryLock()
{
    if (m_fd >= 0)
        return true;
    // The lock may be wanted before the first job is saved, when the folder does not exist yet.
    QDir().mkpath(QFileInfo(m_path).path());
    // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise hold
    // the lock on after unlock().
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // The file is emptied only once the lock is held, so a failed attempt does not wipe the
    // holder's process id.
    if (::ftruncate(fd, 0) == 0 && ::write(fd, pid.constData(), size_t(pid.size())) < 0) {
        // The process id is a courtesy for people and tests; the lock holds without it.
    }
    m_fd = fd;
    return true;
}

// The lock file itself stays in place. The kernel also drops the lock when the process ends, so a
// crash leaves no stale one behind.
void QueueLock::unlock()
{
    if (m_fd < 0)
        return;
    ::close(m_fd); // releases the flock
    m_fd = -1;
}
