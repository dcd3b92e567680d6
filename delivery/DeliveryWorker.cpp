#include "delivery/DeliveryWorker.h"

#include "delivery/DeliveryRound.h"
#include "delivery/DeliveryTarget.h"

#include <QScopeGuard>

#include <condition_variable>
#include <mutex>
#include <utility>

// Everything the thread touches lives here, so that a thread left behind by
// stop() never reaches into a destroyed worker.
struct DeliveryWorker::State
{
    State(const QString &folder, DeliveryConfig c, Backoff b)
        : queue(folder), config(std::move(c)), backoff(std::move(b))
    {
    }

    DeliveryQueue queue;
    DeliveryConfig config;
    Backoff backoff;
    QStringList undelivered; // found by start(), queued by the thread

    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;               // guarded by mutex
    bool stopping = false;            // guarded by mutex
    bool finished = false;            // guarded by mutex
    DeliveryTarget *target = nullptr; // guarded by mutex; the thread's own target, for cancel()

    std::mutex ownerMutex;
    DeliveryWorker *owner = nullptr; // guarded by ownerMutex; null once the worker let go

    void report(const DeliveryJob &job)
    {
        std::lock_guard lock(ownerMutex);
        if (owner)
            emit owner->jobUpdated(job);
    }

    // Waits up to ms (forever when negative) or until woken; false once
    // stopping.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex);
        auto ready = [this] { return woken || stopping; };
        if (ms < 0)
            wake.wait(lock, ready);
        else
            wake.wait_for(lock, std::chrono::milliseconds(ms), ready);
        woken = false;
        return !stopping;
    }
};

DeliveryWorker::DeliveryWorker(const QString &recordingFolder, DeliveryConfig config, Backoff backoff, QObject *parent)
    : QObject(parent), m_queue(recordingFolder),
      m_state(std::make_shared<State>(recordingFolder, std::move(config), std::move(backoff)))
{
    qRegisterMetaType<DeliveryJob>();
}

DeliveryWorker::DeliveryWorker(const QString &recordingFolder, DeliveryConfig config, QObject *parent)
    : DeliveryWorker(recordingFolder, std::move(config), Backoff{}, parent)
{
}

DeliveryWorker::~DeliveryWorker()
{
    stop();
}

void DeliveryWorker::start()
{
    if (m_thread.joinable())
        return;
    // A thread left behind by an earlier stop() keeps its own state.
    if (m_state.use_count() > 1)
        m_state = std::make_shared<State>(m_queue.recordingFolder(), m_state->config, m_state->backoff);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = false;
        m_state->finished = false;
    }
    {
        std::lock_guard lock(m_state->ownerMutex);
        m_state->owner = this;
    }
    if (m_pickUp)
        m_state->undelivered = m_queue.undelivered(QDateTime::currentDateTime());
    m_thread = std::thread([state = m_state] { run(state); });
}

bool DeliveryWorker::enqueue(const QString &recordingPath, DeliveryJob *job, QString *error)
{
    if (!m_queue.enqueue(recordingPath, job, error, true))
        return false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->woken = true;
    }
    m_state->wake.notify_all();
    return true;
}

void DeliveryWorker::stop()
{
    bool finished = false;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->stopping = true;
        if (m_state->target)
            m_state->target->cancel();
        m_state->wake.notify_all();
        if (m_thread.joinable())
            finished = m_state->wake.wait_for(lock, std::chrono::milliseconds(stopWaitMs),
                                              [this] { return m_state->finished; });
    }
    {
        // From here on the thread reports to nobody, wherever it is.
        std::lock_guard lock(m_state->ownerMutex);
        m_state->owner = nullptr;
    }
    if (!m_thread.joinable())
        return;
    if (finished)
        m_thread.join();
    else
        m_thread.detach();
}

bool DeliveryWorker::hasPending() const
{
    return !m_queue.pending().isEmpty();
}

void DeliveryWorker::run(const std::shared_ptr<State> &state)
{
    auto finish = qScopeGuard([&state] {
        std::lock_guard lock(state->mutex);
        state->target = nullptr;
        state->finished = true;
        state->wake.notify_all();
    });
    DeliveryQueue &queue = state->queue;
    auto report = [&state](const DeliveryJob &job) { state->report(job); };
    QString error;
    queue.enqueueAll(std::exchange(state->undelivered, {}), &error);
    std::unique_ptr<DeliveryTarget> target =
        Delivery::makeTarget(state->config.target, state->config.maxBytesPerSecond, &error);
    if (!target) {
        // Nothing can be delivered until the settings are mended; say so on
        // every waiting recording and keep them queued.
        for (DeliveryJob job : queue.pending()) {
            job.lastError = error;
            report(job);
        }
        while (state->pause(-1)) {
        }
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        state->target = target.get();
        if (state->stopping)
            target->cancel();
    }

    QueueLock queueLock(queue);
    const Backoff &backoff = state->backoff;
    int wait = backoff.firstMs;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping)
                break;
            state->woken = false;
        }
        const QList<DeliveryJob> pending = queue.pending();
        if (pending.isEmpty()) {
            // Idle: another process (`--deliver` by hand) may work the queue.
            queueLock.unlock();
            wait = backoff.firstMs;
            if (!state->pause(-1))
                break;
            continue;
        }
        if (!queueLock.tryLock()) {
            for (DeliveryJob job : pending) {
                job.lastError = QStringLiteral("另一个上传进程正在处理上传队列");
                report(job);
            }
        } else if (Delivery::deliverPending(*target, queue, state->config.station, report) == 0) {
            wait = backoff.firstMs;
            continue;
        }
        if (backoff.scheduled)
            backoff.scheduled(wait);
        if (!state->pause(wait))
            break;
        wait = std::min(wait * 2, backoff.maxMs);
    }
    // The target goes before the thread says it has finished.
    std::lock_guard lock(state->mutex);
    state->target = nullptr;
    target.reset();
}
