#include "platform/WaveIn.h"

#include "platform/MessageWindow.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace Platform {

// The open device: the buffer queue that the backend fills and the GUI thread
// feeds. The backend's thread reaches it only through the WaveInSink methods.
class WaveInDevice final : public WaveInSink
{
public:
    WaveInDevice(uintptr_t session, MessageWindow *window) : m_session(session), m_window(window) {}

    uintptr_t session() const { return m_session; }

    // ---- WaveInSink: any thread ----------------------------------------
    void deliver(const void *data, size_t count) override
    {
        const char *bytes = static_cast<const char *>(data);
        std::lock_guard lock(m_mutex);
        while (count > 0 && !m_shared.queue.empty()) {
            WAVEHDR *head = m_shared.queue.front();
            const size_t take = std::min<size_t>(count, head->dwBufferLength - head->dwBytesRecorded);
            std::memcpy(head->lpData + head->dwBytesRecorded, bytes, take);
            if (m_shared.tap)
                m_shared.tap(bytes, take);
            head->dwBytesRecorded += uint32_t(take);
            bytes += take;
            count -= take;
            if (head->dwBytesRecorded == head->dwBufferLength)
                completeHeadLocked();
        }
        m_shared.dropped += count;
    }

    void fail(const QString &reason) override
    {
        std::lock_guard lock(m_mutex);
        if (m_shared.failed)
            return;
        m_shared.failed = true;
        m_shared.failure = reason.isEmpty() ? QStringLiteral("The audio input stopped") : reason;
        m_window->post(MM_WIM_CLOSE, m_session, 0);
    }

    size_t room() const override
    {
        std::lock_guard lock(m_mutex);
        size_t total = 0;
        for (const WAVEHDR *h : m_shared.queue)
            total += h->dwBufferLength - h->dwBytesRecorded;
        return total;
    }

    // ---- GUI thread ------------------------------------------------------
    MMRESULT prepare(WAVEHDR *header)
    {
        std::lock_guard lock(m_mutex);
        header->dwFlags |= WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }

    MMRESULT unprepare(WAVEHDR *header)
    {
        std::lock_guard lock(m_mutex);
        if (header->dwFlags & WHDR_INQUEUE)
            return WAVERR_STILLPLAYING;
        header->dwFlags &= ~WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }

    MMRESULT add(WAVEHDR *header)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!(header->dwFlags & WHDR_PREPARED))
                return WAVERR_UNPREPARED;
            if (header->dwFlags & WHDR_INQUEUE)
                return WAVERR_STILLPLAYING;
            if (!header->lpData || header->dwBufferLength == 0)
                return MMSYSERR_INVALPARAM;
            header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
            header->dwBytesRecorded = 0;
            m_shared.queue.push_back(header);
            if (m_shared.failed)
                return MMSYSERR_NOERROR;
        }
        m_stream->bufferQueued();
        return MMSYSERR_NOERROR;
    }

    MMRESULT start()
    {
        // A lost device cannot be resumed; the caller learns why from
        // waveInFailure.
        if (failed())
            return MMSYSERR_ERROR;
        return m_stream->start();
    }

    MMRESULT stop()
    {
        const MMRESULT result = failed() ? MMSYSERR_NOERROR : m_stream->stop();
        std::lock_guard lock(m_mutex);
        if (!m_shared.queue.empty() && m_shared.queue.front()->dwBytesRecorded > 0)
            completeHeadLocked();
        return result;
    }

    MMRESULT reset()
    {
        const MMRESULT result = failed() ? MMSYSERR_NOERROR : m_stream->reset();
        std::lock_guard lock(m_mutex);
        while (!m_shared.queue.empty())
            completeHeadLocked();
        return result;
    }

    void setTap(WaveInTap tap)
    {
        std::lock_guard lock(m_mutex);
        m_shared.tap = std::move(tap);
    }

    bool hasQueuedBuffers() const
    {
        std::lock_guard lock(m_mutex);
        return !m_shared.queue.empty();
    }

    // After this no backend thread touches the device any more.
    void closeStream() { m_stream.reset(); }

    void setStream(std::unique_ptr<WaveInStream> stream) { m_stream = std::move(stream); }

    bool failed() const
    {
        std::lock_guard lock(m_mutex);
        return m_shared.failed;
    }

    QString failure() const
    {
        std::lock_guard lock(m_mutex);
        return m_shared.failure;
    }

    uint64_t dropped() const
    {
        std::lock_guard lock(m_mutex);
        return m_shared.dropped;
    }

