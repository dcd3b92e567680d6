#pragma once

// The clock of a capture run against the sound that came: how much time went
// by with no sound arriving (a suspended or stalled source, a server that was
// gone, a server queue that overflowed while we were frozen), so that the
// time can be filled with silence and the recording keeps the exam's timeline.
//
// Plain arithmetic on the caller's clock: the PulseAudio backend feeds it its
// monotonic clock and the server's write index, the test device a clock of its
// own. Not thread-safe; one owner.

#include <QString>
#include <cstdint>

namespace Platform {

// Why a span of a recording holds silence, in the words of the stop report.
namespace GapCause {
QString stalled();        // the source sent nothing for a while
QString suspended();      // the source was suspended
QString serverOverflow(); // this process was held and the server's queue ran over
QString hole();           // the server's data had a hole
QString serverLost();     // no sound server until it came back
QString sourceLost();     // the source was gone until it came back
QString programFull();    // the program had no room left for the sound
QString captureRestarted(); // the capture process died and was started again
QString captureHung();      // the capture process stopped answering and was replaced
} // namespace GapCause

class CaptureTimeline
{
public:
    // A gap opens when the sound falls this far behind the clock; less is
    // ordinary latency and jitter.
    static constexpr int64_t kThresholdNs = 500'000'000;

    CaptureTimeline(uint32_t bytesPerSecond, uint32_t blockAlign);

    // The clock runs from start to stop (a pause stops it). Times in ns.
    void start(int64_t nowNs);
    void stop(int64_t nowNs);
    bool running() const { return m_running; }

    // have: every byte of sound the source produced for us so far (delivered
    // or still queued on the way), counted over the whole run. Returns the
    // bytes of silence to insert now, whole frames, 0 when nothing is missing.
    // A gap opens when the shortfall passes the threshold; while it is open,
    // every further shortfall extends it.
    uint64_t check(int64_t nowNs, uint64_t have);
    // Sound came again (have: the count before it, nowNs: the time it began).
    // Ends an open gap; returns its tail: the silence to insert before the
    // sound.
    uint64_t soundCame(int64_t nowNs, uint64_t have);
    bool gapOpen() const { return m_gapOpen; }
    // How far have falls behind the clock now, in bytes (0 when not).
    uint64_t behind(int64_t nowNs, uint64_t have) const { return m_running ? missing(nowNs, have) : 0; }
    // Silence handed out so far.
    uint64_t filled() const { return m_filled; }

private:
    uint64_t expectedBytes(int64_t nowNs) const;

    uint32_t m_bytesPerSecond;
    uint32_t m_blockAlign;
    bool m_running = false;
    int64_t m_startedNs = 0;
    int64_t m_ranNs = 0; // clock time of the earlier, finished runs
    uint64_t m_filled = 0;
    uint64_t missing(int64_t nowNs, uint64_t have) const;

    bool m_gapOpen = false;
};

} // namespace Platform
