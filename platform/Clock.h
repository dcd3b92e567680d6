#pragma once

#include <QDateTime>

namespace Platform {

// Local date and time as a number of days since 30 December 1899, the time of
// day as the fraction.
double Now();
QDateTime NowDateTime();
double toDays(const QDateTime &local);

// Milliseconds of time that passed, from an arbitrary origin. Setting the
// date or time of the machine (by hand, by the time service, a change to
// summer time) moves NowDateTime() but never this clock; a process held
// (stopped, swapped out) finds it moved on by the time it was held.
qint64 ElapsedClockMs();

// Tests: fix the clock at a moment, move it on, or give it back to the system.
// Setting it is a change of the date and time: the elapsed clock stays where
// it is (and stands still while the clock is fixed). Moving it on is time
// that passes, on both clocks, fixed or not.
void setClock(const QDateTime &local);
void advanceClock(qint64 milliseconds);
void resetClock();

} // namespace Platform
