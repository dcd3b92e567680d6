#pragma once

// One open PulseAudio record stream; its connection lifecycle is in
// platform/PulseBackend.cpp, its reading, timeline, gaps and ticks in
// platform/PulseReading.cpp.
//
// Threads: open, start, stop, reset and the destructor run on the GUI thread
// and take the loop's lock; the callbacks run on the loop's thread with the
// lock held. Either may call the sink, which only takes the device's mutex
// for a moment, so the two locks never wait on each other.

#include "platform/CaptureTimeline.h"
#include "platform/PulseHandles.h"
#include "platform/WaveIn.h"

#include <QString>
#include <pulse/pulseaudio.h>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace Platform::Pulse {

inline int64_t nowNs()
{
    return int64_t(pa_rtclock_now()) * 1000;
}

class PulseStream final : public WaveInStream
{
public:
    PulseStream(WaveInSink &sink, const WAVEFORMATEX &format)
        : m_sink(sink), m_timeline(format.nAvgBytesPerSec, format.nBlockAlign)
    {
    }
    ~PulseStream() override;

    bool open(const WAVEFORMATEX &format, const QString &sourceName, MMRESULT &result, QString &reason);

    MMRESULT start() override;
    MMRESULT stop() override;
    MMRESULT reset() override;
    WaveInSource source() const override;

private:
    // All below with the loop locked.
    bool waitUntil(const std::function<bool()> &done, pa_usec_t timeout);
    bool finish(pa_operation *op);
    bool cork(bool on);
    void takeQueuedSound();
    bool newContext();
    bool newStream(pa_stream_flags_t extraFlags);
    void readAvailable(bool deliver);
    int64_t readIndexCapturedNs() const;
    void deliverData(const char *data, size_t bytes);
    bool streaming() const;
    void lost(const QString &cause, const QString &what, int error);
    void reconnect();
    void streamReady();
    void lookUpSource();
    void detachCurrent();
    void detach();
    void scheduleTick();
    void tick();
    void checkTimeline(int64_t now, uint64_t have);
    void putSilenceAtGap(uint64_t bytes);
    void closeGap(int64_t soundBeganNs);
    uint64_t have() const;
    void startClockIfDue(int64_t now, bool soundCame);

    static void contextStateChanged(pa_context *context, void *userdata);
    static void streamStateChanged(pa_stream *stream, void *userdata);
    static void streamReadable(pa_stream *stream, size_t bytes, void *userdata);
    static void streamSuspended(pa_stream *stream, void *userdata);
    static void streamOverflow(pa_stream *stream, void *userdata);
    static void operationDone(pa_stream *stream, int success, void *userdata);
    static void timingUpdated(pa_stream *stream, int success, void *userdata);
    static void sourceInfo(pa_context *context, const pa_source_info *info, int eol, void *userdata);
    static void ticked(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *userdata);

    WaveInSink &m_sink;
    pa_sample_spec m_sampleFormat{};
    // Declared first so that it is freed last.
    MainloopPtr m_loop;
    ContextPtr m_context;
    StreamPtr m_stream;
    // Connections that failed, released at the next tick (never inside their
    // own callbacks).
    std::vector<std::pair<ContextPtr, StreamPtr>> m_dead;
    pa_time_event *m_tick = nullptr;
    bool m_loopRunning = false;
    // Set once open has succeeded: from then on a failing context or stream is
    // a lost connection, to be made again.
    bool m_open = false;
    bool m_connected = false;
    bool m_reconnecting = false;
    QString m_lostCause;
    pa_usec_t m_retryAt = 0;
    // Between a reset and the next start, bytes still on their way from the
    // server belong to the discarded recording.
    bool m_discard = false;

    // The source, fixed at the first open: later connections go to it alone.
    WaveInSource m_source;

    // The timeline. Byte counts of the current stream are in the server's
    // index space (holes included); m_base adds the streams before it.
    CaptureTimeline m_timeline;
    bool m_running = false;
    bool m_clockPending = false;
    int64_t m_startCalledNs = 0;
    uint64_t m_base = 0;
    uint64_t m_consumed = 0;
    uint64_t m_serverWritten = 0;
    bool m_suspended = false;
    bool m_overflowed = false;
    int64_t m_lastTickNs = 0;
    bool m_lateTick = false;
    QString m_gapCause;
    uint64_t m_gapAt = 0; // where the open gap lies, in the current stream's index
    // Silence to put in when reading reaches a place the server has not sent
    // yet (the server's queue overflowed while we were held).
    struct PendingGap
    {
        uint64_t at = 0;
        uint64_t bytes = 0;
        QString cause;
    };
    std::deque<PendingGap> m_pending;
};

} // namespace Platform::Pulse
