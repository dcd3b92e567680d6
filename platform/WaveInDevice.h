#pragma once

// The device behind a wave-input handle; only platform/WaveIn.cpp uses it.

#include "platform/CaptureTimeline.h"
#include "platform/MessageWindow.h"
#include "platform/WaveIn.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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

} // namespace Platform
