/*
 * Keeps one label in step with the upload queue. start creates the worker only when a target is
 * set, so a null m_worker turns recordingStopped and the destructor into no-ops. Updates reach the
 * label through show, either from the worker's signal or straight after enqueue, and text words
 * them.
 */
#include "app/DeliveryStatus.h"

#include "delivery/DeliverCommand.h"
#include "delivery/DeliveryConfig.h"
#include "delivery/DeliveryWorker.h"

#include <QFileInfo>
#include <QLabel>
#include <QWidget>

DeliveryStatus::DeliveryStatus(QWidget *window) : QObject(window)
{
    m_label = new QLabel(window);
    m_label->setObjectName(QStringLiteral("lbldelivery"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->hide();
}

DeliveryStatus::~DeliveryStatus()
{
    if (!m_worker)
        return;
    // The worker lets go of the queue first, so the detached run can take it.
    m_worker->stop();
    if (m_worker->hasPending())
        Delivery::startDetachedDelivery(m_worker->recordingFolder());
}

void DeliveryStatus::start(const QString &recordingFolder)
{
    const DeliveryConfig config = Delivery::readConfig();
    if (!config.target.isSet())
        return;
    m_worker = std::make_unique<DeliveryWorker>(recordingFolder, config);
    // Connected before the worker starts, so that no early update is missed.
    connect(m_worker.get(), &DeliveryWorker::jobUpdated, this, &DeliveryStatus::show);
    m_worker->setPickUpUndelivered(true);
    m_worker->start();
}

void DeliveryStatus::recordingStopped(const QString &recordingPath)
{
    if (!m_worker || recordingPath.isEmpty() || !QFileInfo::exists(recordingPath))
        return;
    // Set before enqueue: from here on show drops updates for earlier recordings.
    m_lastFile = QFileInfo(recordingPath).fileName();
    DeliveryJob job;
    QString error;
    if (!m_worker->enqueue(recordingPath, &job, &error)) {
        // A refused job needs the file name too, or show could drop it as another recording's.
        job.file = m_lastFile;
        job.lastError = error;
    }
    show(job);
}

QString DeliveryStatus::text(const DeliveryJob &job)
{
    if (job.state == QLatin1String("verified"))
        return QStringLiteral("已上传并校验");
    if (job.state == QLatin1String("mismatch"))
        return QStringLiteral("已上传，但") + job.lastError;
    if (job.state == QLatin1String("lost") || job.state == QLatin1String("failed"))
        return QStringLiteral("无法上传：") + job.lastError;
    // Any state not matched above counts as waiting; attempts and lastError choose the wording.
    if (job.attempts == 0 && job.lastError.isEmpty())
        return QStringLiteral("等待上传");
    if (job.attempts == 0)
        return QStringLiteral("等待上传：%1").arg(job.lastError);
    // With 3 attempts this reads "已尝试 3 次". The error goes in last, so a "%1" inside it is not
    // taken for a placeholder.
    return QStringLiteral("等待上传，已尝试 %1 次：%2").arg(job.attempts).arg(job.lastError);
}

void DeliveryStatus::show(const DeliveryJob &job)
{
    // Before the first stop of this run, whatever the worker is busy with.
    if (!m_lastFile.isEmpty() && job.file != m_lastFile)
        return;
    m_label->setText(text(job));
    m_label->setToolTip(job.file);
    m_label->show();
}
