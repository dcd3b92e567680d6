#pragma once

// Delivery on a thread of its own, so the window never waits for the
// network or a share: the worker takes the queue's lock, tries every pending
// job, waits (2 s, doubling up to 60 s) after a round that left work, and
// tries again, without end. Each attempt's outcome comes back as jobUpdated,
// queued to the thread that owns the worker.

#include "delivery/DeliveryConfig.h"
#include "delivery/Queue.h"

#include <QDateTime>
#include <QObject>
#include <functional>
#include <memory>
#include <thread>

class DeliveryWorker : public QObject
{
    Q_OBJECT

public:
    struct Backoff
    {
        int firstMs = 2000;
        int maxMs = 60000;
        // Tests: told each wait the worker schedules after a round that left
        // work, on the worker's thread.
        std::function<void(int ms)> scheduled;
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
    // Cancels a running transfer and waits for the thread, but no longer
    // than stopWaitMs: a share that stopped answering may hold the thread in
    // a system call no cancel reaches, and then it is left to end with the
    // process, reporting nothing more. The queue stays as it is, with an
    // interrupted attempt left uncounted.
    void stop();
    bool hasPending() const;
    QString recordingFolder() const { return m_queue.recordingFolder(); }

    static constexpr int stopWaitMs = 1500;

signals:
    void jobUpdated(const DeliveryJob &job);

private:
    struct State;
    static void run(const std::shared_ptr<State> &state);

    DeliveryQueue m_queue;
    bool m_pickUp = false;
    std::shared_ptr<State> m_state; // shared with the thread, which may outlive this object
    std::thread m_thread;
};
