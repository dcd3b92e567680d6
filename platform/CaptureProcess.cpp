// Wave input through a capture process of our own. The sound server keeps at
// most a few seconds' worth of sound for a client that does not read (4 MiB,
// 23.8 s of the exam's sound, on PulseAudio), so a program held for longer
// (stopped, swapped out) would lose the rest. The capture process reads the
// server all the time and keeps what the program has not taken yet in its own
// memory; it is small, so what holds the program seldom holds it too.
//
// The program's side: a WaveInStream that starts the process, forwards the
// calls to it and waits for each reply, and a thread that reads what the
// process sends and hands it to the device's sink, in order.

#include "platform/CaptureProcess.h"

#include "platform/CaptureWire.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace Platform {
namespace {

using namespace CaptureWire;
using namespace std::chrono_literals;

// The process connects (up to 5 s) and then waits for the stream (up to 5 s
// more) before it answers an open; a stop may wait 3 s for the server.
constexpr auto kOpenReply = 15s;
constexpr auto kReply = 10s;
constexpr auto kExit = 5s;

class ProcessStream final : public WaveInStream
{
public:
    explicit ProcessStream(WaveInSink &sink) : m_sink(sink) {}
    ~ProcessStream() override;

    bool open(const QString &helper, const WAVEFORMATEX &format, const QString &sourceName, MMRESULT &result,
              QString &reason);

    // The process could not be started, or ended before it answered.
    bool neverRan() const { return m_neverRan; }

    MMRESULT start() override { return command(Type::Start, kReply); }
    MMRESULT stop() override { return command(Type::Stop, kReply); }
    MMRESULT reset() override { return command(Type::Reset, kReply); }
    WaveInSource source() const override
    {
        std::lock_guard lock(m_mutex);
        return m_source;
    }

private:
    MMRESULT command(Type type, std::chrono::seconds timeout, const QByteArray &payload = {});
    void readLoop();
    void ended();
    void reap();

    WaveInSink &m_sink;
    int m_socket = -1;
    pid_t m_pid = -1;
    std::thread m_reader;

    mutable std::mutex m_mutex;
    std::condition_variable m_replied;
    uint64_t m_replies = 0; // replies received so far
    MMRESULT m_reply = MMSYSERR_NOERROR;
    QString m_replyReason;
    bool m_gone = false;    // the process ended or the socket broke
    bool m_closing = false; // we are ending it ourselves
    int m_exitStatus = 0;
    WaveInSource m_source;
    uint64_t m_commands = 0; // commands sent so far (GUI thread)
    bool m_neverRan = false;
};

QString exitText(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    if (WIFEXITED(status))
        return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
    return QStringLiteral("ended");
}

ProcessStream::~ProcessStream()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    // Closing our end tells the process to end; the reader sees its end.
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_WR);
    if (m_reader.joinable()) {
        std::unique_lock lock(m_mutex);
        if (!m_replied.wait_for(lock, kExit, [this] { return m_gone; }) && m_pid > 0)
            ::kill(m_pid, SIGKILL);
        lock.unlock();
        ::shutdown(m_socket, SHUT_RDWR);
        m_reader.join();
    }
    if (m_socket >= 0)
        ::close(m_socket);
    reap();
}

void ProcessStream::reap()
{
    if (m_pid <= 0)
        return;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    std::lock_guard lock(m_mutex);
    m_exitStatus = status;
}

bool ProcessStream::open(const QString &helper, const WAVEFORMATEX &format, const QString &sourceName,
                         MMRESULT &result, QString &reason)
{
    auto refuse = [&](MMRESULT r, const QString &why) {
        result = r;
        reason = why;
        return false;
    };
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
        return refuse(MMSYSERR_NOMEM, QStringLiteral("Cannot start the capture process: %1").arg(qt_error_string(errno)));
    m_socket = ends[0];

    // The process gets its end as descriptor 3 and nothing else of ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const QByteArray path = QFile::encodeName(helper);
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    char *argv[] = {const_cast<char *>(path.constData()), const_cast<char *>(parent.constData()), nullptr};
    const int spawned = ::posix_spawn(&m_pid, path.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        m_pid = -1;
        m_neverRan = true;
        return refuse(MMSYSERR_NODRIVER,
                      QStringLiteral("Cannot start the capture process %1: %2").arg(helper, qt_error_string(spawned)));
    }
    m_reader = std::thread([this] { readLoop(); });

    Writer open;
    open.u32(format.wFormatTag)
        .u32(format.nChannels)
        .u32(format.nSamplesPerSec)
        .u32(format.nAvgBytesPerSec)
        .u32(format.nBlockAlign)
        .u32(format.wBitsPerSample)
        .text(sourceName);
    const MMRESULT opened = command(Type::Open, std::chrono::duration_cast<std::chrono::seconds>(kOpenReply),
                                    open.bytes());
    if (opened != MMSYSERR_NOERROR) {
        std::lock_guard lock(m_mutex);
        m_neverRan = m_gone && m_replies == 0;
        return refuse(opened, m_replyReason);
    }
    return true;
}

