// The PulseAudio backend of wave input: one context and one record stream per
// open device, driven by a pa_threaded_mainloop.
//
// The stream's connection lifecycle and state callbacks; the class is in
// platform/PulseStream.h.

#include "platform/PulseStream.h"

#include <QCoreApplication>

namespace Platform {
namespace Pulse {
namespace {

// An unreachable server fails at once; one that accepts and then says nothing
// must not hold the GUI for long either.
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kOperationTimeout = 3 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragment = 50 * PA_USEC_PER_MSEC;
// After a stop, sound still queued at the server comes in fragments a few
// milliseconds apart; this long without one means it has all come.
constexpr pa_usec_t kQuietAfterStop = 300 * PA_USEC_PER_MSEC;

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

// How often a lost server or source is looked for again.
constexpr pa_usec_t kRetry = 1 * PA_USEC_PER_SEC;
// What we ask the server to hold for us while this process cannot read: a
// minute. PulseAudio grants at most 4 MiB (23.8 s of CD-quality stereo).
constexpr pa_usec_t kServerQueue = 60 * PA_USEC_PER_SEC;

} // namespace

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
    // The server's timing, kept up to date and interpolated between its
    // reports, tells when each read's sound was captured (the sink's flush):
    // a new capture process places its first sound by it, not by when the
    // sound reached it.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE | extraFlags);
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
        return refuse(WAVERR_BADFORMAT,
                      QStringLiteral("The sound server cannot record %1 Hz").arg(m_sampleFormat.rate));
    m_source.name = sourceName;

    m_loop.reset(pa_threaded_mainloop_new());
    if (!m_loop)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot create the audio thread"));
    if (pa_threaded_mainloop_start(m_loop.get()) < 0)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot start the audio thread"));
    m_loopRunning = true;

    LoopLock lock(m_loop.get());
    if (!newContext())
        return refuse(MMSYSERR_NODRIVER, m_context ? errorText(pa_context_errno(m_context.get()))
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
    const bool flushed = streaming() && finish(pa_stream_flush(m_stream.get(), &PulseStream::operationDone, this));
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
        const bool moved =
            waitUntil([this, seen] { return !streaming() || m_consumed >= m_serverWritten || m_consumed != seen; },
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

void PulseStream::operationDone(pa_stream *, int, void *userdata)
{
    pa_threaded_mainloop_signal(static_cast<PulseStream *>(userdata)->m_loop.get(), 0);
}

} // namespace Pulse

namespace {

class PulseBackend final : public SourceBackend
{
public:
    std::unique_ptr<WaveInStream> openSource(const QString &sourceName, const WAVEFORMATEX &format, WaveInSink &sink,
                                             MMRESULT &result, QString &reason) override
    {
        auto stream = std::make_unique<Pulse::PulseStream>(sink, format);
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
