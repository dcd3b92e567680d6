/*
 * Turns broker messages and clock ticks into a table of stations and a list of incidents.
 * handleMessage files a message under its station, and tick marks stations that have gone silent;
 * both pass state and presence changes to reassess, which opens or closes incidents, recomputes
 * the severity and emits stationChanged. Level messages bypass that path and just emit
 * levelChanged. Two clocks run in parallel: nowMs measures intervals, while the QDateTime is what
 * gets stored in incidents and offlineSince.
 */
#include "room/RoomModel.h"

#include <QDebug>
#include <algorithm>

namespace Room {

namespace {

// Kinds not listed as red fall to amber, so a new kind is amber until it is added here.
Severity severityOf(Incident::Kind kind)
{
    switch (kind) {
    case Incident::NoSignal:
    case Incident::Failure:
    case Incident::Gone:
        return Severity::Red;
    default:
        return Severity::Amber;
    }
}

// Without a name the exam number stands alone, which avoids a trailing space.
QString candidateOf(const StationState &s)
{
    return s.name.isEmpty() ? s.examNumber : QStringLiteral("%1 %2").arg(s.examNumber, s.name);
}

} // namespace

double StationEntry::secondsLeft(qint64 nowMs) const
{
    // A running exam without a planned length also gives -1, so test for a negative result before
    // showing it; 0 means the time is used up.
    if (!view.haveState || !examRunning(view.state) || view.state.plannedSeconds <= 0)
        return -1;
    double recorded = view.state.recordedSeconds;
    // Counted on locally between messages; a pause stops the count, and a
    // station that stopped talking is not guessed beyond its last word.
    if (view.state.phase == Phase::Recording && view.online && !view.unresponsive && stateReceivedMs >= 0)
        recorded += double(nowMs - stateReceivedMs) / 1000.0;
    // With 900 s planned, 600 s recorded and the last state 2500 ms old, 297.5 s remain. Overtime
    // is held at 0 so that it cannot be mistaken for the -1 above.
    return std::max(0.0, double(view.state.plannedSeconds) - recorded);
}

double Incident::lengthSeconds(const QDateTime &now) const
{
    // An open incident is measured up to now and keeps growing; once end is set, now no longer
    // matters.
    return double(start.msecsTo(end.isValid() ? end : now)) / 1000.0;
}

QString incidentText(Incident::Kind kind)
{
    switch (kind) {
    case Incident::NoSignal:
        return QStringLiteral("没有声音");
    case Incident::Failure:
        return QStringLiteral("录音故障");
    case Incident::Gone:
        return QStringLiteral("考试中失去联系");
    case Incident::VeryQuiet:
        return QStringLiteral("声音很小");
    case Incident::Gap:
        return QStringLiteral("录音中断");
    case Incident::DiskShort:
        return QStringLiteral("磁盘空间不足");
    case Incident::DeliveryFailing:
        return QStringLiteral("上传失败");
    }
    // Reached just for a value outside the enumeration, since the switch names each kind.
    return QString();
}

RoomModel::RoomModel(QString room, QObject *parent) : QObject(parent), m_room(std::move(room)) {}

// Creates the station on first mention, so a caller that must not add one checks m_stations first.
// Don't hold the reference across a later call: an insertion may move the entries.
StationEntry &RoomModel::entry(const QString &station)
{
    auto it = m_stations.find(station);
    if (it == m_stations.end()) {
        it = m_stations.insert(station, StationEntry{});
        it->station = station;
    }
    return *it;
}

void RoomModel::handleMessage(const QString &topic, const QByteArray &payload, qint64 nowMs, const QDateTime &now)
{
    // "oral-exam/A101/st2/state" splits into four levels; a different count, another prefix,
    // another room or an empty station is dropped without a log line.
    const QStringList levels = topic.split(QLatin1Char('/'));
    if (levels.size() != 4 || levels[0] != QLatin1String("oral-exam") || (!m_room.isEmpty() && levels[1] != m_room) ||
        levels[2].isEmpty())
        return;
    const QString &station = levels[2];
    const QString &leaf = levels[3];
    if (leaf == QLatin1String("level")) {
        const std::optional<Level> level = decodeLevel(payload);
        // Levels alone never create a station; it must already be known from its state or
        // presence.
        if (!level || !m_stations.contains(station))
            return;
        StationEntry &e = entry(station);
        e.level = *level;
        e.levelReceivedMs = nowMs;
        emit levelChanged(station);
        return;
    }
    if (leaf == QLatin1String("presence")) {
        StationEntry &e = entry(station);
        // Everything but the exact payload "offline" counts as online.
        const bool online = payload != "offline";
        if (online == e.view.online)
            return;
        // offlineSince is shared by two causes, the presence marker and silence. The first to
        // occur sets it, and it is cleared once neither holds, so it keeps the start of the whole
        // absence.
        e.view.online = online;
        if (!online && !e.offlineSince.isValid())
            e.offlineSince = now;
        if (online && !e.view.unresponsive)
            e.offlineSince = QDateTime();
        reassess(e, now);
        return;
    }
    if (leaf != QLatin1String("state"))
        return;
    QString why;
    std::optional<StationState> state = decode(payload, &why);
    if (!state) {
        const QString line = QStringLiteral("%1: %2").arg(topic, why);
        qWarning("ignored a state message: %s", qPrintable(line));
        m_ignored.append(line);
        // Keeps the latest 100 refusals, so a station that keeps sending bad messages cannot grow
        // the list without end.
        if (m_ignored.size() > 100)
            m_ignored.removeFirst();
        return;
    }
    StationEntry &e = entry(station);
    // The topic, which the broker's rules tie to the sender, names the station.
    state->station = station;
    // The two times come from different clocks, so the result includes their offset and can be
    // negative.
    if (state->sent.isValid())
        m_latencies.append(state->sent.msecsTo(now));
    // Both values must be read before the state is overwritten below. The start time identifies
    // the recording: a count going from 2 to 3 under the same start is a new gap, while a count
    // under a new start just sets the baseline.
    const int gapsBefore = e.view.haveState ? e.view.state.gapCount : 0;
    const bool sameRecording = e.view.haveState && e.view.state.startTime == state->startTime;
    e.view.state = *state;
    e.view.haveState = true;
    e.stateReceivedMs = nowMs;
    // A fresh state ends the silence, but offlineSince stays while the presence marker still says
    // offline.
    if (e.view.unresponsive) {
        e.view.unresponsive = false;
        if (e.view.online)
            e.offlineSince = QDateTime();
    }
    // A gap is over when it is reported, so start and end are equal and openOrClose never finds it
    // open. A count that jumps from 1 to 4 adds one incident, whose detail carries the totals.
    if (sameRecording && state->gapCount > gapsBefore) {
        Incident gap;
        gap.station = station;
        gap.candidate = candidateOf(*state);
        gap.kind = Incident::Gap;
        gap.severity = Severity::Amber;
        gap.detail = QStringLiteral("共 %1 次，%2 秒").arg(state->gapCount).arg(state->gapSeconds, 0, 'f', 1);
        gap.start = now;
        gap.end = now;
        m_incidents.append(gap);
        emit incidentsChanged();
    }
    reassess(e, now);
}

void RoomModel::tick(qint64 nowMs, const QDateTime &now)
{
    for (StationEntry &e : m_stations) {
        // The limit is 3 * 5000 ms: at 15000 ms a station still counts as responsive, at 15001 it
        // is silent. One that has never sent a state keeps -1 and is not judged.
        const bool silent = e.stateReceivedMs >= 0 && nowMs - e.stateReceivedMs > kMissedIntervals * kIntervalMs;
        if (silent == e.view.unresponsive)
            continue;
        e.view.unresponsive = silent;
        if (silent && !e.offlineSince.isValid())
            e.offlineSince = now;
        // This emits signals in the middle of the loop over m_stations, so a directly connected
        // slot must not cause a station to be added.
        reassess(e, now);
    }
}

// Keeps at most one open incident per station and kind. While it stays active nothing is updated,
// so the detail is the one from the opening; a condition that returns after closing gets a new
// incident.
void RoomModel::openOrClose(StationEntry &e, Incident::Kind kind, bool active, const QString &detail,
                            const QDateTime &now)
{
    auto open = std::find_if(m_incidents.begin(), m_incidents.end(), [&](const Incident &i) {
        return i.station == e.station && i.kind == kind && !i.end.isValid();
    });
    if (active && open == m_incidents.end()) {
        Incident i;
        i.station = e.station;
        i.candidate = candidateOf(e.view.state);
        i.kind = kind;
        i.severity = severityOf(kind);
        i.detail = detail;
        i.start = now;
        m_incidents.append(i);
        emit incidentsChanged();
    } else if (!active && open != m_incidents.end()) {
        open->end = now;
        emit incidentsChanged();
    }
}

void RoomModel::reassess(StationEntry &e, const QDateTime &now)
{
    const StationState &s = e.view.state;
    const bool running = e.view.haveState && examRunning(s);
    // Once contact is lost, the last state no longer proves anything current: the other conditions
    // close at the same moment as Gone opens for a running exam.
    const bool here = e.view.online && !e.view.unresponsive;
    openOrClose(e, Incident::Gone, running && !here, QString(), now);
    openOrClose(e, Incident::NoSignal, here && running && s.alarm == Alarm::NoSignal, QString(), now);
    openOrClose(e, Incident::VeryQuiet, here && running && s.alarm == Alarm::VeryQuiet, QString(), now);
    openOrClose(e, Incident::Failure, here && !s.failure.isEmpty(), s.failure, now);
    // A negative diskMinutes means unknown and raises nothing.
    openOrClose(e, Incident::DiskShort, here && s.diskMinutes >= 0 && s.diskMinutes < minutesStillNeeded(s),
                QStringLiteral("剩余 %1 分钟").arg(s.diskMinutes, 0, 'f', 0), now);
    openOrClose(e, Incident::DeliveryFailing,
                here && s.delivery == Delivery::Pending && (s.deliveryAttempts > 0 || !s.deliveryError.isEmpty()),
                s.deliveryError, now);
    // incidentsChanged may already have fired above while e.severity held the old value;
    // stationChanged comes last, when both agree.
    e.severity = severity(e.view);
    emit stationChanged(e.station);
}

QList<Incident> RoomModel::incidents() const
{
    QList<Incident> sorted = m_incidents;
    // Severity decides before time, so a red incident from 09:00 precedes an amber one from 09:30.
    // Equal ones stay in the order they were added.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Incident &a, const Incident &b) {
        if (a.severity != b.severity)
            return a.severity > b.severity;
        return a.start > b.start;
    });
    return sorted;
}