private:
    // Posting while the mutex is held keeps the messages in the order the
    // buffers were completed, whichever thread completed them.
    void completeHeadLocked()
    {
        WAVEHDR *head = m_shared.queue.front();
        m_shared.queue.pop_front();
        head->dwFlags = (head->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        m_window->post(MM_WIM_DATA, m_session, reinterpret_cast<intptr_t>(head));
    }

    const uintptr_t m_session;
    MessageWindow *const m_window;
    std::unique_ptr<WaveInStream> m_stream;

    struct Shared
    {
        std::deque<WAVEHDR *> queue;
        uint64_t dropped = 0;
        bool failed = false;
        QString failure;
        WaveInTap tap;
    };
    mutable std::mutex m_mutex;
    Shared m_shared;
};

namespace {

WaveInBackend *g_backend = nullptr;
std::atomic<uintptr_t> g_lastSession{0};

// Handles are raw pointers handed to callers; only those we gave out and not
// yet closed are accepted.
std::unordered_set<WaveInDevice *> &liveDevices()
{
    static std::unordered_set<WaveInDevice *> devices;
    return devices;
}

WaveInDevice *device(HWAVEIN hwi)
{
    return hwi && liveDevices().count(hwi) ? hwi : nullptr;
}

struct FailedOpen
{
    MMRESULT result = MMSYSERR_NOERROR;
    QString reason;
};
FailedOpen g_lastFailedOpen;

MMRESULT refuseOpen(MMRESULT result, const QString &reason)
{
    g_lastFailedOpen = {result, reason};
    return result;
}

QString formatProblem(const WAVEFORMATEX &f)
{
    if (f.wFormatTag != WAVE_FORMAT_PCM)
        return QStringLiteral("Format tag %1 is not PCM").arg(f.wFormatTag);
    if (f.nChannels != 1 && f.nChannels != 2)
        return QStringLiteral("%1 channels; 1 or 2 are supported").arg(f.nChannels);
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16)
        return QStringLiteral("%1 bits per sample; 8 or 16 are supported").arg(f.wBitsPerSample);
    if (f.nSamplesPerSec == 0)
        return QStringLiteral("Sample rate 0");
    const unsigned blockAlign = f.nChannels * f.wBitsPerSample / 8u;
    if (f.nBlockAlign != blockAlign)
        return QStringLiteral("Block alignment %1, expected %2").arg(f.nBlockAlign).arg(blockAlign);
    if (uint64_t(f.nAvgBytesPerSec) != uint64_t(f.nSamplesPerSec) * blockAlign)
        return QStringLiteral("Average bytes per second %1, expected %2")
            .arg(f.nAvgBytesPerSec)
            .arg(uint64_t(f.nSamplesPerSec) * blockAlign);
    return {};
}

bool headerUsable(const WAVEHDR *header, unsigned size)
{
    return header && size >= sizeof(WAVEHDR);
}

} // namespace

void setWaveInBackend(WaveInBackend *backend)
{
    g_backend = backend;
}

MMRESULT waveInOpen(HWAVEIN *phwi, unsigned deviceId, const WAVEFORMATEX *format, MessageWindow *callbackWindow,
                    uintptr_t /*instance*/, uint32_t flags)
{
    if (!phwi)
        return refuseOpen(MMSYSERR_INVALPARAM, QStringLiteral("No place for the handle"));
    *phwi = nullptr;
    if (!format)
        return refuseOpen(MMSYSERR_INVALPARAM, QStringLiteral("No format"));
    if (!(flags & CALLBACK_WINDOW) || !callbackWindow)
        return refuseOpen(MMSYSERR_INVALPARAM, QStringLiteral("Only window notification is supported"));
    if (const QString problem = formatProblem(*format); !problem.isEmpty())
        return refuseOpen(WAVERR_BADFORMAT, problem);

    const unsigned id = deviceId == WAVE_MAPPER ? 0 : deviceId;
    auto dev = std::make_unique<WaveInDevice>(++g_lastSession, callbackWindow);
    MMRESULT result = MMSYSERR_NOERROR;
    QString reason;
    WaveInBackend &backend = g_backend ? *g_backend : pulseAudioBackend();
    std::unique_ptr<WaveInStream> stream = backend.open(id, *format, *dev, result, reason);
    if (!stream)
        return refuseOpen(result == MMSYSERR_NOERROR ? MMSYSERR_ERROR : result, reason);
    dev->setStream(std::move(stream));
    liveDevices().insert(dev.get());
    *phwi = dev.release();
    return MMSYSERR_NOERROR;
}

