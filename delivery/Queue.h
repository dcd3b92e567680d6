#pragma once

// The delivery queue: a folder ".delivery-queue" beside the recordings with
// one small job file per recording, each written whole or not at all
// (temporary file, fsync, rename). It survives crashes and restarts; it never
// touches the recordings themselves. One process works a queue at a time,
// which QueueLock settles.

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

struct DeliveryJob
{
    QString id;         // the job file's base name
    QString file;       // the recording's file name in the recording folder
    QString day;        // the folder on the target: the recording's day, yyyy-MM-dd
    // pending; verified, mismatch; lost (the local recording is gone or no
    // regular file); failed (the target can never hold it, e.g. its name)
    QString state = QStringLiteral("pending");
    int attempts = 0;
    QString lastError;  // Chinese, never with a password
    bool placed = false; // this station has put the recording under its final name once
    QDateTime enqueued;
    QDateTime finished;
    // Not saved: the last attempt failed in a way only a person can mend (a
    // wrong password, a refusal, a link or stray file on the share).
    bool stuck = false;

    bool pending() const { return state == QLatin1String("pending"); }
};
Q_DECLARE_METATYPE(DeliveryJob)

class DeliveryQueue
{
public:
    explicit DeliveryQueue(QString recordingFolder);

    QString recordingFolder() const { return m_recordingFolder; }
    QString folder() const;
    QString recordingPath(const DeliveryJob &job) const;

    // Adds a job for the recording (a file in the recording folder) unless
    // it has one; *job receives the job either way. With fresh set, the
    // recording is new under that name (it replaced a file of the same name)
    // and an existing job starts over. False with *error when the job file
    // cannot be written.
    bool enqueue(const QString &recordingPath, DeliveryJob *job, QString *error, bool fresh = false);
    // Every recording of the folder last written before the given time that
    // has no job yet gets one (a recording still being made is left to its
    // stop); returns how many were added.
    int enqueueUndelivered(const QDateTime &writtenBefore, QString *error);
    // The two halves of that: the recordings without a job, oldest first,
    // and queueing a list of recordings (one that has a job keeps it).
    QStringList undelivered(const QDateTime &writtenBefore) const;
    int enqueueAll(const QStringList &recordings, QString *error);
    bool save(const DeliveryJob &job, QString *error);

    // Oldest first.
    QList<DeliveryJob> jobs() const;
    QList<DeliveryJob> pending() const;

private:
    QString jobPath(const QString &id) const;

    QString m_recordingFolder;
};

// An exclusive lock on the queue (flock on its "lock" file, which also holds
// the holder's process id). Released by unlock(), by the destructor, and by
// the system when the process ends however it ends.
class QueueLock
{
public:
    explicit QueueLock(const DeliveryQueue &queue);
    ~QueueLock();
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

    bool tryLock();
    void unlock();
    bool held() const { return m_fd >= 0; }

private:
    QString m_path;
    int m_fd = -1;
};
