/*
 * Derives a station's severity from its last state and its contact flags, with two helpers that
 * RoomModel shares so that tiles and incidents use the same tests.
 */
#include "room/Severity.h"

#include <algorithm>

namespace Room {

bool examRunning(const StationState &state)
{
    return state.phase == Phase::Recording || state.phase == Phase::Paused;
}

double minutesStillNeeded(const StationState &state)
{
    switch (state.phase) {
    case Phase::LoggedIn:
        return double(state.plannedSeconds) / 60.0;
    case Phase::Recording:
    case Phase::Paused:
        // 900 s planned and 600 s recorded leave 5 minutes; overtime gives 0, not a negative need.
        return std::max(0.0, double(state.plannedSeconds) - state.recordedSeconds) / 60.0;
    default:
        return 0;
    }
}

Severity severity(const StationView &view)
{
    const StationState &s = view.state;
    const bool running = view.haveState && examRunning(s);
    // The first match wins. Contact comes first, because the last state of a lost station tells
    // just whether an exam was running.
    if (!view.online || view.unresponsive)
        return running ? Severity::Red : Severity::Offline;
    if (!view.haveState)
        return Severity::Neutral;
    if ((running && s.alarm == Alarm::NoSignal) || !s.failure.isEmpty())
        return Severity::Red;
    const bool diskShort = s.diskMinutes >= 0 && s.diskMinutes < minutesStillNeeded(s);
    const bool deliveryFailing =
        s.delivery == Delivery::Pending && (s.deliveryAttempts > 0 || !s.deliveryError.isEmpty());
    // A gap keeps the station amber for as long as its state reports one.
    if ((running && s.alarm == Alarm::VeryQuiet) || s.gapCount > 0 || diskShort || deliveryFailing)
        return Severity::Amber;
    if (s.delivery == Delivery::Verified && !running)
        return Severity::Good;
    return Severity::Neutral;
}

} // namespace Room
