#pragma once

// The silence alarm of a running recording, as a state machine on times the
// caller gives (ms on a clock that only moves forward; the window uses
// Platform::ElapsedClockMs(), which tests move). GUI thread only.
//
// "No signal": a peak below kSilentDb for kSilentMs (a muted or dead source
// delivers digital silence), or no sound at all for kStalledMs (a stalled
// stream, a suspended source, a lost server). It clears once a peak above
// kBackDb arrives. Each such span is kept with its place in the recording.
// Sound that comes late (a capture process that was held and hands over what
// it kept) fills the time it belongs to: a span in which nothing arrived is
// shortened by the sound that later came faster than the clock, since the
// recording holds that sound in the span's place.
// "Very quiet": RMS below kQuietDb for kQuietMs; a hint, never a failure.

#include <QList>
#include <QtGlobal>

namespace Health {

constexpr double kSilentDb = -90.0;
constexpr qint64 kSilentMs = 3000;
constexpr qint64 kStalledMs = 2000;
constexpr double kBackDb = -45.0;
constexpr double kQuietDb = -55.0;
constexpr qint64 kQuietMs = 30000;

// A span without signal: seconds from the start of the recording, and length.
struct SilentSpan
{
    double start = 0.0;
    double length = 0.0;
};

class SilenceAlarm
{
public:
    // A recording starts now; everything before is forgotten.
    void start(qint64 nowMs);
    // Sound arrived by nowMs: seconds of it, with its peak and RMS in dBFS.
    void sound(qint64 nowMs, double seconds, double peakDb, double rmsDb);
    // Time passes with no sound; call it regularly (the meter's frames do).
    void check(qint64 nowMs);
    // The recording stops now: a span still open ends here.
    void stop(qint64 nowMs);
    // The recording was paused for ms: that time is neither silence nor part
    // of the recording.
    void skip(qint64 ms);
    // The program itself was held until nowMs (stopped, swapped out, its
    // thread stuck) and could not look: the sound of that time comes late,
    // not never. The nothing-arriving clock starts again here; should nothing
    // come, the alarm rises kStalledMs from now.
    void held(qint64 nowMs);

    bool running() const { return m_running; }
    bool noSignal() const { return m_noSignal; }
    // Never shown together with "no signal".
    bool veryQuiet() const
    {
        return m_running && !m_noSignal && m_quietSince >= 0 && m_lastMs - m_quietSince >= kQuietMs;
    }
    const QList<SilentSpan> &spans() const { return m_spans; }

private:
    void raise(qint64 sinceMs, bool stalled);
    void clear(qint64 atMs);
    // How far the sound heard so far falls behind the clock at nowMs.
    double lagMs(qint64 nowMs) const { return double(nowMs - m_startMs) - m_heardMs; }
    void recover(qint64 nowMs);

    bool m_running = false;
    qint64 m_startMs = 0;
    qint64 m_lastMs = 0;
    qint64 m_lastArrivalMs = 0;
    qint64 m_silentSince = -1; // digital silence since, -1: none
    qint64 m_quietSince = -1;
    bool m_noSignal = false;
    qint64 m_noSignalSince = 0;
    bool m_stalled = false; // the open span began with nothing arriving
    double m_heardMs = 0.0; // sound heard since the start
    // The last span, begun by a stall, while late sound may still fill it:
    // its length by the clock and the lag when it ended, the least lag since.
    qsizetype m_recovering = -1;
    double m_spanClockMs = 0.0;
    double m_lagAtClearMs = 0.0;
    double m_leastLagMs = 0.0;
    QList<SilentSpan> m_spans;
};

} // namespace Health
