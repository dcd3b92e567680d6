/*
 * Converts station states and sound levels to and from JSON, and supplies local times that carry
 * their UTC offset. encode and decode share three name tables, so both directions use the same
 * words. decode refuses a message for its size, syntax, schema version or an unknown phase; other
 * missing or odd fields get a default. Levels have their own small pair of functions, with the
 * encoder writing its text by hand. The time functions rest on an offset cached per thread in
 * localOffsetAt.
 */
#include "room/StateMessage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace Room {

namespace {

// These strings are the message format itself: changing one makes messages from programs with the
// old table unreadable or misread.
const std::array<std::pair<Phase, const char *>, 7> kPhases = {{
    {Phase::Idle, "idle"},
    {Phase::LoginShown, "login"},
    {Phase::LoggedIn, "logged-in"},
    {Phase::Recording, "recording"},
    {Phase::Paused, "paused"},
    {Phase::Stopped, "stopped"},
    {Phase::Delivering, "delivering"},
}};
const std::array<std::pair<Alarm, const char *>, 3> kAlarms = {{
    {Alarm::None, "none"},
    {Alarm::NoSignal, "no-signal"},
    {Alarm::VeryQuiet, "very-quiet"},
}};
const std::array<std::pair<Delivery, const char *>, 3> kDeliveries = {{
    {Delivery::None, "none"},
    {Delivery::Pending, "pending"},
    {Delivery::Verified, "verified"},
}};

// A value missing from the table gives an empty string, which decode would refuse as a phase.
template <typename Table, typename Value> QString nameIn(const Table &table, Value value)
{
    for (const auto &[v, name] : table)
        if (v == value)
            return QString::fromLatin1(name);
    return QString();
}

// Matches exactly, including case. What an unknown name means is left to the caller: decode
// refuses a phase but substitutes a value for an alarm or a delivery.
template <typename Table>
auto valueIn(const Table &table, const QString &name) -> std::optional<decltype(table[0].first)>
{
    for (const auto &[v, n] : table)
        if (name == QLatin1String(n))
            return v;
    return std::nullopt;
}

// An invalid time is written as an empty string, which timeOf reads back as invalid, so "not set"
// survives the round trip.
QString timeText(const QDateTime &t)
{
    if (!t.isValid())
        return QString();
    // A local time costs one conversion to the instant; its offset comes from
    // the cache. Other times carry their offset already.
    if (t.timeSpec() == Qt::LocalTime)
        return withLocalOffset(t.toMSecsSinceEpoch()).toString(Qt::ISODateWithMs);
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QDateTime timeOf(const QJsonValue &v)
{
    return QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
}

// The fallback covers a missing field, a value that is not a number and a number that is not
// finite.
double finiteOr(const QJsonValue &v, double fallback)
{
    const double d = v.toDouble(fallback);
    return std::isfinite(d) ? d : fallback;
}

} // namespace

int localOffsetAt(qint64 msecsSinceEpoch)
{
    // Zones move their clocks on a quarter hour of UTC at the finest, so
    // within one quarter the offset is one; a station sends several times a
    // second and each conversion reads the zone afresh. A zone changed while
    // running shows within the quarter hour.
    constexpr qint64 kQuarterMs = 15 * 60 * 1000;
    // Rounds down for times before 1970 too: -1 ms belongs to quarter -1, where plain division
    // would give 0 and merge the two quarters around the epoch.
    const qint64 quarter = msecsSinceEpoch >= 0 ? msecsSinceEpoch / kQuarterMs : (msecsSinceEpoch + 1) / kQuarterMs - 1;
    // Each thread has its own cache, so no lock is needed. The starting value cannot equal a real
    // quarter, as those are milliseconds divided by 900000, so the first call always reads the
    // zone.
    thread_local qint64 cachedQuarter = std::numeric_limits<qint64>::min();
    thread_local int cachedOffset = 0;
    if (quarter != cachedQuarter) {
        cachedOffset = QDateTime::fromMSecsSinceEpoch(quarter * kQuarterMs, Qt::LocalTime).offsetFromUtc();
        cachedQuarter = quarter;
    }
    return cachedOffset;
}

// The result holds a fixed offset instead of a reference to the local zone, so formatting it later
// needs no zone lookup.
QDateTime withLocalOffset(qint64 msecsSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::OffsetFromUTC, localOffsetAt(msecsSinceEpoch));
}

QDateTime localNow()
{
    return withLocalOffset(QDateTime::currentMSecsSinceEpoch());
}

QString phaseName(Phase phase)
{
    return nameIn(kPhases, phase);
}

QString alarmName(Alarm alarm)
{
    return nameIn(kAlarms, alarm);
}

QString deliveryName(Delivery delivery)
{
    return nameIn(kDeliveries, delivery);
}

