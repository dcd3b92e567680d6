#pragma once

// The exam window's side of delivery: at start-up it starts the worker, which
// first queues whatever an earlier run left undelivered; after every stop it
// queues the recording; a label under the buttons shows the state of the
// last recording; when the window goes with deliveries pending it hands them
// to a detached `oral-exam-recorder --deliver`. With no collection target in
// the settings it does nothing and shows nothing. GUI thread only.

#include "delivery/Queue.h"

#include <QObject>
#include <memory>

class DeliveryWorker;
class QLabel;
class QWidget;

class DeliveryStatus : public QObject
{
    Q_OBJECT

public:
    // Makes the label lbldelivery on the window.
    explicit DeliveryStatus(QWidget *window);
    ~DeliveryStatus() override;

    // Reads the settings and starts delivering from the folder.
    void start(const QString &recordingFolder);
    // A recording has stopped and its manifest is complete.
    void recordingStopped(const QString &recordingPath);

    QLabel *label() const { return m_label; }
    // The label's words for a job.
    static QString text(const DeliveryJob &job);

private:
    void show(const DeliveryJob &job);

    QLabel *m_label = nullptr;
    std::unique_ptr<DeliveryWorker> m_worker;
    QString m_lastFile;
};
