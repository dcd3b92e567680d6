#include "room/StationPublisher.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace Room {

StationPublisher::StationPublisher(const RoomSettings &settings, const QString &station, QObject *parent)
    : QObject(parent), m_settings(settings), m_station(station),
      m_stateTopic(stationTopic(settings.roomName, station, QStringLiteral("state"))),
      m_levelTopic(stationTopic(settings.roomName, station, QStringLiteral("level")))
{
    ClientOptions o = connectionOptions(settings);
    // Unique per process: a second program on the same station must not
    // push the first off the broker, nor the other way round.
    o.clientId = QStringLiteral("oer-%1-%2").arg(topicLevel(station)).arg(::getpid()).left(60);
    o.keepAliveSeconds = kKeepAliveSeconds;
    o.presenceTopic = stationTopic(settings.roomName, station, QStringLiteral("presence"));
    o.onlinePayload = "online";
    o.offlinePayload = "offline";
    m_client = std::make_unique<MqttClient>(o);
    connect(m_client.get(), &MqttClient::linkChanged, this, [this](MqttClient::Link link, const QString &detail) {
        // Back on the broker: the room sees the station as it is now.
        if (link == MqttClient::Link::Connected && m_haveState)
            send();
        // A problem stays said through the attempts that follow it, until one works.
        if (link == MqttClient::Link::Connecting)
            return;
        const QString problem = link == MqttClient::Link::Connected ? QString() : MqttClient::describe(link, detail);
        m_problemLink = link;
        if (problem != m_linkProblem) {
            m_linkProblem = problem;
            emit linkProblemChanged(problem);
        }
    });
    m_clock.start();
    m_heartbeat.setInterval(kHeartbeatMs);
    connect(&m_heartbeat, &QTimer::timeout, this, &StationPublisher::send);
    m_client->start();
}

StationPublisher::~StationPublisher() = default;

void StationPublisher::update(const StationState &state)
{
    StationState s = state;
    s.station = m_station;
    if (!m_settings.names)
        s.name.clear();
    const bool changed =
        !m_haveState || changedSince(s, m_lastSent, double(m_clock.elapsed() - m_lastSentMs) / 1000.0);
    m_last = s;
    m_haveState = true;
    if (changed)
        send();
}

bool StationPublisher::changedSince(const StationState &now, const StationState &sent, double secondsSince)
{
    StationState compared = now;
    if (now.phase == Phase::Recording && sent.phase == Phase::Recording) {
        // Off the console's count (stuck, or a jump): that is news.
        if (std::abs(now.recordedSeconds - (sent.recordedSeconds + secondsSince)) >= kRecordedDriftSeconds)
            return true;
        compared.recordedSeconds = sent.recordedSeconds;
    }
    // The disk's minutes count down as the recording (and anything else on
    // the disk) writes: a change of less than a minute, or of less than 1 %
    // of many, goes with the heartbeat.
    if (now.diskMinutes >= 0 && sent.diskMinutes >= 0 &&
        std::abs(now.diskMinutes - sent.diskMinutes) < std::max(1.0, sent.diskMinutes / 100))
        compared.diskMinutes = sent.diskMinutes;
    return !compared.sameReport(sent);
}

void StationPublisher::level(const Level &level)
{
    m_client->publishTransient(m_levelTopic, [level] { return encodeLevel(level); });
}

void StationPublisher::send()
{
    if (!m_haveState)
        return;
    m_last.sent = localNow();
    m_last.sequence = ++m_sequence;
    m_lastSent = m_last;
    m_lastSentMs = m_clock.elapsed();
    // Encoded on the network thread from a copy: the window's thread pays
    // for the copy only.
    m_client->publishLatest(m_stateTopic, [state = m_last] { return encode(state); });
    m_heartbeat.start(); // the next heartbeat counts from this message
}

} // namespace Room
