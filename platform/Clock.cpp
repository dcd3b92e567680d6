#include "platform/Clock.h"

#include <optional>

namespace Platform {

namespace {
std::optional<QDateTime> g_fixed;
const QDate kEpoch(1899, 12, 30);
} // namespace

QDateTime NowDateTime()
{
    return g_fixed ? *g_fixed : QDateTime::currentDateTime();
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
    g_fixed = local;
}

void advanceClock(qint64 milliseconds)
{
    if (g_fixed)
        g_fixed = g_fixed->addMSecs(milliseconds);
}

void resetClock()
{
    g_fixed.reset();
}

} // namespace Platform
