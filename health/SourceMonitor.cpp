/*
 * Watches a PulseAudio source through a light recording stream that carries only peak values, and
 * reports the loudest peak since the last look. start launches a threaded main loop and connects a
 * context; once that is ready, its callback asks for the source's details and opens the stream.
 * The callbacks run on the loop's thread and write into one mutex-guarded snapshot, which take
 * copies on the caller's side. stop silences the callbacks and ends the thread before anything is
 * freed.
 */
#include "health/SourceMonitor.h"

#include "platform/PulseHandles.h"

#include <QCoreApplication>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Health {

namespace {

// One peak per frame of the meter.
constexpr uint32_t kPeaksPerSecond = 25;

using namespace Platform::Pulse;

QString serverText(int error)
{
    return QString::fromUtf8(pa_strerror(error));
}

} // namespace

// Gives an empty string when the variable is unset, which watch() treats as the server's default
// source.
QString chosenSourceName()
{
    return qEnvironmentVariable("PULSE_SOURCE");
}

struct SourceMonitor::Impl
{
    // Declared so that destruction frees the stream, then the context, then
    // the loop.
    MainloopPtr loop;
    ContextPtr context;
    StreamPtr stream;
    // Set only once the thread has started, so end() neither locks nor stops a loop that never
    // ran.
    bool loopRunning = false;
    QByteArray sourceName;

    std::mutex mutex;
    Snapshot shared;

    // Keeps the first failure, since later ones are often just its consequences. It locks the
    // mutex itself, and std::mutex is not recursive, so callers must not hold it.
    void fail(const QString &what, int error)
    {
        std::lock_guard lock(mutex);
        if (shared.failure.isEmpty())
            shared.failure = what + QStringLiteral(": ") + serverText(error);
    }

