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

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using namespace Platform::CaptureWire;

namespace {

constexpr int kSocket = 3;
constexpr uint64_t kKeptSeconds = 120;

// What goes to the recorder, in order, sent by a thread of its own so that
// the server is read on while the recorder does not take anything.
class Outbox final : public WaveInSink
{
public:
    void setLimit(uint64_t bytes)
    {
        std::lock_guard lock(m_mutex);
        m_limit = bytes;
    }

    void deliver(const void *data, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        if (m_dataBytes + count > m_limit) {
            // Two minutes wait already: the rest is kept as time, as the
            // recorder's own device does when it has no room.
            silenceLocked(count, GapCause::programFull());
            return;
        }
        m_dataBytes += count;
        push(Type::Data, QByteArray(static_cast<const char *>(data), qsizetype(count)));
    }

    void silence(size_t count, const QString &cause) override
    {
        std::lock_guard lock(m_mutex);
        silenceLocked(count, cause);
    }

    void fail(const QString &reason) override
    {
        std::lock_guard lock(m_mutex);
        push(Type::Fail, Writer().text(reason).bytes());
    }

    void reply(MMRESULT result, const QString &reason)
    {
        std::lock_guard lock(m_mutex);
        push(Type::Reply, Writer().u32(result).text(reason).bytes());
    }

    void source(const WaveInSource &source)
    {
        std::lock_guard lock(m_mutex);
        push(Type::Source,
             Writer().u32(source.monitor ? 1 : 0).text(source.name).text(source.description).bytes());
    }

    // The sending thread's loop; returns when the outbox is closed and empty,
    // or when the recorder is gone.
    void sendAll()
    {
        for (;;) {
            Message message;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_queue.empty() || m_closed; });
                if (m_queue.empty())
                    return;
                message = std::move(m_queue.front());
                m_queue.pop_front();
            }
            const bool sent = send(kSocket, message.type, message.payload);
            if (message.type == Type::Data) {
                std::lock_guard lock(m_mutex);
                m_dataBytes -= uint64_t(message.payload.size());
            }
            if (!sent)
                std::_Exit(0);
        }
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }

private:
    struct Message
    {
        Type type{};
        QByteArray payload;
        uint64_t silence = 0;
        QString cause;
    };

    void push(Type type, const QByteArray &payload)
    {
        m_queue.push_back({type, payload, 0, {}});
        m_ready.notify_all();
    }

    void silenceLocked(size_t count, const QString &cause)
    {
        // A gap that goes on grows the message still waiting, not the queue.
        if (!m_queue.empty() && m_queue.back().type == Type::Silence && m_queue.back().cause == cause) {
            Message &last = m_queue.back();
            last.silence += count;
            last.payload = Writer().u64(last.silence).text(cause).bytes();
            return;
        }
        Message message{Type::Silence, Writer().u64(count).text(cause).bytes(), count, cause};
        m_queue.push_back(std::move(message));
        m_ready.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Message> m_queue;
    uint64_t m_dataBytes = 0;
    uint64_t m_limit = 0;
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
                outbox.setLimit(uint64_t(format.nAvgBytesPerSec) * kKeptSeconds);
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
