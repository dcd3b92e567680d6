// Reading what the server sends, holding it against the clock, putting
// silence where sound is missing, and the tick that looks for gaps and for a
// lost server.

#include "platform/PulseStream.h"

#include <algorithm>

namespace Platform::Pulse {
namespace {

// How often the sound that came is held against the clock.
constexpr pa_usec_t kTick = 500 * PA_USEC_PER_MSEC;
// A tick this late means this process itself was held (stopped, swapped out).
constexpr pa_usec_t kLateTick = 2 * PA_USEC_PER_SEC;
// After a start the clock waits this long at most for the first sound, so a
// source that takes a moment to wake does not count as a gap.
constexpr pa_usec_t kStartGrace = 2 * PA_USEC_PER_SEC;

} // namespace

// When the sound at the read index was captured, on CLOCK_MONOTONIC: the
// server's latency is its age (for a sink's monitor, counted from when the
// sink plays it, which may lie ahead). 0 while the server has not told it.
int64_t PulseStream::readIndexCapturedNs() const
{
    pa_usec_t latency = 0;
    int negative = 0;
    if (!m_stream || pa_stream_get_latency(m_stream.get(), &latency, &negative) < 0)
        return 0;
    const int64_t ageNs = (negative ? -int64_t(latency) : int64_t(latency)) * 1000;
    return nowNs() - ageNs;
}

void PulseStream::readAvailable(bool deliver)
{
    int64_t capturedNs = 0;
    uint64_t bytesRead = 0;
    while (m_stream) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(m_stream.get(), &data, &bytes) < 0 || bytes == 0)
            break;
        // Where this read's sound lies in time, asked before the reading
        // moves the read index; its last sound was captured its length later.
        if (bytesRead == 0)
            capturedNs = readIndexCapturedNs();
        bytesRead += bytes;
        if (!deliver) {
            m_consumed += bytes;
        } else if (data) {
            const int64_t now = nowNs();
            startClockIfDue(now, true);
            // Sound again after a gap: the gap's tail goes in before it.
            if (m_timeline.gapOpen() && m_consumed >= m_gapAt)
                closeGap(now - int64_t(pa_bytes_to_usec(bytes, &m_sampleFormat)) * 1000);
            deliverData(static_cast<const char *>(data), bytes);
        } else {
            // A hole: sound the server never had. It keeps its place in time.
            deliverData(nullptr, 0);
            m_sink.silence(bytes, GapCause::hole());
            m_consumed += bytes;
        }
        pa_stream_drop(m_stream.get());
    }
    // One pass hands over what the server sent in one go.
    m_sink.flush(capturedNs == 0 ? 0 : capturedNs + int64_t(pa_bytes_to_usec(bytesRead, &m_sampleFormat)) * 1000);
}

// Hands bytes on, with the silence of any gap that lies at their place.
void PulseStream::deliverData(const char *data, size_t bytes)
{
    while (!m_pending.empty() && m_pending.front().at <= m_consumed + bytes) {
        const PendingGap &gap = m_pending.front();
        const size_t before = gap.at > m_consumed ? size_t(gap.at - m_consumed) : 0;
        if (before > 0) {
            m_sink.deliver(data, before);
            data += before;
            bytes -= before;
            m_consumed += before;
        }
        const bool ends = gap.at == m_gapAt;
        m_sink.silence(size_t(gap.bytes), gap.cause);
        m_pending.pop_front();
        // What follows the gap's place is the sound that came again.
        if (ends && bytes > 0 && m_timeline.gapOpen())
            closeGap(nowNs());
    }
    if (bytes > 0) {
        m_sink.deliver(data, bytes);
        m_consumed += bytes;
    }
}

bool PulseStream::streaming() const
{
    return m_open && m_connected && m_stream && pa_stream_get_state(m_stream.get()) == PA_STREAM_READY;
}

uint64_t PulseStream::have() const
{
    return m_base + std::max(m_consumed, m_serverWritten);
}

void PulseStream::startClockIfDue(int64_t now, bool soundCame)
{
    if (!m_running || !m_clockPending)
        return;
    if (soundCame || now - m_startCalledNs >= int64_t(kStartGrace) * 1000) {
        m_clockPending = false;
        m_timeline.start(now);
    }
}

