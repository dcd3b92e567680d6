#pragma once

// Delivery on a thread of its own, so the window never waits for the
// network: the worker takes the queue's lock, tries every pending job,
// waits (2 s, doubling up to 60 s) after a round that left work, and tries
// again, without end. Each attempt's outcome comes back as jobUpdated,
// queued to the thread that owns the worker.

#include "delivery/DeliveryConfig.h"
#include "delivery/Queue.h"

#include <QDateTime>
#include <QObject>
#include <condition_variable>
#include <mutex>
#include <thread>

class DeliveryWorker : public QObject
{
    Q_OBJECT

public:
    struct Backoff
    {
        int firstMs = 2000;
        int maxMs = 60000;
    };

    // The owner's thread calls every method.
    DeliveryWorker(const QString &recordingFolder, DeliveryConfig config, Backoff backoff, QObject *parent = nullptr);
    DeliveryWorker(const QString &recordingFolder, DeliveryConfig config, QObject *parent = nullptr);
    ~DeliveryWorker() override;

    // Queue every recording of the folder that has no job yet when start()
    // is called (what an earlier run left undelivered). The folder is read
    // in start() itself: a recording begun after it is left to its stop,
    // however its file's time reads.
    void setPickUpUndelivered(bool on) { m_pickUp = on; }
    void start();
    // Adds the recording to the queue (written before this returns) and wakes
    // the worker. False with *error when the job file cannot be written.
    // A recording just stopped is always new: an old job of the same name
    // starts over.
    bool enqueue(const QString &recordingPath, DeliveryJob *job, QString *error);
    // Cancels a running transfer and waits for the thread; the queue stays as
    // it is, with an interrupted attempt left uncounted.
    void stop();
    bool hasPending() const;
    QString recordingFolder() const { return m_queue.recordingFolder(); }

signals:
    void jobUpdated(const DeliveryJob &job);

private:
    void run();
    // Waits up to ms (forever when negative) or until woken; false once
    // stopping.
    bool pause(int ms);

    DeliveryQueue m_queue;
    DeliveryConfig m_config;
    Backoff m_backoff;
    bool m_pickUp = false;
    QDateTime m_started;
    QStringList m_undelivered; // found by start(), queued by the thread

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;        // guarded by m_mutex
    bool m_stopping = false;     // guarded by m_mutex
    class DeliveryTarget *m_target = nullptr; // guarded by m_mutex; the thread's own target, for cancel()
};
