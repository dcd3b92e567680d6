// The PulseAudio backend of wave input: one context and one record stream per
// open device, driven by a pa_threaded_mainloop.
//
// Threads: open, start, stop, reset and the destructor run on the GUI thread
// and take the loop's lock; the callbacks run on the loop's thread with the
// lock held. Either may call the sink, which only takes the device's mutex
// for a moment, so the two locks never wait on each other.

#include "platform/WaveIn.h"

#include <QCoreApplication>
#include <pulse/pulseaudio.h>

#include <functional>

namespace Platform {
namespace {

// An unreachable server fails at once; one that accepts and then says nothing
// must not hold the GUI for long either.
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kOperationTimeout = 3 * PA_USEC_PER_SEC;
// Without an explicit fragment the server sends about two seconds at a time,
// so a stop would hand back up to two seconds late or lose them.
constexpr pa_usec_t kFragment = 50 * PA_USEC_PER_MSEC;

struct MainloopFree
{
    void operator()(pa_threaded_mainloop *m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref
{
    void operator()(pa_context *c) const { pa_context_unref(c); }
};
struct StreamUnref
{
    void operator()(pa_stream *s) const { pa_stream_unref(s); }
};
struct OperationUnref
{
    void operator()(pa_operation *o) const { pa_operation_unref(o); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

class LoopLock
{
public:
    explicit LoopLock(pa_threaded_mainloop *loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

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

class PulseStream final : public WaveInStream
{
public:
    explicit PulseStream(WaveInSink &sink) : m_sink(sink) {}
    ~PulseStream() override;

    bool open(const WAVEFORMATEX &format, MMRESULT &result, QString &reason);

    MMRESULT start() override;
    MMRESULT stop() override;
    MMRESULT reset() override;

private:
    // All below with the loop locked.
    bool waitUntil(const std::function<bool()> &done, pa_usec_t timeout);
    bool finish(pa_operation *op);
    bool cork(bool on);
    void readAvailable(bool deliver);
    bool streaming() const;
    void lost(const QString &what, int error);
    void detach();

    static void contextStateChanged(pa_context *context, void *userdata);
    static void streamStateChanged(pa_stream *stream, void *userdata);
    static void streamReadable(pa_stream *stream, size_t bytes, void *userdata);
    static void operationDone(pa_stream *stream, int success, void *userdata);

    WaveInSink &m_sink;
    // Declared first so that it is freed last.
    MainloopPtr m_loop;
    ContextPtr m_context;
    StreamPtr m_stream;
    bool m_loopRunning = false;
    // Set once open has succeeded: from then on a failing context or stream is
    // a lost device.
    bool m_open = false;
    bool m_lost = false;
    // Between a reset and the next start, bytes still on their way from the
    // server belong to the discarded recording.
    bool m_discard = false;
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
    m_stream.reset();
    m_context.reset();
}

void PulseStream::detach()
{
    m_open = false;
    if (m_stream) {
        pa_stream_set_state_callback(m_stream.get(), nullptr, nullptr);
        pa_stream_set_read_callback(m_stream.get(), nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream.get())))
            pa_stream_disconnect(m_stream.get());
    }
    if (m_context) {
        pa_context_set_state_callback(m_context.get(), nullptr, nullptr);
        pa_context_disconnect(m_context.get());
    }
}

bool PulseStream::open(const WAVEFORMATEX &format, MMRESULT &result, QString &reason)
{
    auto refuse = [&](MMRESULT r, const QString &why) {
        result = r;
        reason = why;
        return false;
    };

    pa_sample_spec sampleSpec{};
    sampleSpec.format = format.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
    sampleSpec.rate = format.nSamplesPerSec;
    sampleSpec.channels = uint8_t(format.nChannels);
    if (!pa_sample_spec_valid(&sampleSpec))
        return refuse(WAVERR_BADFORMAT, QStringLiteral("The sound server cannot record %1 Hz").arg(sampleSpec.rate));

    m_loop.reset(pa_threaded_mainloop_new());
    if (!m_loop)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot create the audio thread"));
    QByteArray name = QCoreApplication::applicationName().toUtf8();
    if (name.isEmpty())
        name = "recorder";
    m_context.reset(pa_context_new(pa_threaded_mainloop_get_api(m_loop.get()), name.constData()));
    if (!m_context)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot create a sound server context"));
    pa_context_set_state_callback(m_context.get(), &PulseStream::contextStateChanged, this);
    if (pa_threaded_mainloop_start(m_loop.get()) < 0)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot start the audio thread"));
    m_loopRunning = true;

    LoopLock lock(m_loop.get());
    // Never spawn a server behind the user's back: no server is an error the
    // user must see.
    if (pa_context_connect(m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return refuse(MMSYSERR_NODRIVER, errorText(pa_context_errno(m_context.get())));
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

    m_stream.reset(pa_stream_new(m_context.get(), "Recording", &sampleSpec, nullptr));
    if (!m_stream)
        return refuse(WAVERR_BADFORMAT, errorText(pa_context_errno(m_context.get())));
    pa_stream_set_state_callback(m_stream.get(), &PulseStream::streamStateChanged, this);
    pa_stream_set_read_callback(m_stream.get(), &PulseStream::streamReadable, this);

    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragment, &sampleSpec));
    // Corked until waveInStart. If our source disappears the stream must fail
    // rather than be moved to whatever input is left, which would record the
    // wrong microphone without anyone noticing.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // A null device is the server's default source, or PULSE_SOURCE.
    if (pa_stream_connect_record(m_stream.get(), nullptr, &attr, flags) < 0)
        return refuse(MMSYSERR_ERROR, errorText(pa_context_errno(m_context.get())));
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
    m_open = true;
    return true;
}

MMRESULT PulseStream::start()
{
    LoopLock lock(m_loop.get());
    if (!streaming())
        return MMSYSERR_ERROR;
    m_discard = false;
    return cork(false) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

// What the server holds back of a started fragment (under 50 ms) stays in this
// stream's queue at the server and comes first after the next start, so a
// pause loses nothing; only a close loses it.
MMRESULT PulseStream::stop()
{
    LoopLock lock(m_loop.get());
    if (!streaming())
        return MMSYSERR_NOERROR;
    const bool corked = cork(true);
    // The server's capture thread may have handed a last fragment to its
    // main thread just before the cork; one more round trip lets it reach us.
    if (corked)
        finish(pa_stream_update_timing_info(m_stream.get(), &PulseStream::operationDone, this));
    readAvailable(!m_discard);
    return corked ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

MMRESULT PulseStream::reset()
{
    LoopLock lock(m_loop.get());
    if (!streaming())
        return MMSYSERR_NOERROR;
    m_discard = true;
    const bool corked = cork(true);
    const bool flushed = finish(pa_stream_flush(m_stream.get(), &PulseStream::operationDone, this));
    readAvailable(false);
    return corked && flushed ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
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
    return finish(pa_stream_cork(m_stream.get(), on ? 1 : 0, &PulseStream::operationDone, this));
}

void PulseStream::readAvailable(bool deliver)
{
    for (;;) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(m_stream.get(), &data, &bytes) < 0 || bytes == 0)
            return;
        // A hole (no data, a length) is sound the server never had: skipping
        // it keeps what we do have contiguous.
        if (data && deliver)
            m_sink.deliver(data, bytes);
        pa_stream_drop(m_stream.get());
    }
}

bool PulseStream::streaming() const
{
    return m_open && !m_lost && m_stream && pa_stream_get_state(m_stream.get()) == PA_STREAM_READY;
}

void PulseStream::lost(const QString &what, int error)
{
    if (!m_open || m_lost)
        return;
    m_lost = true;
    m_sink.fail(what + QStringLiteral(": ") + errorText(error));
}

void PulseStream::contextStateChanged(pa_context *context, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
        self->lost(QStringLiteral("Connection to the sound server lost"), pa_context_errno(context));
    pa_threaded_mainloop_signal(self->m_loop.get(), 0);
}

void PulseStream::streamStateChanged(pa_stream *stream, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        self->lost(QStringLiteral("The recording stream stopped"), pa_context_errno(self->m_context.get()));
    pa_threaded_mainloop_signal(self->m_loop.get(), 0);
}

void PulseStream::streamReadable(pa_stream *, size_t, void *userdata)
{
    auto *self = static_cast<PulseStream *>(userdata);
    self->readAvailable(!self->m_discard);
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
        if (deviceId != 0) {
            result = MMSYSERR_BADDEVICEID;
            reason = QStringLiteral("Only the default input (device 0) is available");
            return nullptr;
        }
        auto stream = std::make_unique<PulseStream>(sink);
        if (!stream->open(format, result, reason))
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