// Compares the content and leaves out freeBytes, sent and sequence, which may change while the
// report says the same. Figures are compared rounded: 61.2 and 61.4 recorded seconds are equal,
// 61.4 and 61.6 are not; gap seconds count in tenths. A new field has to be added here or its
// changes go unnoticed.
bool StationState::sameReport(const StationState &o) const
{
    return station == o.station && programVersion == o.programVersion && phase == o.phase &&
           examNumber == o.examNumber && name == o.name && plannedSeconds == o.plannedSeconds &&
           std::lround(recordedSeconds) == std::lround(o.recordedSeconds) && startTime == o.startTime &&
           sourceDescription == o.sourceDescription && sourceIsMonitor == o.sourceIsMonitor && alarm == o.alarm &&
           alarmSince == o.alarmSince && gapCount == o.gapCount &&
           std::lround(gapSeconds * 10) == std::lround(o.gapSeconds * 10) && failure == o.failure &&
           std::lround(diskMinutes) == std::lround(o.diskMinutes) && delivery == o.delivery &&
           deliveryAttempts == o.deliveryAttempts && deliveryError == o.deliveryError && lastFile == o.lastFile;
}

QByteArray encode(const StationState &s)
{
    QJsonObject o;
    o.insert(QStringLiteral("schema"), kSchemaVersion);
    o.insert(QStringLiteral("station"), s.station);
    o.insert(QStringLiteral("version"), s.programVersion);
    o.insert(QStringLiteral("phase"), phaseName(s.phase));
    o.insert(QStringLiteral("examNumber"), s.examNumber);
    o.insert(QStringLiteral("name"), s.name);
    o.insert(QStringLiteral("plannedSeconds"), s.plannedSeconds);
    // Fractions are sent in tenths: 12.34 becomes 12.3.
    o.insert(QStringLiteral("recordedSeconds"), std::round(s.recordedSeconds * 10) / 10);
    o.insert(QStringLiteral("startTime"), timeText(s.startTime));
    o.insert(QStringLiteral("source"), QJsonObject{{QStringLiteral("description"), s.sourceDescription},
                                                   {QStringLiteral("monitor"), s.sourceIsMonitor}});
    o.insert(QStringLiteral("alarm"), QJsonObject{{QStringLiteral("kind"), alarmName(s.alarm)},
                                                  {QStringLiteral("since"), timeText(s.alarmSince)}});
    o.insert(QStringLiteral("gaps"), QJsonObject{{QStringLiteral("count"), s.gapCount},
                                                 {QStringLiteral("seconds"), std::round(s.gapSeconds * 10) / 10}});
    o.insert(QStringLiteral("failure"), s.failure);
    o.insert(QStringLiteral("disk"), QJsonObject{{QStringLiteral("freeBytes"), s.freeBytes},
                                                 {QStringLiteral("minutes"), std::round(s.diskMinutes * 10) / 10}});
    o.insert(QStringLiteral("delivery"), QJsonObject{{QStringLiteral("state"), deliveryName(s.delivery)},
                                                     {QStringLiteral("attempts"), s.deliveryAttempts},
                                                     {QStringLiteral("lastError"), s.deliveryError}});
    o.insert(QStringLiteral("file"), s.lastFile);
    // The send time and sequence number are taken from the state as they stand, so the caller sets
    // them before encoding.
    o.insert(QStringLiteral("sent"), timeText(s.sent));
    o.insert(QStringLiteral("seq"), s.sequence);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// why must point to a string; it is written on refusal and left alone on success.
std::optional<StationState> decode(const QByteArray &message, QString *why)
{
    // Checked before parsing, so an oversized message costs no parsing work.
    if (message.size() > kMaxMessageBytes) {
        *why = QStringLiteral("message of %1 bytes, more than %2").arg(message.size()).arg(kMaxMessageBytes);
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError) {
        *why = QStringLiteral("not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset);
        return std::nullopt;
    }
    if (!doc.isObject()) {
        *why = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    const QJsonValue schema = o.value(QStringLiteral("schema"));
    if (!schema.isDouble()) {
        *why = QStringLiteral("no schema version");
        return std::nullopt;
    }
    // Compared as a double, so a fractional version is not cut down to a matching integer.
    if (schema.toDouble() != kSchemaVersion) {
        *why = QStringLiteral("schema version %1, this program reads %2").arg(schema.toDouble()).arg(kSchemaVersion);
        return std::nullopt;
    }
    StationState s;
    // A missing phase reads as idle, but an unknown one refuses the whole message, because the
    // running, disk and roster rules all depend on it. The quoted text is cut to 40 characters to
    // keep the log line short.
    const QString phase = o.value(QStringLiteral("phase")).toString(QStringLiteral("idle"));
    const std::optional<Phase> p = valueIn(kPhases, phase);
    if (!p) {
        *why = QStringLiteral("unknown phase \"%1\"").arg(phase.left(40));
        return std::nullopt;
    }
    s.phase = *p;
    s.station = o.value(QStringLiteral("station")).toString();
    s.programVersion = o.value(QStringLiteral("version")).toString();
    s.examNumber = o.value(QStringLiteral("examNumber")).toString();
    s.name = o.value(QStringLiteral("name")).toString();
    // The conversion drops the fraction: 90.7 becomes 90.
    s.plannedSeconds = qint64(finiteOr(o.value(QStringLiteral("plannedSeconds")), 0));
    s.recordedSeconds = finiteOr(o.value(QStringLiteral("recordedSeconds")), 0);
    s.startTime = timeOf(o.value(QStringLiteral("startTime")));
    const QJsonObject source = o.value(QStringLiteral("source")).toObject();
    s.sourceDescription = source.value(QStringLiteral("description")).toString();
    s.sourceIsMonitor = source.value(QStringLiteral("monitor")).toBool();
    const QJsonObject alarm = o.value(QStringLiteral("alarm")).toObject();
    // An alarm this reader does not know is at least worth a look.
    s.alarm = valueIn(kAlarms, alarm.value(QStringLiteral("kind")).toString(QStringLiteral("none")))
                  .value_or(Alarm::VeryQuiet);
    s.alarmSince = timeOf(alarm.value(QStringLiteral("since")));
    const QJsonObject gaps = o.value(QStringLiteral("gaps")).toObject();
    s.gapCount = int(finiteOr(gaps.value(QStringLiteral("count")), 0));
    s.gapSeconds = finiteOr(gaps.value(QStringLiteral("seconds")), 0);
    s.failure = o.value(QStringLiteral("failure")).toString();
    const QJsonObject disk = o.value(QStringLiteral("disk")).toObject();
    // -1 stands for unknown, since 0 would read as a full disk and trip the disk warning during an
    // exam.
    s.freeBytes = qint64(finiteOr(disk.value(QStringLiteral("freeBytes")), -1));
    s.diskMinutes = finiteOr(disk.value(QStringLiteral("minutes")), -1);
    const QJsonObject delivery = o.value(QStringLiteral("delivery")).toObject();
    // An unknown delivery state must not pass for verified. Pending raises no warning by itself,
    // just together with attempts or an error.
    s.delivery = valueIn(kDeliveries, delivery.value(QStringLiteral("state")).toString(QStringLiteral("none")))
                     .value_or(Delivery::Pending);
    s.deliveryAttempts = int(finiteOr(delivery.value(QStringLiteral("attempts")), 0));
    s.deliveryError = delivery.value(QStringLiteral("lastError")).toString();
    s.lastFile = o.value(QStringLiteral("file")).toString();
    // May be invalid; RoomModel then takes no latency from this message.
    s.sent = timeOf(o.value(QStringLiteral("sent")));
    s.sequence = qint64(finiteOr(o.value(QStringLiteral("seq")), 0));
    return s;
}

QByteArray encodeLevel(const Level &level)
{
    // Five times a second: a fixed format in one buffer, tenths of a dB
    // written by hand (printf's decimal point follows the locale).
    const auto put = [](char *at, double v) {
        // Limits the value to -200.0 to 20.0, which also bounds the length of the text; NaN and
        // infinities become -200.0.
        const long tenths = std::isfinite(v) ? std::lround(qBound(-200.0, v, 20.0) * 10) : -2000;
        unsigned long magnitude = tenths < 0 ? 0UL - (unsigned long)tenths : (unsigned long)tenths;
        char digits[8];
        // Digits are collected from the right and copied out reversed: -32.7 gives 327 tenths,
        // stored as "7.23" and written as "-32.7". The do loop runs at least once, so 0.5 keeps
        // its leading zero.
        int n = 0;
        digits[n++] = char('0' + magnitude % 10);
        digits[n++] = '.';
        magnitude /= 10;
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude > 0);
        char *p = at;
        // The sign follows the rounded tenths, so -0.04 is written as "0.0" without a minus.
        if (tenths < 0)
            *p++ = '-';
        while (n > 0)
            *p++ = digits[--n];
        return p;
    };
    // The longest text is 28 characters: 15 for the two labels, 6 for each of two "-200.0" and the
    // closing brace. Longer labels or a wider range must still fit.
    char text[48];
    char *p = text;
    const auto append = [&p](const char *literal) {
        while (*literal)
            *p++ = *literal++;
    };
    append("{\"peak\":");
    p = put(p, level.peakDb);
    append(",\"rms\":");
    p = put(p, level.rmsDb);
    *p++ = '}';
    // The length is passed explicitly because the buffer has no terminating zero.
    return QByteArray(text, int(p - text));
}

std::optional<Level> decodeLevel(const QByteArray &message)
{
    if (message.size() > 256)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(message);
    // Text that fails to parse yields an empty document, so this test covers bad JSON as well.
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // peak is required and must be a number; a missing rms falls back to -200.
    if (!o.value(QStringLiteral("peak")).isDouble())
        return std::nullopt;
    return Level{finiteOr(o.value(QStringLiteral("peak")), -200), finiteOr(o.value(QStringLiteral("rms")), -200)};
}

} // namespace Room
