#include "delivery/DeliveryWorker.h"

#include "delivery/DeliveryRound.h"
#include "delivery/DeliveryTarget.h"

#include <utility>

DeliveryWorker::DeliveryWorker(const QString &recordingFolder, DeliveryConfig config, Backoff backoff, QObject *parent)
    : QObject(parent), m_queue(recordingFolder), m_config(std::move(config)), m_backoff(backoff)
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
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
    }
    m_started = QDateTime::currentDateTime();
    if (m_pickUp)
        m_undelivered = m_queue.undelivered(m_started);
    m_thread = std::thread([this] { run(); });
}

bool DeliveryWorker::enqueue(const QString &recordingPath, DeliveryJob *job, QString *error)
{
    if (!m_queue.enqueue(recordingPath, job, error, true))
        return false;
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_all();
    return true;
}

void DeliveryWorker::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_target)
            m_target->cancel();
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool DeliveryWorker::hasPending() const
{
    return !m_queue.pending().isEmpty();
}

bool DeliveryWorker::pause(int ms)
{
    std::unique_lock lock(m_mutex);
    auto ready = [this] { return m_woken || m_stopping; };
    if (ms < 0)
        m_wake.wait(lock, ready);
    else
        m_wake.wait_for(lock, std::chrono::milliseconds(ms), ready);
    m_woken = false;
    return !m_stopping;
}

void DeliveryWorker::run()
{
    auto report = [this](const DeliveryJob &job) { emit jobUpdated(job); };
    QString error;
    m_queue.enqueueAll(std::exchange(m_undelivered, {}), &error);
    std::unique_ptr<DeliveryTarget> target =
        Delivery::makeTarget(m_config.target, m_config.maxBytesPerSecond, &error);
    if (!target) {
        // Nothing can be delivered until the settings are mended; say so on
        // every waiting recording and keep them queued.
        for (DeliveryJob job : m_queue.pending()) {
            job.lastError = error;
            report(job);
        }
        while (pause(-1)) {
        }
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_target = target.get();
        if (m_stopping)
            target->cancel();
    }

    QueueLock queueLock(m_queue);
    int wait = m_backoff.firstMs;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            m_woken = false;
        }
        const QList<DeliveryJob> pending = m_queue.pending();
        if (pending.isEmpty()) {
            // Idle: another process (`--deliver` by hand) may work the queue.
            queueLock.unlock();
            wait = m_backoff.firstMs;
            if (!pause(-1))
                break;
            continue;
        }
        if (!queueLock.tryLock()) {
            for (DeliveryJob job : pending) {
                job.lastError = QStringLiteral("另一个上传进程正在处理上传队列");
                report(job);
            }
        } else if (Delivery::deliverPending(*target, m_queue, m_config.station, report) == 0) {
            wait = m_backoff.firstMs;
            continue;
        }
        if (!pause(wait))
            break;
        wait = std::min(wait * 2, m_backoff.maxMs);
    }
    std::lock_guard lock(m_mutex);
    m_target = nullptr;
}
