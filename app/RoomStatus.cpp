#include "app/RoomStatus.h"

#include "ProgramVersion.h"
#include "app/ExamDuration.h"
#include "app/ExamRoom.h"
#include "app/ExamWindow.h"
#include "app/HealthPanel.h"
#include "app/LevelMeterWidget.h"
#include "app/LoginDialog.h"
#include "station/DiskGuard.h"
#include "delivery/Queue.h"
#include "station/StationSettings.h"
#include "platform/Clock.h"
#include "recorder/AudioRecord.h"
#include "room/MqttClient.h"
#include "room/RoomSettings.h"
#include "room/StationPublisher.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// The thread that reads the free disk space and the delivery queue, and what
// it shares with the window: one read asked for at a time, its answer, and
// the end. It lives as long as the window's status; a disk that hangs holds
// this one thread, never the window.
struct RoomStatus::DiskReader
{
    struct Request
    {
        QString recordingFolder;
        QString queueFolder; // empty: the delivery of the last recording is settled
        QString file;
        int recordingNumber = 0;
    };
    struct Answer
    {
        int recordingNumber = 0;
        qint64 freeBytes = -1;
        std::optional<DeliveryJob> job;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Request> request; // asked, not yet taken by the thread
    bool reading = false;           // the thread is reading
    std::optional<Answer> answer;   // read, not yet taken by the window
    bool stop = false;
    bool ended = false;

    // The thread's loop. Holds its own reference: what it shares outlives a
    // window that could not wait for it.
    static void run(const std::shared_ptr<DiskReader> &self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return self->stop || self->request; });
            if (self->stop)
                break;
            const Request r = std::move(*self->request);
            self->request.reset();
            self->reading = true;
            lock.unlock();
            Answer a;
            a.recordingNumber = r.recordingNumber;
            a.freeBytes = DiskGuard::freeBytes(r.recordingFolder);
            if (!r.queueFolder.isEmpty()) {
                const DeliveryQueue queue(r.queueFolder);
                for (const DeliveryJob &job : queue.jobs())
                    if (job.file == r.file)
                        a.job = job;
            }
            lock.lock();
            self->reading = false;
            self->answer = std::move(a);
        }
        self->ended = true;
        self->changed.notify_all();
    }
};

RoomStatus::RoomStatus(TForm8 &window) : RoomStatus(window, Room::readRoomSettings(StationSettingsFile::searchPaths()))
{
}

RoomStatus::RoomStatus(TForm8 &window, const Room::RoomSettings &settings) : QObject(&window), m_window(window)
{
    if (!settings.enabled)
        return;
    m_publisher = std::make_unique<Room::StationPublisher>(settings, ExamRoom::settings().stationName);
    m_link = new QLabel(&window);
    m_link->setObjectName(QStringLiteral("lblroom"));
    m_link->setTextFormat(Qt::PlainText);
    m_link->setStyleSheet(QStringLiteral("color: #666666;"));
    m_link->hide();
    if (window.HealthPanel1)
        window.HealthPanel1->statusArea()->addWidget(m_link);
    connect(m_publisher.get(), &Room::StationPublisher::linkProblemChanged, this, [this](const QString &text) {
        // Only what IT must mend; a broker that is merely away is none of
        // the candidate's business.
        const auto link = m_publisher->linkProblemKind();
        const bool show = link == Room::MqttClient::Link::Refused || link == Room::MqttClient::Link::BadCertificate;
        m_link->setText(show ? text : QString());
        m_link->setVisible(show);
    });
    m_timer.setInterval(1000 / kSamplesPerSecond);
    connect(&m_timer, &QTimer::timeout, this, &RoomStatus::tick);
    m_timer.start();
    tick();
}

RoomStatus::~RoomStatus()
{
    if (!m_diskReader)
        return;
    // A read still running gets a moment to end and the thread is joined;
    // one hung on the disk is left to the program's end, holding only what
    // it shares.
    bool ended = false;
    {
        std::unique_lock lock(m_diskReader->mutex);
        m_diskReader->stop = true;
        m_diskReader->changed.notify_all();
        ended = m_diskReader->changed.wait_for(lock, std::chrono::seconds(1), [this] { return m_diskReader->ended; });
    }
    if (ended)
        m_diskThread.join();
    else
        m_diskThread.detach();
}

void RoomStatus::tick()
{
    if (!m_publisher)
        return;
    // The state and the level of this moment wake the network thread once.
    const Room::MqttClient::Batch batch(*m_publisher->client());
    m_publisher->update(sample());
    if (HealthPanel *panel = m_window.HealthPanel1)
        m_publisher->level({panel->meter->peakDb(), panel->meter->rmsDb()});
    ++m_ticks;
}

