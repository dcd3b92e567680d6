#pragma once

// How urgently a station's tile asks for the invigilator: the colour of the
// tile. A pure function of what the console knows of the station, so the
// rules can be read and tested in one place.

#include "room/StateMessage.h"

namespace Room {

// In rising order of urgency; the incident list sorts by it.
enum class Severity {
    Neutral, // nothing to see (idle, logged in, recording well)
    Good,    // the last recording is delivered and verified
    Offline, // gone while no exam runs there
    Amber,   // very quiet, gaps, too little disk for the rest of the exam, delivery failing
    Red,     // no signal, a failure on the status line, gone during an exam
};

struct StationView
{
    StationState state;
    bool haveState = false;
    bool online = true;        // the presence marker, "offline" after the last will
    bool unresponsive = false; // no state for three intervals
};

// True while a recording is open (recording or paused).
bool examRunning(const StationState &state);
// Minutes of recording the rest of the exam still needs.
double minutesStillNeeded(const StationState &state);

Severity severity(const StationView &view);

} // namespace Room
