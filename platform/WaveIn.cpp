#include "platform/WaveIn.h"

#include "capture/CaptureProcess.h"
#include "platform/CaptureTimeline.h"
#include "platform/MessageWindow.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Platform {

// The open device: the buffer queue that the backend fills and the GUI thread
// feeds, the backlog of what found no free buffer, and the gaps. The backend's
// thread reaches it only through the WaveInSink methods.
class WaveInDevice final : public WaveInSink
{
public:
    WaveInDevice(uintptr_t session, MessageWindow *window, const WAVEFORMATEX &format)
        : m_session(session), m_window(window), m_blockAlign(std::max<uint32_t>(1, format.nBlockAlign)),
          m_backlogLimit(uint64_t(format.nAvgBytesPerSec) * kBacklogSeconds)
    {
    }

    uintptr_t session() const { return m_session; }

    // ---- WaveInSink: any thread ----------------------------------------
    void deliver(const void *data, size_t count) override
    {
        const char *bytes = static_cast<const char *>(data);
        std::lock_guard lock(m_mutex);
        uint64_t free = m_backlogLimit > m_shared.backlogDataBytes ? m_backlogLimit - m_shared.backlogDataBytes : 0;
        if (m_shared.backlog.empty())
            for (const WAVEHDR *h : m_shared.queue)
                free += h->dwBufferLength - h->dwBytesRecorded;
        const size_t fits = count > free ? size_t(free - free % m_blockAlign) : count;
        if (fits > 0) {
            endGapLocked();
            putLocked(bytes, fits);
        }
        if (fits < count) {
            // Kept as time: the recording stays as long as the exam.
            const size_t rest = count - fits;
            m_shared.dropped += rest;
            gapLocked(rest, GapCause::programFull());
            putLocked(nullptr, rest);
        }
    }

    void silence(size_t count, const QString &cause) override
    {
        count -= count % m_blockAlign;
        if (count == 0)
            return;
        std::lock_guard lock(m_mutex);
        gapLocked(count, cause);
        putLocked(nullptr, count);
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
        if (!m_shared.backlog.empty())
            return 0;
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
            drainBacklogLocked();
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
        const MMRESULT result = m_stream->start();
        if (result == MMSYSERR_NOERROR)
            m_started = true;
        return result;
    }

    MMRESULT stop()
    {
        const MMRESULT result = failed() || !m_started ? MMSYSERR_NOERROR : m_stream->stop();
        m_started = false;
        std::lock_guard lock(m_mutex);
        // With a backlog every queued buffer is full already; the backlog
        // goes into the next buffers queued, before anything new.
        if (m_shared.backlog.empty() && !m_shared.queue.empty() && m_shared.queue.front()->dwBytesRecorded > 0)
            completeHeadLocked();
        endGapLocked();
        return result;
    }

    MMRESULT reset()
    {
        const MMRESULT result = failed() ? MMSYSERR_NOERROR : m_stream->reset();
        m_started = false;
        std::lock_guard lock(m_mutex);
        while (!m_shared.queue.empty())
            completeHeadLocked();
        // What the backlog still held had no buffer left to go to.
        m_shared.dropped += m_shared.backlogDataBytes;
        m_shared.backlog.clear();
        m_shared.backlogBytes = 0;
        m_shared.backlogDataBytes = 0;
        endGapLocked();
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
    WaveInSource source() const { return m_stream ? m_stream->source() : WaveInSource{}; }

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

    uint64_t pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_shared.backlogBytes;
    }

    std::vector<WaveInGap> takeGaps()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_shared.endedGaps, {});
    }

