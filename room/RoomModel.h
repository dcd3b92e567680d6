#pragma once

// What the console knows of a room: one entry per station heard of, from its
// retained state, its levels and its presence marker, and the incidents
// seen since the console started. GUI thread; the clock is passed in, so
// tests move it by hand.

#include "room/Severity.h"
#include "room/StateMessage.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

namespace Room {

struct StationEntry
{
    QString station;
    StationView view;
    qint64 stateReceivedMs = -1; // console clock
    Level level;
    qint64 levelReceivedMs = -1;
    QDateTime offlineSince; // presence "offline" or unresponsive, from when
    Severity severity = Severity::Neutral;
    // Seconds of the exam still to go, counted on from the last state while
    // it records; -1 when no exam runs.
    double secondsLeft(qint64 nowMs) const;
};

struct Incident
{
    enum Kind { NoSignal, Failure, Gone, VeryQuiet, Gap, DiskShort, DeliveryFailing };
    QString station;
    QString candidate; // exam number and name as the station reported them
    Kind kind = NoSignal;
    Severity severity = Severity::Red;
    QString detail;
    QDateTime start;
    QDateTime end; // invalid while it lasts
    double lengthSeconds(const QDateTime &now) const;
};

QString incidentText(Incident::Kind kind);

struct RosterLine
{
    QString examNumber;
    QString name;
};

struct RosterCount
{
    int notLoggedIn = 0;
    int loggedIn = 0;
    int recording = 0;
    int finished = 0;
    int delivered = 0;
    QStringList atTwoStations; // exam numbers logged in at two stations or more
};

class RoomModel : public QObject
{
    Q_OBJECT

public:
    // No state for this many of the stations' 5-second intervals: unresponsive.
    static constexpr int kMissedIntervals = 3;
    static constexpr qint64 kIntervalMs = 5000;

    // room empty: every room.
    explicit RoomModel(QString room, QObject *parent = nullptr);

    // A message from the broker, received now. Anything not ours, or
    // unusable, is ignored (and logged with its reason).
    void handleMessage(const QString &topic, const QByteArray &payload, qint64 nowMs, const QDateTime &now);
    // Marks stations whose state stopped coming; call about once a second.
    void tick(qint64 nowMs, const QDateTime &now);

    const QHash<QString, StationEntry> &stations() const { return m_stations; }
    // Newest and most severe first; an incident that ended stays.
    QList<Incident> incidents() const;
    QStringList stationNames() const; // in name order

    RosterCount countRoster(const QList<RosterLine> &roster) const;

    // Time from a station's send time to the model's update, in ms, of
    // every state taken (for the bench; cleared by the caller).
    QList<qint64> &latencies() { return m_latencies; }
    QStringList &ignored() { return m_ignored; }

signals:
    void stationChanged(const QString &station);
    void levelChanged(const QString &station);
    void incidentsChanged();

private:
    StationEntry &entry(const QString &station);
    void reassess(StationEntry &e, const QDateTime &now);
    void openOrClose(StationEntry &e, Incident::Kind kind, bool active, const QString &detail, const QDateTime &now);

    QString m_room;
    QHash<QString, StationEntry> m_stations;
    QList<Incident> m_incidents;
    QList<qint64> m_latencies;
    QStringList m_ignored;
    bool m_recordLatency = true;
};

} // namespace Room
