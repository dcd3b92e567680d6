#pragma once

// The capture process's side of the socket: everything it says to the
// recorder, in order. The thread that has something to say sends it itself as
// long as the socket takes it at once; what the socket does not take (the
// recorder is held and its socket buffer is full) waits here, bounded, and
// the thread running sendAll() sends it when the recorder reads again, so the
// server is read on meanwhile. The sound of one read from the server goes as
// one message.

#include "capture/CaptureWire.h"
#include "platform/WaveIn.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace Platform {

class CaptureOutbox final : public WaveInSink
{
public:
    // Sound beyond keptSeconds waiting here becomes silence (a gap). peerGone
    // runs when the recorder's end is closed; the process has no one left to
    // record for then.
    CaptureOutbox(int socket, uint64_t keptSeconds, std::function<void()> peerGone);

    void setFormat(const WAVEFORMATEX &format);

    void deliver(const void *data, size_t count) override;
    // The end of one read from the server: what it brought goes as one
    // message. (Holding a piece back to join the next would make sound that
    // came before a loss of the server arrive as late as the loss's report,
    // as if it were new.)
    void flush(int64_t capturedNs) override;
    void silence(size_t count, const QString &cause) override;
    void fail(const QString &reason) override;

    void reply(MMRESULT result, const QString &reason);
    void source(const WaveInSource &source);

    // The sending thread's loop: sends what the socket did not take at once,
    // blocking. Returns when the outbox is closed and empty.
    void sendAll();
    void close();

private:
    struct Message
    {
        CaptureWire::Type type{};
        QByteArray payload;
        qsizetype sent = 0;     // bytes of header and payload already sent
        uint64_t dataBytes = 0; // sound in it, for the bound
        uint64_t silence = 0;
        QString cause;
    };

    static QByteArray encoded(const Message &m);
    bool sendRest(const Message &message);
    void say(CaptureWire::Type type, const QByteArray &payload);
    void batchLocked();
    void silenceLocked(size_t count, const QString &cause);
    void sendLocked();
    void peerGoneLocked();

    const int m_socket;
    const uint64_t m_keptSeconds;
    const std::function<void()> m_peerGone;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Message> m_queue;
    QByteArray m_batch;       // sound not yet in a message
    int64_t m_batchCapturedNs = 0; // when its last sound was captured; 0: just now
    uint64_t m_dataBytes = 0; // sound in the queue
    uint64_t m_limit = 0;
    bool m_waiting = false; // the socket is full: the sending thread sends
    bool m_sending = false; // the sending thread holds a message
    bool m_closed = false;
};

} // namespace Platform
