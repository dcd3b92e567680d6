// The capture process: started by the recorder with its end of a socket as
// descriptor 3 and the recorder's process id as its argument. It opens the
// PulseAudio backend as the recorder asks and reads the server all the time;
// what the recorder has not taken yet waits here, in memory, bounded by two
// minutes of sound, so a recorder held for a while (stopped, swapped out)
// finds everything when it runs again. It ends when the recorder closes the
// socket or dies.

#include "platform/CaptureTimeline.h"
#include "platform/CaptureWire.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using namespace Platform::CaptureWire;

namespace {

constexpr int kSocket = 3;
constexpr uint64_t kKeptSeconds = 120;

// What goes to the recorder, in order. The thread that has something to say
// sends it itself as long as the socket takes it at once; what the socket
// does not take (the recorder is held and its socket buffer is full) waits
// here, bounded, and a thread of its own sends it when the recorder reads
// again, so the server is read on meanwhile. The sound of one read from the
// server goes as one message.
class Outbox final : public WaveInSink
{
public:
    void setFormat(const WAVEFORMATEX &format)
    {
        std::lock_guard lock(m_mutex);
        m_limit = uint64_t(format.nAvgBytesPerSec) * kKeptSeconds;
    }

    void deliver(const void *data, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        if (m_dataBytes + uint64_t(m_batch.size()) + count > m_limit) {
            // Two minutes wait already: the rest is kept as time, as the
            // recorder's own device does when it has no room.
            batchLocked();
            silenceLocked(count, GapCause::programFull());
            return;
        }
        m_batch.append(static_cast<const char *>(data), qsizetype(count));
    }

    // The end of one read from the server: what it brought goes as one
    // message. (Holding a piece back to join the next would make sound that
    // came before a loss of the server arrive as late as the loss's report,
    // as if it were new.)
    void flush() override
    {
        std::lock_guard lock(m_mutex);
        batchLocked();
        sendLocked();
    }

    void silence(size_t count, const QString &cause) override
    {
        std::lock_guard lock(m_mutex);
        batchLocked();
        silenceLocked(count, cause);
        sendLocked();
    }

    void fail(const QString &reason) override { say(Type::Fail, Writer().text(reason).bytes()); }

    void reply(MMRESULT result, const QString &reason) { say(Type::Reply, Writer().u32(result).text(reason).bytes()); }

    void source(const WaveInSource &source)
    {
        say(Type::Source, Writer().u32(source.monitor ? 1 : 0).text(source.name).text(source.description).bytes());
    }

    // The sending thread's loop: sends what the socket did not take at once,
    // blocking. Returns when the outbox is closed and empty.
    void sendAll()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return (m_waiting && !m_queue.empty()) || m_closed; });
            if (m_queue.empty()) {
                if (m_closed)
                    return;
                m_waiting = false;
                continue;
            }
            // Taken out of the queue, so nothing is added to it meanwhile;
            // m_sending keeps the other threads from sending past it.
            Message message = std::move(m_queue.front());
            m_queue.pop_front();
            m_sending = true;
            lock.unlock();
            const bool sent = sendRest(message);
            lock.lock();
            m_sending = false;
            m_dataBytes -= message.dataBytes;
            if (!sent)
                std::_Exit(0); // the recorder is gone
            if (m_queue.empty())
                m_waiting = false;
        }
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        batchLocked();
        m_closed = true;
        m_waiting = true;
        m_ready.notify_all();
    }

