#pragma once

// The station's side of the room's live status: takes the station's state
// and levels on the GUI thread as plain values and hands them to the MQTT
// client, whose own thread encodes them and does everything that could wait. The state goes out at every change
// and at least every kHeartbeatMs; levels at most kLevelsPerSecond. Nothing
// here ever blocks or shows anything.

#include "room/MqttClient.h"
#include "room/RoomSettings.h"
#include "room/StateMessage.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>

namespace Room {

class StationPublisher : public QObject
{
    Q_OBJECT

public:
    static constexpr int kHeartbeatMs = 5000;
    static constexpr int kLevelsPerSecond = 5;
    static constexpr int kKeepAliveSeconds = 5;
    // The recorded seconds moving on with the clock are no change (the
    // console counts them on itself between messages); ahead of or behind
    // the clock by this much since the last message they are.
    static constexpr double kRecordedDriftSeconds = 1.5;

    StationPublisher(const RoomSettings &settings, const QString &station, QObject *parent = nullptr);
    ~StationPublisher() override;

    // GUI thread. Sent when it differs from the last one sent (send time and
    // sequence aside; the recorded seconds as above), or when the heartbeat
    // is due.
    void update(const StationState &state);
    void level(const Level &level);

    // Whether a state differs from the last one sent, secondsSince that one
    // went, in anything the station reports: the recorded seconds as above,
    // the disk's minutes by a minute or by 1 % of them, whichever is more.
    static bool changedSince(const StationState &now, const StationState &sent, double secondsSince);

    QString stateTopic() const { return m_stateTopic; }
    MqttClient *client() const { return m_client.get(); }
    // The link in the status line's words; empty while it works.
    QString linkProblem() const { return m_linkProblem; }
    // The state of the link that the problem describes.
    MqttClient::Link linkProblemKind() const { return m_problemLink; }

signals:
    void linkProblemChanged(const QString &text);

private:
    void send();

    const RoomSettings m_settings;
    const QString m_station;
    const QString m_stateTopic;
    const QString m_levelTopic;
    std::unique_ptr<MqttClient> m_client;
    QTimer m_heartbeat;
    StationState m_last;
    bool m_haveState = false;
    StationState m_lastSent;
    qint64 m_lastSentMs = 0; // monotonic
    qint64 m_sequence = 0;
    QElapsedTimer m_clock;
    QString m_linkProblem;
    MqttClient::Link m_problemLink = MqttClient::Link::Connecting;
};

} // namespace Room