void PulseStream::checkTimeline(int64_t now, uint64_t haveBytes)
{
    if (!m_timeline.gapOpen()) {
        m_gapCause = !m_connected                 ? m_lostCause
                     : m_suspended                ? GapCause::suspended()
                     : m_overflowed || m_lateTick ? GapCause::serverOverflow()
                                                  : GapCause::stalled();
    }
    const bool wasOpen = m_timeline.gapOpen();
    const uint64_t fill = m_timeline.check(now, haveBytes);
    if (fill == 0)
        return;
    m_overflowed = false;
    // The sound is missing where the server's data ends (for a connection
    // yet to be made, where its data will begin).
    if (!wasOpen)
        m_gapAt = m_connected ? std::max(m_consumed, m_serverWritten) : 0;
    putSilenceAtGap(fill);
}

// When we have not read as far as the gap's place yet, the silence waits for
// the reading to get there.
void PulseStream::putSilenceAtGap(uint64_t bytes)
{
    if (!m_connected || m_gapAt <= m_consumed) {
        m_sink.silence(size_t(bytes), m_gapCause);
        return;
    }
    if (!m_pending.empty() && m_pending.back().at == m_gapAt)
        m_pending.back().bytes += bytes;
    else
        m_pending.push_back({m_gapAt, bytes, m_gapCause});
}

void PulseStream::closeGap(int64_t soundBeganNs)
{
    if (const uint64_t tail = m_timeline.soundCame(soundBeganNs, have()))
        m_sink.silence(size_t(tail), m_gapCause);
}

void PulseStream::scheduleTick()
{
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop.get());
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kTick);
    if (m_tick)
        api->time_restart(m_tick, &when);
    else
        m_tick = api->time_new(api, &when, &PulseStream::ticked, this);
    m_lastTickNs = nowNs();
}

void PulseStream::ticked(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
{
    static_cast<PulseStream *>(userdata)->tick();
}

void PulseStream::tick()
{
    const int64_t now = nowNs();
    m_lateTick = now - m_lastTickNs > int64_t(kLateTick) * 1000;
    scheduleTick();
    m_dead.clear();
    if (!m_open)
        return;
    startClockIfDue(now, false);
    if (!m_connected) {
        if (pa_rtclock_now() >= m_retryAt)
            reconnect();
        checkTimeline(now, have());
        return;
    }
    // The server's count is asked for only when what came falls behind the
    // clock: while the sound keeps coming, nothing costs a round trip.
    const uint64_t quarterSecond = pa_usec_to_bytes(250 * PA_USEC_PER_MSEC, &m_sampleFormat);
    if (m_stream && m_timeline.running() &&
        (m_timeline.gapOpen() || m_lateTick || m_timeline.behind(now, have()) > quarterSecond))
        if (pa_operation *op = pa_stream_update_timing_info(m_stream.get(), &PulseStream::timingUpdated, this))
            pa_operation_unref(op);
}

void PulseStream::timingUpdated(pa_stream *stream, int success, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    if (success && stream == self->m_stream.get()) {
        const pa_timing_info *info = pa_stream_get_timing_info(stream);
        if (info && !info->write_index_corrupt && info->write_index >= 0)
            self->m_serverWritten = uint64_t(info->write_index);
        if (self->m_open && self->m_connected && !self->m_discard)
            self->checkTimeline(nowNs(), self->have());
    }
    pa_threaded_mainloop_signal(self->m_loop.get(), 0);
}

void PulseStream::streamReadable(pa_stream *, size_t, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    self->readAvailable(!self->m_discard);
    pa_threaded_mainloop_signal(self->m_loop.get(), 0);
}

void PulseStream::streamSuspended(pa_stream *stream, void *userdata)
{
    static_cast<PulseStream *>(userdata)->m_suspended = pa_stream_is_suspended(stream) > 0;
}

void PulseStream::streamOverflow(pa_stream *, void *userdata)
{
    static_cast<PulseStream *>(userdata)->m_overflowed = true;
}

} // namespace Platform::Pulse