MMRESULT ProcessStream::command(Type type, std::chrono::seconds timeout, const QByteArray &payload)
{
    const uint64_t awaited = ++m_commands;
    {
        std::lock_guard lock(m_mutex);
        m_replyReason.clear();
        if (m_gone) {
            m_replyReason = QStringLiteral("The capture process has ended (%1)").arg(exitText(m_exitStatus));
            return MMSYSERR_NODRIVER;
        }
    }
    if (!send(m_socket, type, payload)) {
        std::lock_guard lock(m_mutex);
        m_replyReason = QStringLiteral("The capture process has ended");
        return MMSYSERR_NODRIVER;
    }
    std::unique_lock lock(m_mutex);
    if (!m_replied.wait_for(lock, timeout, [&] { return m_replies >= awaited || m_gone; })) {
        m_replyReason = QStringLiteral("The capture process did not answer");
        return MMSYSERR_ERROR;
    }
    if (m_replies < awaited) {
        m_replyReason = QStringLiteral("The capture process has ended");
        return MMSYSERR_NODRIVER;
    }
    return m_reply;
}

// The reader thread. Sound goes to the sink in the order the process sent it,
// so everything delivered before a reply is in the device when the reply's
// caller goes on.
void ProcessStream::readLoop()
{
    Type type{};
    QByteArray payload;
    while (receive(m_socket, type, payload)) {
        switch (type) {
        case Type::Data:
            m_sink.deliver(payload.constData(), size_t(payload.size()));
            break;
        case Type::Silence: {
            Reader in(payload);
            const uint64_t bytes = in.u64();
            const QString cause = in.text();
            if (in.ok())
                m_sink.silence(size_t(bytes), cause);
            break;
        }
        case Type::Fail: {
            Reader in(payload);
            const QString why = in.text();
            m_sink.fail(why);
            break;
        }
        case Type::Source: {
            Reader in(payload);
            WaveInSource source;
            source.monitor = in.u32() != 0;
            source.name = in.text();
            source.description = in.text();
            if (in.ok()) {
                std::lock_guard lock(m_mutex);
                m_source = source;
            }
            break;
        }
        case Type::Reply: {
            Reader in(payload);
            const MMRESULT result = in.u32();
            const QString why = in.text();
            std::lock_guard lock(m_mutex);
            m_reply = in.ok() ? result : MMSYSERR_ERROR;
            m_replyReason = why;
            ++m_replies;
            m_replied.notify_all();
            break;
        }
        default:
            break;
        }
    }
    ended();
}

void ProcessStream::ended()
{
    bool closing = false;
    {
        std::lock_guard lock(m_mutex);
        closing = m_closing;
    }
    // The socket ended because the process did: learn how, unless we are
    // ending it ourselves (the destructor reaps it then).
    if (!closing)
        reap();
    int status = 0;
    bool opened = false;
    {
        std::lock_guard lock(m_mutex);
        m_gone = true;
        status = m_exitStatus;
        opened = m_replies > 0;
        m_replied.notify_all();
    }
    // Before the open's answer the device is not ours yet: the open fails.
    if (!closing && opened)
        m_sink.fail(QStringLiteral("The capture process ended unexpectedly (%1)").arg(exitText(status)));
}

class ProcessBackend final : public WaveInBackend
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
        return openSource(QString(), format, sink, result, reason);
    }

    std::unique_ptr<WaveInStream> openSource(const QString &sourceName, const WAVEFORMATEX &format, WaveInSink &sink,
                                             MMRESULT &result, QString &reason) override
    {
        const QString helper = captureHelperPath();
        if (helper.isEmpty())
            return pulseAudioBackend().openSource(sourceName, format, sink, result, reason);
        auto stream = std::make_unique<ProcessStream>(sink);
        if (stream->open(helper, format, sourceName, result, reason))
            return stream;
        if (!stream->neverRan())
            return nullptr;
        // A capture program that cannot run must not cost the exam: the
        // sound is read here instead, with less protection.
        std::fprintf(stderr, "%s: %s; sound is captured inside the program\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(reason));
        stream.reset();
        return pulseAudioBackend().openSource(sourceName, format, sink, result, reason);
    }
};

bool executable(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

QString captureHelperPath()
{
    static const QString found = [] {
        const QString name = QStringLiteral(OER_CAPTURE_HELPER_NAME);
        const QString dir = QCoreApplication::applicationDirPath();
        // Installed: <prefix>/bin/program and <prefix>/libexec/<package>/helper.
        // Built: beside the program, or in the build tree for the tests.
        const QString candidates[] = {
            dir + QStringLiteral("/../libexec/" OER_PACKAGE_NAME "/") + name,
            dir + QLatin1Char('/') + name,
            QStringLiteral(OER_CAPTURE_HELPER_BUILT),
        };
        for (const QString &path : candidates)
            if (!dir.isEmpty() && executable(path))
                return QFileInfo(path).canonicalFilePath();
        std::fprintf(stderr, "%s: no capture process (%s) found; sound is captured inside the program, "
                             "which cannot keep sound while the program is held for long\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(name));
        return QString();
    }();
    return found;
}

WaveInBackend &captureProcessBackend()
{
    static ProcessBackend backend;
    return backend;
}

} // namespace Platform