    // Each step needs the one before it, so the first failure ends the setup. What was already
    // created stays until end() frees it.
    void begin()
    {
        loop.reset(pa_threaded_mainloop_new());
        if (!loop)
            return fail(QStringLiteral("Cannot create the monitor's audio thread"), PA_ERR_INTERNAL);
        QByteArray name = QCoreApplication::applicationName().toUtf8();
        context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()),
                                     (name.isEmpty() ? QByteArray("recorder") : name + " level meter").constData()));
        if (!context)
            return fail(QStringLiteral("Cannot create a sound server context"), PA_ERR_INTERNAL);
        // Set before the thread starts and the connection begins, so no state change can be
        // missed.
        pa_context_set_state_callback(context.get(), &Impl::contextStateChanged, this);
        if (pa_threaded_mainloop_start(loop.get()) < 0)
            return fail(QStringLiteral("Cannot start the monitor's audio thread"), PA_ERR_INTERNAL);
        loopRunning = true;
        // From here the loop's thread is live, and libpulse objects may be used from another
        // thread only with the loop locked.
        LoopLock lock(loop.get());
        // A null server name means the default one, and the flag keeps libpulse from launching a
        // server when none is running.
        if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            fail(QStringLiteral("Cannot reach the sound server"), pa_context_errno(context.get()));
    }

    void end()
    {
        if (loop && loopRunning) {
            {
                // The callbacks are removed before disconnecting, otherwise an ordinary stop would
                // be recorded as a lost connection. The inner scope ends before the loop is
                // stopped, because stopping waits for the thread, which could not finish while
                // this lock was held.
                LoopLock lock(loop.get());
                if (stream) {
                    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
                    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
                    pa_stream_disconnect(stream.get());
                }
                if (context) {
                    pa_context_set_state_callback(context.get(), nullptr, nullptr);
                    pa_context_disconnect(context.get());
                }
            }
            pa_threaded_mainloop_stop(loop.get());
            loopRunning = false;
        }
        stream.reset();
        context.reset();
        loop.reset();
    }

    // ---- on the loop's thread ---------------------------------------------
    static void contextStateChanged(pa_context *c, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->watch();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->fail(QStringLiteral("Connection to the sound server lost"), pa_context_errno(c));
            break;
        default:
            break;
        }
    }

    // Runs inside the context's callback, on the loop's thread, so it takes no loop lock of its
    // own.
    void watch()
    {
        // The lookup by name needs this special name for the default source, while the stream
        // connection further down takes null for it.
        const QByteArray lookup = sourceName.isEmpty() ? QByteArray("@DEFAULT_SOURCE@") : sourceName;
        // The answer arrives later in sourceInfo; giving up the reference to the operation does
        // not cancel it.
        OperationPtr op(
            pa_context_get_source_info_by_name(context.get(), lookup.constData(), &Impl::sourceInfo, this));

        pa_sample_spec peaks{};
        peaks.format = PA_SAMPLE_FLOAT32NE;
        peaks.channels = 1;
        // With peak detection each value is the peak of one 25th of a second, that is 40 ms of
        // sound.
        peaks.rate = kPeaksPerSecond;
        stream.reset(pa_stream_new(context.get(), "Level meter", &peaks, nullptr));
        if (!stream)
            return fail(QStringLiteral("Cannot watch the source"), pa_context_errno(context.get()));
        pa_stream_set_state_callback(stream.get(), &Impl::streamStateChanged, this);
        pa_stream_set_read_callback(stream.get(), &Impl::readable, this);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        // One float per fragment asks the server to send each peak as it comes instead of in
        // batches. The fields set to -1 are left to the server.
        attr.fragsize = sizeof(float);
        const auto flags = pa_stream_flags_t(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream.get(), sourceName.isEmpty() ? nullptr : sourceName.constData(), &attr,
                                     flags) < 0)
            fail(QStringLiteral("Cannot watch the source"), pa_context_errno(context.get()));
    }

    // Called once with the details and eol at 0, then again with null info and a positive eol to
    // end the list. A negative eol means the lookup failed.
    static void sourceInfo(pa_context *c, const pa_source_info *info, int eol, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        if (eol < 0) {
            self->fail(QStringLiteral("No such source"), pa_context_errno(c));
            return;
        }
        if (!info)
            return;
        std::lock_guard lock(self->mutex);
        self->shared.sourceKnown = true;
        self->shared.source.name = QString::fromUtf8(info->name);
        self->shared.source.description = QString::fromUtf8(info->description ? info->description : info->name);
        self->shared.source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }

    static void streamStateChanged(pa_stream *s, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED || pa_stream_get_state(s) == PA_STREAM_TERMINATED)
            self->fail(QStringLiteral("The level meter's stream stopped"), pa_context_errno(pa_stream_get_context(s)));
    }

    static void readable(pa_stream *s, size_t, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        float top = 0.0f;
        bool any = false;
        const void *data = nullptr;
        size_t bytes = 0;
        // Each successful peek that returns bytes must be followed by a drop, or the same fragment
        // would come back. Bytes with null data are a hole in the stream: it is dropped too, but
        // does not count as sound having arrived.
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            if (data) {
                const auto *peaks = static_cast<const float *>(data);
                for (size_t i = 0; i < bytes / sizeof(float); ++i)
                    top = std::max(top, std::fabs(peaks[i]));
                any = true;
            }
            pa_stream_drop(s);
        }
        if (!any)
            return;
        std::lock_guard lock(self->mutex);
        self->shared.arrived = true;
        // Fragments can arrive more often than take() is called, so the highest peak is held until
        // then.
        self->shared.peak = std::max(self->shared.peak, double(top));
    }
};

SourceMonitor::SourceMonitor() = default;

SourceMonitor::~SourceMonitor()
{
    stop();
}

void SourceMonitor::start()
{
    stop();
    m_impl = std::make_unique<Impl>();
    // Set before begin(), because watch() reads it on the loop's thread.
    m_impl->sourceName = chosenSourceName().toUtf8();
    m_impl->begin();
}

void SourceMonitor::stop()
{
    if (!m_impl)
        return;
    // The callbacks hold a plain pointer to Impl, so the thread has to end before Impl is
    // destroyed.
    m_impl->end();
    m_impl.reset();
}

// Stays true after a failed start or a lost connection, until stop() is called; the snapshot's
// failure text tells the difference.
bool SourceMonitor::running() const
{
    return m_impl != nullptr;
}

SourceMonitor::Snapshot SourceMonitor::take()
{
    if (!m_impl)
        return {};
    std::lock_guard lock(m_impl->mutex);
    Snapshot s = m_impl->shared;
    // Only the arrival mark and the peak start afresh. The source's details and the failure text
    // stay for later calls.
    m_impl->shared.arrived = false;
    m_impl->shared.peak = 0.0;
    return s;
}

} // namespace Health