Room::StationState RoomStatus::sample()
{
    using namespace Room;
    StationState s;
    TForm8 &w = m_window;
    TAudioRecord &recorder = *w.AudioRecord1;
    s.programVersion = QStringLiteral(OER_PROGRAM_VERSION);
    s.examNumber = w.lblno->text();
    s.name = w.lblname->text();
    s.plannedSeconds = qint64(ExamMinutes) * 60;

    const bool recording = Recording && recorder.Active();
    if (recording && !m_wasRecording) {
        m_startTime = Platform::NowDateTime();
        m_lastPath = recorder.OutputPath();
        m_lastFile = QFileInfo(m_lastPath).fileName();
        ++m_recordingNumber;
        m_delivery = Delivery::None;
        m_deliveryAttempts = 0;
        m_deliveryError.clear();
    }
    m_wasRecording = recording;

    if (frmlogin && frmlogin->isVisible())
        s.phase = Phase::LoginShown;
    else if (recording)
        s.phase = recorder.isPause() ? Phase::Paused : Phase::Recording;
    else if (!m_lastFile.isEmpty())
        s.phase = m_delivery == Delivery::Pending ? Phase::Delivering : Phase::Stopped;
    else if (!s.name.isEmpty() || !s.examNumber.isEmpty())
        s.phase = Phase::LoggedIn;

    if (!m_lastFile.isEmpty()) {
        s.recordedSeconds = recorder.RecordedSeconds();
        s.startTime = m_startTime;
        s.lastFile = m_lastFile;
        for (const TAudioRecord::TGap &gap : recorder.Gaps()) {
            ++s.gapCount;
            s.gapSeconds += gap.length;
        }
    }
    if (HealthPanel *panel = w.HealthPanel1) {
        s.sourceDescription = panel->source().description;
        s.sourceIsMonitor = panel->source().isMonitor;
        const Alarm alarm = !panel->lblbanner->isHidden()  ? Alarm::NoSignal
                            : !panel->lblquiet->isHidden() ? Alarm::VeryQuiet
                                                           : Alarm::None;
        if (alarm != m_alarm) {
            m_alarm = alarm;
            m_alarmSince = alarm == Alarm::None ? QDateTime() : localNow();
        }
        s.alarm = m_alarm;
        s.alarmSince = m_alarmSince;
        if (!panel->lblstatus->isHidden())
            s.failure = panel->lblstatus->text();
    }
    takeDiskRead();
    // Once a second is plenty for the disk and the delivery queue.
    if (m_ticks % kSamplesPerSecond == 0)
        startDiskRead();
    s.freeBytes = m_freeBytes;
    s.diskMinutes = m_diskMinutes;
    s.delivery = m_delivery;
    s.deliveryAttempts = m_deliveryAttempts;
    s.deliveryError = m_deliveryError;
    return s;
}

void RoomStatus::startDiskRead()
{
    if (!m_diskReader) {
        m_diskReader = std::make_shared<DiskReader>();
        m_diskThread = std::thread(&DiskReader::run, m_diskReader);
    }
    DiskReader::Request r;
    r.recordingFolder = ExamRoom::recordingFolder();
    if (!m_lastFile.isEmpty() && !m_wasRecording && m_delivery != Room::Delivery::Verified &&
        !ExamRoom::settings().collection.target.isEmpty())
        r.queueFolder = QFileInfo(m_lastPath).absolutePath();
    r.file = m_lastFile;
    r.recordingNumber = m_recordingNumber;
    std::lock_guard lock(m_diskReader->mutex);
    // One read at a time: while one runs (or hangs) nothing more is asked.
    if (m_diskReader->reading || m_diskReader->request || m_diskReader->answer)
        return;
    m_diskReader->request = std::move(r);
    m_diskReader->changed.notify_all();
}

void RoomStatus::takeDiskRead()
{
    if (!m_diskReader)
        return;
    std::optional<DiskReader::Answer> read;
    {
        std::lock_guard lock(m_diskReader->mutex);
        read.swap(m_diskReader->answer);
    }
    if (!read)
        return;
    const qint64 rate = DiskGuard::outputBytesPerSecond(*m_window.AudioRecord1);
    m_freeBytes = read->freeBytes;
    m_diskMinutes = DiskGuard::minutesHeld(read->freeBytes, rate);
    // A job of a recording before the one now shown says nothing about it.
    if (!read->job || read->recordingNumber != m_recordingNumber || m_wasRecording)
        return;
    const DeliveryJob &job = *read->job;
    m_delivery = job.state == QLatin1String("verified") ? Room::Delivery::Verified : Room::Delivery::Pending;
    m_deliveryAttempts = job.attempts;
    m_deliveryError = job.lastError;
}