QStringList RoomModel::stationNames() const
{
    QStringList names = m_stations.keys();
    // st2 before st10: runs of digits compare as numbers (whatever the locale
    // of the machine, which QCollator would need).
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        qsizetype i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (a[i].isDigit() && b[j].isDigit()) {
                qsizetype ei = i, ej = j;
                while (ei < a.size() && a[ei].isDigit())
                    ++ei;
                while (ej < b.size() && b[ej].isDigit())
                    ++ej;
                const auto number = [](const QString &text, qsizetype from, qsizetype to) {
                    // Stops before the last digit, so "000" becomes "0" and not an empty string.
                    while (from + 1 < to && text[from] == QLatin1Char('0'))
                        ++from; // leading zeros: st007 is st7
                    return text.mid(from, to - from);
                };
                const QString ta = number(a, i, ei), tb = number(b, j, ej);
                // Without leading zeros, the shorter run is the smaller number: "2" against "10"
                // is settled by length, "12" against "15" by text. Nothing is converted to an
                // integer, so long runs cannot overflow.
                if (ta.size() != tb.size())
                    return ta.size() < tb.size();
                if (ta != tb)
                    return ta < tb;
                i = ei;
                j = ej;
                continue;
            }
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
        // One name is used up and all before it matched, so the one with less left goes first:
        // "st" before "st2".
        return a.size() - i < b.size() - j;
    });
    return names;
}

