#pragma once

// The state message each station publishes, retained, under
// oral-exam/<room>/<station>/state: a JSON object with a schema version.
// Adding a key keeps the version; a change of meaning raises it, and a reader
// ignores a message of a version newer than its own rather than misread it.
//
// Plain values and functions; any thread.

#include <QDateTime>
#include <QString>
#include <optional>

namespace Room {

inline constexpr int kSchemaVersion = 1;
// A state message is well under 2 KiB; anything past this is not one of ours.
inline constexpr qsizetype kMaxMessageBytes = 16 * 1024;

enum class Phase { Idle, LoginShown, LoggedIn, Recording, Paused, Stopped, Delivering };
enum class Alarm { None, NoSignal, VeryQuiet };
enum class Delivery { None, Pending, Verified };

QString phaseName(Phase phase);
QString alarmName(Alarm alarm);
QString deliveryName(Delivery delivery);

struct StationState
{
    QString station;
    QString programVersion;
    Phase phase = Phase::Idle;
    QString examNumber;
    QString name; // empty when the room's settings leave names out
    qint64 plannedSeconds = 0;
    double recordedSeconds = 0;
    QDateTime startTime; // invalid before the first recording
    QString sourceDescription;
    bool sourceIsMonitor = false;
    Alarm alarm = Alarm::None;
    QDateTime alarmSince;
    int gapCount = 0;
    double gapSeconds = 0;
    QString failure;         // what the status line shows, empty when nothing
    qint64 freeBytes = -1;   // -1: unknown
    double diskMinutes = -1; // minutes of recording the free space holds; -1: unknown
    Delivery delivery = Delivery::None;
    int deliveryAttempts = 0;
    QString deliveryError;
    QString lastFile;
    QDateTime sent;
    qint64 sequence = 0;

    // Equal in everything the station reports; send time and sequence aside.
    bool sameReport(const StationState &other) const;
};

// The local zone's offset from UTC in seconds at an instant, and the instant
// as a time with that offset fixed: the same text and the same instant as
// local time, without a look at the zone each time. localNow() is now so.
int localOffsetAt(qint64 msecsSinceEpoch);
QDateTime withLocalOffset(qint64 msecsSinceEpoch);
QDateTime localNow();

QByteArray encode(const StationState &state);

// The state in a message, or nothing with the reason in *why (too big, not
// JSON, not an object, no or a newer schema version, an unknown phase).
// Missing keys take their defaults.
std::optional<StationState> decode(const QByteArray &message, QString *why);

struct Level
{
    double peakDb = -200;
    double rmsDb = -200;
};

QByteArray encodeLevel(const Level &level);
std::optional<Level> decodeLevel(const QByteArray &message);

} // namespace Room