private:
    // A minute is what a sound server queues at most; twice that covers a GUI
    // thread held up while the backend's thread goes on receiving.
    static constexpr uint64_t kBacklogSeconds = 120;

    // Posting while the mutex is held keeps the messages in the order the
    // buffers were completed, whichever thread completed them.
    void completeHeadLocked()
    {
        WAVEHDR *head = m_shared.queue.front();
        m_shared.queue.pop_front();
        head->dwFlags = (head->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        m_window->post(MM_WIM_DATA, m_session, reinterpret_cast<intptr_t>(head));
    }

    // Appends count bytes (silence for null data) to the recording: into the
    // queued buffers while they have room and nothing waits before them, the
    // rest into the backlog.
    void putLocked(const char *data, size_t count)
    {
        m_shared.position += count;
        if (m_shared.backlog.empty()) {
            const size_t used = fillQueuedLocked(data, count);
            if (data)
                data += used;
            count -= used;
        }
        if (count == 0)
            return;
        m_shared.backlogBytes += count;
        if (!data) {
            if (m_shared.backlog.empty() || !m_shared.backlog.back().data.empty())
                m_shared.backlog.emplace_back();
            m_shared.backlog.back().silence += count;
            return;
        }
        m_shared.backlogDataBytes += count;
        Segment &segment = m_shared.backlog.emplace_back();
        segment.data.assign(data, data + count);
    }

    // Fills queued buffers from data (zeros for null) and completes the full
    // ones; returns the bytes taken.
    size_t fillQueuedLocked(const char *data, size_t count)
    {
        size_t used = 0;
        while (used < count && !m_shared.queue.empty()) {
            WAVEHDR *head = m_shared.queue.front();
            const size_t take = std::min<size_t>(count - used, head->dwBufferLength - head->dwBytesRecorded);
            char *to = head->lpData + head->dwBytesRecorded;
            if (data)
                std::memcpy(to, data + used, take);
            else
                std::memset(to, 0, take);
            // The silence that fills a gap is no sound that arrived: meters
            // and the silence alarm must see the gap as nothing arriving.
            if (data && m_shared.tap)
                m_shared.tap(to, take);
            head->dwBytesRecorded += uint32_t(take);
            used += take;
            if (head->dwBytesRecorded == head->dwBufferLength)
                completeHeadLocked();
        }
        return used;
    }

    void drainBacklogLocked()
    {
        while (!m_shared.backlog.empty() && !m_shared.queue.empty()) {
            Segment &segment = m_shared.backlog.front();
            size_t used;
            if (segment.data.empty()) {
                used = fillQueuedLocked(nullptr, size_t(segment.silence));
                segment.silence -= used;
            } else {
                used = fillQueuedLocked(segment.data.data() + segment.offset, segment.data.size() - segment.offset);
                segment.offset += used;
                m_shared.backlogDataBytes -= used;
            }
            m_shared.backlogBytes -= used;
            if (segment.data.empty() ? segment.silence == 0 : segment.offset == segment.data.size())
                m_shared.backlog.pop_front();
        }
    }

    void gapLocked(size_t count, const QString &cause)
    {
        Gap &open = m_shared.openGap;
        if (open.open && open.gap.cause == cause && open.gap.startByte + open.gap.bytes == m_shared.position) {
            open.gap.bytes += count;
            return;
        }
        endGapLocked();
        open.open = true;
        open.gap = WaveInGap{m_shared.position, count, cause};
    }

    void endGapLocked()
    {
        Gap &open = m_shared.openGap;
        if (!open.open)
            return;
        open.open = false;
        m_shared.endedGaps.push_back(open.gap);
        m_window->post(MM_WIM_GAP, m_session, 0);
    }

    const uintptr_t m_session;
    MessageWindow *const m_window;
    const uint32_t m_blockAlign;
    const uint64_t m_backlogLimit;
    std::unique_ptr<WaveInStream> m_stream;
    bool m_started = false; // GUI thread only

    // A stretch of the backlog: bytes, or a length of silence.
    struct Segment
    {
        std::vector<char> data;
        size_t offset = 0;
        uint64_t silence = 0;
    };
    struct Gap
    {
        bool open = false;
        WaveInGap gap;
    };
    struct Shared
    {
        std::deque<WAVEHDR *> queue;
        std::deque<Segment> backlog;
        uint64_t backlogBytes = 0;
        uint64_t backlogDataBytes = 0;
        uint64_t position = 0; // bytes put into the recording
        uint64_t dropped = 0;
        Gap openGap;
        std::vector<WaveInGap> endedGaps;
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

namespace {

MMRESULT openDevice(HWAVEIN *phwi, unsigned deviceId, const QString &sourceName, const WAVEFORMATEX *format,
                    MessageWindow *callbackWindow, uint32_t flags)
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
    auto dev = std::make_unique<WaveInDevice>(++g_lastSession, callbackWindow, *format);
    MMRESULT result = MMSYSERR_NOERROR;
    QString reason;
    WaveInBackend &backend = g_backend ? *g_backend : captureProcessBackend();
    std::unique_ptr<WaveInStream> stream = sourceName.isEmpty()
                                               ? backend.open(id, *format, *dev, result, reason)
                                               : backend.openSource(sourceName, *format, *dev, result, reason);
    if (!stream)
        return refuseOpen(result == MMSYSERR_NOERROR ? MMSYSERR_ERROR : result, reason);
    dev->setStream(std::move(stream));
    liveDevices().insert(dev.get());
    *phwi = dev.release();
    return MMSYSERR_NOERROR;
}

} // namespace

MMRESULT waveInOpen(HWAVEIN *phwi, unsigned deviceId, const WAVEFORMATEX *format, MessageWindow *callbackWindow,
                    uintptr_t /*instance*/, uint32_t flags)
{
    return openDevice(phwi, deviceId, QString(), format, callbackWindow, flags);
}

MMRESULT waveInOpenSource(HWAVEIN *phwi, const QString &sourceName, const WAVEFORMATEX *format,
                          MessageWindow *callbackWindow, uintptr_t /*instance*/, uint32_t flags)
{
    return openDevice(phwi, 0, sourceName, format, callbackWindow, flags);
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

uint64_t waveInPendingBytes(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->pending() : 0;
}

std::vector<WaveInGap> waveInTakeGaps(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->takeGaps() : std::vector<WaveInGap>{};
}

WaveInSource waveInSource(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->source() : WaveInSource{};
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