// Puts each roster line into exactly one bucket, using the last state of the stations that report
// its exam number, including stations now offline.
RosterCount RoomModel::countRoster(const QList<RosterLine> &roster) const
{
    RosterCount count;
    for (const RosterLine &line : roster) {
        int stationsLoggedIn = 0;
        bool recording = false, finished = false, delivered = false;
        for (const StationEntry &e : m_stations) {
            if (!e.view.haveState || e.view.state.examNumber != line.examNumber)
                continue;
            const Phase p = e.view.state.phase;
            // An exam number in these phases does not count as a login.
            if (p == Phase::Idle || p == Phase::LoginShown)
                continue;
            ++stationsLoggedIn;
            recording = recording || examRunning(e.view.state);
            finished = finished || p == Phase::Stopped || p == Phase::Delivering;
            delivered = delivered || e.view.state.delivery == Delivery::Verified;
        }
        if (stationsLoggedIn > 1)
            count.atTwoStations.append(line.examNumber);
        // The order decides when several apply: recording beats delivered, which beats finished. A
        // stopped station with a verified delivery counts as delivered alone.
        if (stationsLoggedIn == 0)
            ++count.notLoggedIn;
        else if (recording)
            ++count.recording;
        else if (delivered)
            ++count.delivered;
        else if (finished)
            ++count.finished;
        else
            ++count.loggedIn;
    }
    return count;
}

} // namespace Room
