#include "health/SilenceAlarm.h"

#include <algorithm>
#include <cmath>

namespace Health {

void SilenceAlarm::start(qint64 nowMs)
{
    *this = SilenceAlarm();
    m_running = true;
    m_startMs = m_lastMs = m_lastArrivalMs = nowMs;
}

void SilenceAlarm::sound(qint64 nowMs, double seconds, double peakDb, double rmsDb)
{
    if (!m_running)
        return;
    nowMs = std::max(nowMs, m_lastMs);
    // The sound began where its length says, not where it was read.
    const qint64 beganMs = std::max(m_startMs, nowMs - qint64(std::llround(seconds * 1000.0)));
    m_lastMs = nowMs;
    m_lastArrivalMs = nowMs;

    if (peakDb < kSilentDb) {
        if (m_silentSince < 0)
            m_silentSince = beganMs;
    } else {
        m_silentSince = -1;
    }
    if (rmsDb < kQuietDb) {
        if (m_quietSince < 0)
            m_quietSince = beganMs;
    } else {
        m_quietSince = -1;
    }

    if (m_noSignal && peakDb > kBackDb)
        clear(beganMs);
    else if (!m_noSignal && m_silentSince >= 0 && nowMs - m_silentSince >= kSilentMs)
        raise(m_silentSince);
}

void SilenceAlarm::check(qint64 nowMs)
{
    if (!m_running)
        return;
    nowMs = std::max(nowMs, m_lastMs);
    m_lastMs = nowMs;
    if (!m_noSignal && nowMs - m_lastArrivalMs >= kStalledMs)
        raise(m_silentSince >= 0 ? std::min(m_silentSince, m_lastArrivalMs) : m_lastArrivalMs);
}

void SilenceAlarm::stop(qint64 nowMs)
{
    if (!m_running)
        return;
    check(nowMs);
    if (m_noSignal)
        clear(std::max(nowMs, m_lastMs));
    m_running = false;
}

void SilenceAlarm::skip(qint64 ms)
{
    if (!m_running || ms <= 0)
        return;
    m_startMs += ms;
    m_lastArrivalMs += ms;
    m_lastMs += ms;
    if (m_silentSince >= 0)
        m_silentSince += ms;
    if (m_quietSince >= 0)
        m_quietSince += ms;
    if (m_noSignal)
        m_noSignalSince += ms;
}

void SilenceAlarm::held(qint64 nowMs)
{
    if (!m_running)
        return;
    m_lastMs = std::max(nowMs, m_lastMs);
    m_lastArrivalMs = std::max(m_lastArrivalMs, m_lastMs);
}

void SilenceAlarm::raise(qint64 sinceMs)
{
    m_noSignal = true;
    m_noSignalSince = sinceMs;
}

void SilenceAlarm::clear(qint64 atMs)
{
    m_noSignal = false;
    m_silentSince = -1;
    m_spans.append({(m_noSignalSince - m_startMs) / 1000.0, std::max<qint64>(0, atMs - m_noSignalSince) / 1000.0});
}

} // namespace Health
