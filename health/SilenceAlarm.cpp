/*
 * Decides when a running recording has lost its signal and keeps a list of the spans without one.
 * sound and check move the clock forward and may raise the alarm; clear closes the open span and
 * appends it, and recover may shorten it afterwards. start must come first, since the other calls
 * do nothing until it has set m_running.
 */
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
    m_heardMs += seconds * 1000.0;
    recover(nowMs);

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

    // A peak between -90 and -45 ends the digital silence but not a raised alarm, so faint noise
    // does not make it flicker.
    if (m_noSignal && peakDb > kBackDb)
        clear(beganMs);
    else if (!m_noSignal && m_silentSince >= 0 && nowMs - m_silentSince >= kSilentMs)
        raise(m_silentSince, false);
}

void SilenceAlarm::check(qint64 nowMs)
{
    if (!m_running)
        return;
    nowMs = std::max(nowMs, m_lastMs);
    m_lastMs = nowMs;
    // With the last arrival at 10000, a check at 12000 opens a span from 10000, or from earlier if
    // digital silence had already begun.
    if (!m_noSignal && nowMs - m_lastArrivalMs >= kStalledMs)
        raise(m_silentSince >= 0 ? std::min(m_silentSince, m_lastArrivalMs) : m_lastArrivalMs, true);
}

void SilenceAlarm::stop(qint64 nowMs)
{
    if (!m_running)
        return;
    // A stall that no check has noticed yet is raised first, so it is kept as a span too.
    check(nowMs);
    if (m_noSignal)
        clear(std::max(nowMs, m_lastMs));
    m_running = false;
}

void SilenceAlarm::skip(qint64 ms)
{
    if (!m_running || ms <= 0)
        return;
    // The time marks move together, which takes the pause out of their differences. Finished spans
    // are relative to the start and m_heardMs is a duration, so neither moves.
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

void SilenceAlarm::raise(qint64 sinceMs, bool stalled)
{
    m_noSignal = true;
    m_noSignalSince = sinceMs;
    m_stalled = stalled;
    m_recovering = -1;
}

void SilenceAlarm::clear(qint64 atMs)
{
    m_noSignal = false;
    m_silentSince = -1;
    const qint64 lengthMs = std::max<qint64>(0, atMs - m_noSignalSince);
    m_spans.append({(m_noSignalSince - m_startMs) / 1000.0, lengthMs / 1000.0});
    if (m_stalled) {
        m_recovering = m_spans.size() - 1;
        m_spanClockMs = double(lengthMs);
        m_lagAtClearMs = m_leastLagMs = lagMs(m_lastArrivalMs);
    }
}

// Sound of the span's time that arrives after it (faster than the clock)
// lowers the lag; the span keeps only the time no sound ever came for.
void SilenceAlarm::recover(qint64 nowMs)
{
    if (m_recovering < 0 || m_noSignal)
        return;
    m_leastLagMs = std::min(m_leastLagMs, lagMs(nowMs));
    // A span of 5000 ms whose lag drops from 5000 to 1000 keeps 1000 ms. Using the least lag means
    // a later delay cannot lengthen it again.
    const double kept = std::max(0.0, m_spanClockMs - (m_lagAtClearMs - m_leastLagMs));
    m_spans[m_recovering].length = kept / 1000.0;
}

} // namespace Health
