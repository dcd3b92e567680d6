#include "platform/Clock.h"

#include <ctime>
#include <optional>

namespace Platform {

namespace {
std::optional<QDateTime> g_fixed;
std::optional<qint64> g_fixedElapsedMs;
qint64 g_advancedMs = 0; // moved on while running with the system
const QDate kEpoch(1899, 12, 30);

qint64 systemElapsedMs()
{
    // CLOCK_BOOTTIME rather than steady_clock: an exam's time runs on while
    // the machine is suspended, as it does on the wall.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}
} // namespace

QDateTime NowDateTime()
{
    return g_fixed ? *g_fixed : QDateTime::currentDateTime().addMSecs(g_advancedMs);
}

qint64 ElapsedClockMs()
{
    return g_fixedElapsedMs ? *g_fixedElapsedMs : systemElapsedMs() + g_advancedMs;
}

double toDays(const QDateTime &local)
{
    const double days = double(kEpoch.daysTo(local.date()));
    const double fraction = double(local.time().msecsSinceStartOfDay()) / 86400000.0;
    return days + fraction;
}

double Now()
{
    return toDays(NowDateTime());
}

void setClock(const QDateTime &local)
{
    if (!g_fixedElapsedMs)
        g_fixedElapsedMs = ElapsedClockMs();
    g_fixed = local;
}

void advanceClock(qint64 milliseconds)
{
    if (g_fixed) {
        g_fixed = g_fixed->addMSecs(milliseconds);
        *g_fixedElapsedMs += milliseconds;
    } else {
        g_advancedMs += milliseconds;
    }
}

void resetClock()
{
    g_fixed.reset();
    g_fixedElapsedMs.reset();
    g_advancedMs = 0;
}

} // namespace Platform
