// The PulseAudio backend of wave input: one context and one record stream per
// open device, driven by a pa_threaded_mainloop.
//
// Threads: open, start, stop, reset and the destructor run on the GUI thread
// and take the loop's lock; the callbacks run on the loop's thread with the
// lock held. Either may call the sink, which only takes the device's mutex
// for a moment, so the two locks never wait on each other.

#include "platform/CaptureTimeline.h"
#include "platform/PulseHandles.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>
#include <pulse/pulseaudio.h>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace Platform {
namespace {

// An unreachable server fails at once; one that accepts and then says nothing
// must not hold the GUI for long either.
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kOperationTimeout = 3 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragment = 50 * PA_USEC_PER_MSEC;
// After a stop, sound still queued at the server comes in fragments a few
// milliseconds apart; this long without one means it has all come.
constexpr pa_usec_t kQuietAfterStop = 300 * PA_USEC_PER_MSEC;

using namespace Pulse;

// A timer on the loop that wakes a waiting thread when it runs out. Created
// and destroyed with the loop locked.
class Deadline
{
public:
    Deadline(pa_threaded_mainloop *loop, pa_context *context, pa_usec_t timeout) : m_loop(loop)
    {
        m_event = pa_context_rttime_new(context, pa_rtclock_now() + timeout, &Deadline::expired, this);
    }
    ~Deadline()
    {
        if (m_event)
            pa_threaded_mainloop_get_api(m_loop)->time_free(m_event);
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    bool passed() const { return m_passed || !m_event; }

private:
    static void expired(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
    {
        auto *self = static_cast<Deadline *>(userdata);
        self->m_passed = true;
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    pa_threaded_mainloop *m_loop;
    pa_time_event *m_event = nullptr;
    bool m_passed = false;
};

QString errorText(int error)
{
    return QString::fromUtf8(pa_strerror(error));
}

// How often the sound that came is held against the clock, and how often a
// lost server or source is looked for again.
constexpr pa_usec_t kTick = 500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kRetry = 1 * PA_USEC_PER_SEC;
// A tick this late means this process itself was held (stopped, swapped out).
constexpr pa_usec_t kLateTick = 2 * PA_USEC_PER_SEC;
// After a start the clock waits this long at most for the first sound, so a
// source that takes a moment to wake does not count as a gap.
constexpr pa_usec_t kStartGrace = 2 * PA_USEC_PER_SEC;
// What we ask the server to hold for us while this process cannot read: a
// minute. PulseAudio grants at most 4 MiB (23.8 s of CD-quality stereo).
constexpr pa_usec_t kServerQueue = 60 * PA_USEC_PER_SEC;

int64_t nowNs()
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

PulseStream::~PulseStream()
{
    if (m_loopRunning) {
        {
            LoopLock lock(m_loop.get());
            detach();
        }
        // Joins the loop's thread: no callback runs after this.
        pa_threaded_mainloop_stop(m_loop.get());
    } else {
        detach();
    }
    m_dead.clear();
    m_stream.reset();
    m_context.reset();
}

void PulseStream::detachCurrent()
{
    if (m_stream) {
        pa_stream_set_state_callback(m_stream.get(), nullptr, nullptr);
        pa_stream_set_read_callback(m_stream.get(), nullptr, nullptr);
        pa_stream_set_suspended_callback(m_stream.get(), nullptr, nullptr);
        pa_stream_set_overflow_callback(m_stream.get(), nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream.get())))
            pa_stream_disconnect(m_stream.get());
    }
    if (m_context) {
        pa_context_set_state_callback(m_context.get(), nullptr, nullptr);
        pa_context_disconnect(m_context.get());
    }
}

void PulseStream::detach()
{
    m_open = false;
    if (m_tick) {
        pa_threaded_mainloop_get_api(m_loop.get())->time_free(m_tick);
        m_tick = nullptr;
    }
    detachCurrent();
}

bool PulseStream::newContext()
{
    QByteArray name = QCoreApplication::applicationName().toUtf8();
    if (name.isEmpty())
        name = "recorder";
    m_context.reset(pa_context_new(pa_threaded_mainloop_get_api(m_loop.get()), name.constData()));
    if (!m_context)
        return false;
    pa_context_set_state_callback(m_context.get(), &PulseStream::contextStateChanged, this);
    // Never spawn a server behind the user's back: no server is an error the
    // user must see.
    return pa_context_connect(m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseStream::newStream(pa_stream_flags_t extraFlags)
{
    m_stream.reset(pa_stream_new(m_context.get(), "Recording", &m_sampleFormat, nullptr));
    if (!m_stream)
        return false;
    m_consumed = 0;
    m_serverWritten = 0;
    m_suspended = false;
    pa_stream_set_state_callback(m_stream.get(), &PulseStream::streamStateChanged, this);
    pa_stream_set_read_callback(m_stream.get(), &PulseStream::streamReadable, this);
    pa_stream_set_suspended_callback(m_stream.get(), &PulseStream::streamSuspended, this);
    pa_stream_set_overflow_callback(m_stream.get(), &PulseStream::streamOverflow, this);

    pa_buffer_attr attr;
    attr.maxlength = uint32_t(pa_usec_to_bytes(kServerQueue, &m_sampleFormat));
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // Without an explicit fragment the server sends about two seconds at a
    // time, so a stop would hand back up to two seconds late or lose them.
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragment, &m_sampleFormat));
    // If our source disappears the stream must fail rather than be moved to
    // whatever input is left, which would record the wrong microphone without
    // anyone noticing.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | extraFlags);
    const QByteArray device = m_source.name.toUtf8();
    // A null device is the server's default source, or PULSE_SOURCE.
    return pa_stream_connect_record(m_stream.get(), device.isEmpty() ? nullptr : device.constData(), &attr, flags) >= 0;
}

bool PulseStream::open(const WAVEFORMATEX &format, const QString &sourceName, MMRESULT &result, QString &reason)
{
    auto refuse = [&](MMRESULT r, const QString &why) {
        result = r;
        reason = why;
        return false;
    };

    m_sampleFormat.format = format.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
    m_sampleFormat.rate = format.nSamplesPerSec;
    m_sampleFormat.channels = uint8_t(format.nChannels);
    if (!pa_sample_spec_valid(&m_sampleFormat))
        return refuse(WAVERR_BADFORMAT, QStringLiteral("The sound server cannot record %1 Hz").arg(m_sampleFormat.rate));
    m_source.name = sourceName;

    m_loop.reset(pa_threaded_mainloop_new());
    if (!m_loop)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot create the audio thread"));
    if (pa_threaded_mainloop_start(m_loop.get()) < 0)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot start the audio thread"));
    m_loopRunning = true;

    LoopLock lock(m_loop.get());
    if (!newContext())
        return refuse(MMSYSERR_NODRIVER,
                      m_context ? errorText(pa_context_errno(m_context.get()))
                                : QStringLiteral("Cannot create a sound server context"));
    const bool settled = waitUntil(
        [this] {
            const pa_context_state_t s = pa_context_get_state(m_context.get());
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectTimeout);
    if (!settled)
        return refuse(MMSYSERR_NODRIVER, errorText(PA_ERR_TIMEOUT));
    if (pa_context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return refuse(MMSYSERR_NODRIVER, errorText(pa_context_errno(m_context.get())));

    // Corked until waveInStart.
    if (!newStream(PA_STREAM_START_CORKED)) {
        if (!m_stream)
            return refuse(WAVERR_BADFORMAT, errorText(pa_context_errno(m_context.get())));
        return refuse(MMSYSERR_ERROR, errorText(pa_context_errno(m_context.get())));
    }
    const bool connected = waitUntil(
        [this] {
            const pa_stream_state_t s = pa_stream_get_state(m_stream.get());
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kConnectTimeout);
    if (!connected)
        return refuse(MMSYSERR_NODRIVER, errorText(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(m_stream.get()) != PA_STREAM_READY) {
        const int error = pa_context_errno(m_context.get());
        switch (error) {
        case PA_ERR_NOENTITY:
            return refuse(MMSYSERR_BADDEVICEID, errorText(error));
        case PA_ERR_INVALID:
        case PA_ERR_NOTSUPPORTED:
            return refuse(WAVERR_BADFORMAT, errorText(error));
        case PA_ERR_CONNECTIONTERMINATED:
            return refuse(MMSYSERR_NODRIVER, errorText(error));
        default:
            return refuse(MMSYSERR_ERROR, errorText(error));
        }
    }
    // From now on the source is the one we got, by name, whatever becomes
    // the default later.
    if (const char *name = pa_stream_get_device_name(m_stream.get()))
        m_source.name = QString::fromUtf8(name);
    lookUpSource();
    m_connected = true;
    m_open = true;
    scheduleTick();
    return true;
}

void PulseStream::lookUpSource()
{
    const QByteArray name = m_source.name.toUtf8();
    finish(pa_context_get_source_info_by_name(m_context.get(), name.constData(), &PulseStream::sourceInfo, this));
}

void PulseStream::sourceInfo(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    if (eol == 0 && info) {
        self->m_source.description = QString::fromUtf8(info->description ? info->description : "");
        self->m_source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    pa_threaded_mainloop_signal(self->m_loop.get(), 0);
}

WaveInSource PulseStream::source() const
{
    LoopLock lock(m_loop.get());
    return m_source;
}

MMRESULT PulseStream::start()
{
    LoopLock lock(m_loop.get());
    m_discard = false;
    m_running = true;
    m_clockPending = true;
    m_startCalledNs = nowNs();
    // While the server is away the clock runs all the same; the connection
    // made again starts uncorked.
    if (!m_connected)
        return MMSYSERR_NOERROR;
    if (!streaming())
        return MMSYSERR_ERROR;
    return cork(false) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

// What the server holds back of a started fragment (under 50 ms) stays in this
// stream's queue at the server and comes first after the next start, so a
// pause loses nothing; only a close loses it.
MMRESULT PulseStream::stop()
{
    LoopLock lock(m_loop.get());
    bool corked = true;
    if (streaming()) {
        corked = cork(true);
        // Whatever the server still queues for us (after a long hold of this
        // process, many seconds) comes over before the stop returns.
        if (corked && streaming()) {
            finish(pa_stream_update_timing_info(m_stream.get(), &PulseStream::timingUpdated, this));
            takeQueuedSound();
        }
        readAvailable(!m_discard);
    }
    // Up to the stop: an open gap (a server still away) runs to here.
    if (!m_discard && !m_clockPending)
        checkTimeline(nowNs(), have());
    m_timeline.stop(nowNs());
    m_running = false;
    m_clockPending = false;
    return corked ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

MMRESULT PulseStream::reset()
{
    LoopLock lock(m_loop.get());
    m_timeline.stop(nowNs());
    m_running = false;
    m_clockPending = false;
    m_discard = true;
    m_pending.clear();
    if (!streaming())
        return MMSYSERR_NOERROR;
    const bool corked = cork(true);
    // The connection may have died while we waited.
    const bool flushed =
        streaming() && finish(pa_stream_flush(m_stream.get(), &PulseStream::operationDone, this));
    readAvailable(false);
    return corked && flushed ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

// Waits while the server's queued sound comes over: until we have read as far
// as the server has written, or nothing more came for a moment (PipeWire's
// server counts its index differently and never sends up to it), or the
// operation time has run out.
void PulseStream::takeQueuedSound()
{
    const pa_usec_t giveUpAt = pa_rtclock_now() + kOperationTimeout;
    uint64_t seen = m_consumed;
    for (;;) {
        const bool moved = waitUntil([this, seen] { return !streaming() || m_consumed >= m_serverWritten ||
                                                           m_consumed != seen; },
                                     kQuietAfterStop);
        if (!moved || !streaming() || m_consumed >= m_serverWritten || pa_rtclock_now() >= giveUpAt)
            return;
        seen = m_consumed;
    }
}

bool PulseStream::waitUntil(const std::function<bool()> &done, pa_usec_t timeout)
{
    Deadline deadline(m_loop.get(), m_context.get(), timeout);
    while (!done()) {
        if (deadline.passed())
            return false;
        pa_threaded_mainloop_wait(m_loop.get());
    }
    return true;
}

bool PulseStream::finish(pa_operation *op)
{
    if (!op)
        return false;
    OperationPtr owned(op);
    const bool settled =
        waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kOperationTimeout);
    if (!settled) {
        // Its callback must not fire into a stream that may be gone by then.
        pa_operation_cancel(op);
        return false;
    }
    return pa_operation_get_state(op) == PA_OPERATION_DONE;
}

bool PulseStream::cork(bool on)
{
    return m_stream && finish(pa_stream_cork(m_stream.get(), on ? 1 : 0, &PulseStream::operationDone, this));
}

void PulseStream::readAvailable(bool deliver)
{
    while (m_stream) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(m_stream.get(), &data, &bytes) < 0 || bytes == 0)
            break;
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
    m_sink.flush();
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
        m_gapCause = !m_connected   ? m_lostCause
                     : m_suspended  ? GapCause::suspended()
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

void PulseStream::lost(const QString &cause, const QString &what, int error)
{
    if (!m_open || !m_connected)
        return;
    m_connected = false;
    m_reconnecting = false;
    m_lostCause = cause + QStringLiteral("（") + what + QStringLiteral(": ") + errorText(error) + QStringLiteral("）");
    // What this stream delivered counts; what the server held for it is gone
    // and shows as time with no sound. Silence owed to places the server
    // never sent goes in now.
    for (const PendingGap &gap : m_pending)
        m_sink.silence(size_t(gap.bytes), gap.cause);
    m_pending.clear();
    m_gapAt = 0;
    m_base += m_consumed;
    m_consumed = 0;
    m_serverWritten = 0;
    detachCurrent();
    m_dead.emplace_back(std::move(m_context), std::move(m_stream));
    m_retryAt = pa_rtclock_now() + kRetry;
}

void PulseStream::reconnect()
{
    m_retryAt = pa_rtclock_now() + kRetry;
    if (m_reconnecting) {
        // The attempt before this one never settled: give it up.
        detachCurrent();
        m_dead.emplace_back(std::move(m_context), std::move(m_stream));
    }
    m_reconnecting = true;
    if (!newContext()) {
        m_reconnecting = false;
        detachCurrent();
        m_dead.emplace_back(std::move(m_context), std::move(m_stream));
    }
}

void PulseStream::streamReady()
{
    m_reconnecting = false;
    m_connected = true;
    m_discard = false;
    if (m_running)
        if (pa_operation *op = pa_stream_cork(m_stream.get(), 0, nullptr, nullptr))
            pa_operation_unref(op);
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

void PulseStream::contextStateChanged(pa_context *context, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state)) {
        if (self->m_reconnecting && context == self->m_context.get()) {
            // The server is not back yet; the next tick tries again.
            self->m_reconnecting = false;
            self->detachCurrent();
            self->m_dead.emplace_back(std::move(self->m_context), std::move(self->m_stream));
        } else {
            self->lost(GapCause::serverLost(), QStringLiteral("Connection to the sound server lost"),
                       pa_context_errno(context));
        }
    } else if (state == PA_CONTEXT_READY && self->m_reconnecting && context == self->m_context.get()) {
        if (!self->newStream(self->m_running ? pa_stream_flags_t(0) : PA_STREAM_START_CORKED)) {
            self->m_reconnecting = false;
            self->detachCurrent();
            self->m_dead.emplace_back(std::move(self->m_context), std::move(self->m_stream));
        }
    }
    pa_threaded_mainloop_signal(self->m_loop.get(), 0);
}

void PulseStream::streamStateChanged(pa_stream *stream, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(state)) {
        if (self->m_reconnecting && stream == self->m_stream.get()) {
            // The source is not back yet (or not yet again).
            self->m_reconnecting = false;
            self->detachCurrent();
            self->m_dead.emplace_back(std::move(self->m_context), std::move(self->m_stream));
        } else {
            self->lost(GapCause::sourceLost(), QStringLiteral("The recording stream stopped"),
                       pa_context_errno(self->m_context.get()));
        }
    } else if (state == PA_STREAM_READY && self->m_reconnecting && stream == self->m_stream.get()) {
        self->streamReady();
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

void PulseStream::operationDone(pa_stream *, int, void *userdata)
{
    pa_threaded_mainloop_signal(static_cast<PulseStream *>(userdata)->m_loop.get(), 0);
}

class PulseBackend final : public WaveInBackend
{
public:
    std::unique_ptr<WaveInStream> open(unsigned deviceId, const WAVEFORMATEX &format, WaveInSink &sink,
                                       MMRESULT &result, QString &reason) override
    {
        if (!onlyDefaultDevice(deviceId, result, reason))
            return nullptr;
        return openSource(QString(), format, sink, result, reason);
    }

    std::unique_ptr<WaveInStream> openSource(const QString &sourceName, const WAVEFORMATEX &format, WaveInSink &sink,
                                             MMRESULT &result, QString &reason) override
    {
        auto stream = std::make_unique<PulseStream>(sink, format);
        if (!stream->open(format, sourceName, result, reason))
            return nullptr;
        return stream;
    }
};

} // namespace

WaveInBackend &pulseAudioBackend()
{
    static PulseBackend backend;
    return backend;
}

} // namespace Platform
