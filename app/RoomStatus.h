#pragma once

// The exam window's live status for the room's console: samples what the
// window already shows (who is logged in, the phase, the level meter, the
// silence alarm, the status line, gaps, free disk, the delivery of the last
// recording) five times a second and hands it to the room publisher, which
// encodes and sends it from its own thread. Free disk and the delivery queue
// are read once a second by one long-lived thread of their own: a hung disk
// leaves their last figures standing and never the window waiting. With no [room] group in the settings it does
// nothing at all. A wrong password or an untrusted certificate is shown in
// one grey line under the status line; nothing else of the link ever reaches
// the window. GUI thread.

#include "room/StateMessage.h"

#include <QObject>
#include <QTimer>
#include <memory>
#include <thread>

class QLabel;
class TForm8;
namespace Room {
class StationPublisher;
struct RoomSettings;
} // namespace Room

class RoomStatus : public QObject
{
    Q_OBJECT

public:
    static constexpr int kSamplesPerSecond = 5;

    // Reads [room] from the station's settings files.
    explicit RoomStatus(TForm8 &window);
    RoomStatus(TForm8 &window, const Room::RoomSettings &settings);
    ~RoomStatus() override;

    bool publishing() const { return m_publisher != nullptr; }
    Room::StationPublisher *publisher() const { return m_publisher.get(); }

    // One sample: the state as the window stands. The timer calls it.
    Room::StationState sample();

private:
    void tick();
    struct DiskReader;
    void startDiskRead();
    void takeDiskRead();

    TForm8 &m_window;
    std::unique_ptr<Room::StationPublisher> m_publisher;
    QLabel *m_link = nullptr;
    QTimer m_timer;
    int m_ticks = 0;
    Room::Alarm m_alarm = Room::Alarm::None;
    QDateTime m_alarmSince;
    bool m_wasRecording = false;
    QDateTime m_startTime;
    QString m_lastFile;
    QString m_lastPath;
    qint64 m_freeBytes = -1;
    double m_diskMinutes = -1;
    std::shared_ptr<DiskReader> m_diskReader; // started at the first read
    std::thread m_diskThread;
    int m_recordingNumber = 0;
    Room::Delivery m_delivery = Room::Delivery::None;
    int m_deliveryAttempts = 0;
    QString m_deliveryError;
};
