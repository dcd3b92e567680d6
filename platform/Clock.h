#pragma once

#include <QDateTime>

namespace Platform {

// Local date and time as a number of days since 30 December 1899, the time of
// day as the fraction.
double Now();
QDateTime NowDateTime();
double toDays(const QDateTime &local);

// Tests: fix the clock at a moment, move it on, or give it back to the system.
void setClock(const QDateTime &local);
void advanceClock(qint64 milliseconds);
void resetClock();

} // namespace Platform