// The three header calls check the handle and the header the same way.
template <typename Op> MMRESULT withHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size, Op op)
{
    WaveInDevice *dev = device(hwi);
    if (!dev)
        return MMSYSERR_INVALHANDLE;
    if (!headerUsable(header, size))
        return MMSYSERR_INVALPARAM;
    return op(*dev, header);
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size)
{
    return withHeader(hwi, header, size, [](WaveInDevice &dev, WAVEHDR *h) { return dev.prepare(h); });
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size)
{
    return withHeader(hwi, header, size, [](WaveInDevice &dev, WAVEHDR *h) { return dev.unprepare(h); });
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR *header, unsigned size)
{
    return withHeader(hwi, header, size, [](WaveInDevice &dev, WAVEHDR *h) { return dev.add(h); });
}

MMRESULT waveInStart(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->start() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveInStop(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->stop() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveInReset(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->reset() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveInClose(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    if (!dev)
        return MMSYSERR_INVALHANDLE;
    if (dev->hasQueuedBuffers())
        return WAVERR_STILLPLAYING;
    liveDevices().erase(dev);
    dev->closeStream();
    delete dev;
    return MMSYSERR_NOERROR;
}

uintptr_t waveInSession(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->session() : 0;
}

QString waveInFailure(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->failure() : QString();
}

uint64_t waveInDroppedBytes(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->dropped() : 0;
}

MMRESULT waveInSetTap(HWAVEIN hwi, WaveInTap tap)
{
    WaveInDevice *dev = device(hwi);
    if (!dev)
        return MMSYSERR_INVALHANDLE;
    dev->setTap(std::move(tap));
    return MMSYSERR_NOERROR;
}

QString waveInErrorText(MMRESULT result)
{
    QString text;
    switch (result) {
    case MMSYSERR_NOERROR:
        text = QStringLiteral("No error");
        break;
    case MMSYSERR_ERROR:
        text = QStringLiteral("Unspecified error");
        break;
    case MMSYSERR_BADDEVICEID:
        text = QStringLiteral("Bad device ID");
        break;
    case MMSYSERR_NOTENABLED:
        text = QStringLiteral("Driver failed to enable");
        break;
    case MMSYSERR_ALLOCATED:
        text = QStringLiteral("Device already allocated");
        break;
    case MMSYSERR_INVALHANDLE:
        text = QStringLiteral("Invalid device handle");
        break;
    case MMSYSERR_NODRIVER:
        text = QStringLiteral("No driver");
        break;
    case MMSYSERR_NOMEM:
        text = QStringLiteral("Out of memory");
        break;
    case MMSYSERR_INVALPARAM:
        text = QStringLiteral("Invalid parameter");
        break;
    case WAVERR_BADFORMAT:
        text = QStringLiteral("Unsupported wave format");
        break;
    case WAVERR_STILLPLAYING:
        text = QStringLiteral("Buffers are still queued");
        break;
    case WAVERR_UNPREPARED:
        text = QStringLiteral("Header not prepared");
        break;
    default:
        text = QStringLiteral("Unknown error %1").arg(result);
        break;
    }
    // The reason belongs to the open that failed with this very code; other
    // codes come from calls that have no reason of their own.
    if (result != MMSYSERR_NOERROR && result == g_lastFailedOpen.result && !g_lastFailedOpen.reason.isEmpty())
        text += QStringLiteral(": ") + g_lastFailedOpen.reason;
    return text;
}

} // namespace Platform