private:
    struct Message
    {
        Type type{};
        QByteArray payload;
        qsizetype sent = 0;    // bytes of header and payload already sent
        uint64_t dataBytes = 0; // sound in it, for the bound
        uint64_t silence = 0;
        QString cause;
    };

    static QByteArray encoded(const Message &m)
    {
        QByteArray bytes = Writer().u32(uint32_t(m.type)).u32(uint32_t(m.payload.size())).bytes();
        bytes.append(m.payload);
        return bytes;
    }

    static bool sendRest(const Message &message)
    {
        const QByteArray bytes = encoded(message);
        qsizetype at = message.sent;
        while (at < bytes.size()) {
            const ssize_t n = ::send(kSocket, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += n;
        }
        return true;
    }

    void say(Type type, const QByteArray &payload)
    {
        std::lock_guard lock(m_mutex);
        batchLocked();
        m_queue.push_back({type, payload, 0, 0, 0, {}});
        sendLocked();
    }

    // The sound gathered since the last message becomes one. While messages
    // wait, it joins the last waiting one, up to a mebibyte.
    void batchLocked()
    {
        if (m_batch.isEmpty())
            return;
        const uint64_t bytes = uint64_t(m_batch.size());
        m_dataBytes += bytes;
        if (!m_queue.empty() && m_queue.back().type == Type::Data && m_queue.back().sent == 0 &&
            m_queue.back().payload.size() + m_batch.size() <= (1 << 20)) {
            m_queue.back().payload.append(m_batch);
            m_queue.back().dataBytes += bytes;
        } else {
            m_queue.push_back({Type::Data, m_batch, 0, bytes, 0, {}});
        }
        m_batch.clear();
    }

    void silenceLocked(size_t count, const QString &cause)
    {
        // A gap that goes on grows the message still waiting, not the queue.
        if (!m_queue.empty() && m_queue.back().type == Type::Silence && m_queue.back().sent == 0 &&
            m_queue.back().cause == cause) {
            Message &last = m_queue.back();
            last.silence += count;
            last.payload = Writer().u64(last.silence).text(cause).bytes();
            return;
        }
        m_queue.push_back({Type::Silence, Writer().u64(count).text(cause).bytes(), 0, 0, count, cause});
    }

    // Sends what the socket takes without waiting; the rest is left to the
    // sending thread.
    void sendLocked()
    {
        if (m_sending || m_waiting)
            return;
        while (!m_queue.empty()) {
            Message &front = m_queue.front();
            const QByteArray bytes = encoded(front);
            const ssize_t n = ::send(kSocket, bytes.constData() + front.sent, size_t(bytes.size() - front.sent),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0)
                std::_Exit(0); // the recorder is gone
            front.sent += n;
            if (front.sent < bytes.size())
                break;
            m_dataBytes -= front.dataBytes;
            m_queue.pop_front();
        }
        if (!m_queue.empty()) {
            m_waiting = true;
            m_ready.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Message> m_queue;
    QByteArray m_batch;       // sound not yet in a message
    uint64_t m_dataBytes = 0; // sound in the queue
    uint64_t m_limit = 0;
    bool m_waiting = false; // the socket is full: the sending thread sends
    bool m_sending = false; // the sending thread holds a message
    bool m_closed = false;
};

bool readFormat(const QByteArray &payload, WAVEFORMATEX &format, QString &sourceName)
{
    Reader in(payload);
    format.wFormatTag = uint16_t(in.u32());
    format.nChannels = uint16_t(in.u32());
    format.nSamplesPerSec = in.u32();
    format.nAvgBytesPerSec = in.u32();
    format.nBlockAlign = uint16_t(in.u32());
    format.wBitsPerSample = uint16_t(in.u32());
    sourceName = in.text();
    return in.ok();
}

} // namespace

int main(int argc, char **argv)
{
    // Ends with the recorder, however the recorder ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Told apart from the recorder in ps and top (the names share their first
    // 15 characters).
    ::prctl(PR_SET_NAME, "oer-capture");
    if (argc != 2 || std::atoll(argv[1]) != qint64(::getppid()))
        return 2;
    // The recorder ends us by closing the socket, after it has taken the last
    // sound; a signal meant for the whole session must not cut that short.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    QCoreApplication::setApplicationName(QStringLiteral("oral-exam-recorder"));

    Outbox outbox;
    std::thread sender([&outbox] { outbox.sendAll(); });
    std::unique_ptr<WaveInStream> stream;

    Type type{};
    QByteArray payload;
    while (receive(kSocket, type, payload)) {
        switch (type) {
        case Type::Open: {
            WAVEFORMATEX format;
            QString sourceName;
            MMRESULT result = MMSYSERR_INVALPARAM;
            QString reason = QStringLiteral("Malformed request");
            if (stream) {
                result = MMSYSERR_ALLOCATED;
                reason = QStringLiteral("Already open");
            } else if (readFormat(payload, format, sourceName)) {
                outbox.setFormat(format);
                result = MMSYSERR_NOERROR;
                reason.clear();
                stream = pulseAudioBackend().openSource(sourceName, format, outbox, result, reason);
                if (stream)
                    outbox.source(stream->source());
            }
            outbox.reply(result, reason);
            break;
        }
        case Type::Start:
            outbox.reply(stream ? stream->start() : MMSYSERR_INVALHANDLE, QString());
            break;
        case Type::Stop:
            outbox.reply(stream ? stream->stop() : MMSYSERR_INVALHANDLE, QString());
            break;
        case Type::Reset:
            outbox.reply(stream ? stream->reset() : MMSYSERR_INVALHANDLE, QString());
            break;
        default:
            outbox.reply(MMSYSERR_NOTENABLED, QStringLiteral("Unknown request"));
            break;
        }
    }
    // The recorder closed its end: the stream calls the outbox no more once
    // it is gone, and what is left goes out before we end.
    stream.reset();
    outbox.close();
    sender.join();
    return 0;
}
