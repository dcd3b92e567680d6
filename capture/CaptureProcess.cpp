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

#include "capture/CaptureProcess.h"

#include "capture/CaptureHelper.h"
#include "capture/CaptureWire.h"
#include "platform/CaptureTimeline.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace Platform {
namespace {

using namespace CaptureHelper;
using namespace CaptureWire;
using namespace std::chrono_literals;

// The process connects (up to 5 s) and then waits for the stream (up to 5 s
// more) before it answers an open; a stop may wait 3 s for the server.
constexpr auto kOpenReply = 15s;
constexpr auto kReply = 10s;
// A process that died is started again this often until it runs.
constexpr auto kRestart = 1s;

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One capture process: the program's stream over it. Should the process die,
// the reader thread starts a new one on the same source (by the name the
// first one resolved) once a second until it runs, and the time without it
// becomes a gap of silence at its place, as for a lost server.
class ProcessStream final : public WaveInStream
{
public:
    ProcessStream(WaveInSink &sink, const QString &helper, const WAVEFORMATEX &format)
        : m_sink(sink), m_helper(helper), m_format(format)
    {
    }
    ~ProcessStream() override;

    bool open(const QString &sourceName, MMRESULT &result, QString &reason);
    // The process could not be started, or ended before it answered.
    bool neverRan() const { return m_neverRan; }

    MMRESULT start() override { return command(Type::Start); }
    MMRESULT stop() override { return command(Type::Stop); }
    MMRESULT reset() override { return command(Type::Reset); }
    WaveInSource source() const override
    {
        std::lock_guard lock(m_mutex);
        return m_source;
    }

private:
    bool spawn(Child &child, QString &reason) const;
    QByteArray openRequest(const QString &sourceName) const;
    MMRESULT command(Type type);
    // Reader thread.
    void readLoop();
    void handle(Type type, const QByteArray &payload);
    bool readUntilReply(int socket, uint64_t awaited);
    bool restart();
    // With the lock: the running clock, the sound owed to it.
    void clockLocked(Type type);
    int64_t ranLocked() const;
    // The recording time when sound was captured at capturedNs (0: now).
    int64_t ranAtLocked(int64_t capturedNs) const;
    uint64_t bytesFor(int64_t ns) const;
    uint64_t owedLocked() const;
    void fillOwed();
    // Reader thread, before sound of a new process is handed on.
    void fillBefore(uint64_t bytes, int64_t capturedNs);
    void handedLocked(uint64_t bytes, int64_t capturedNs);

    WaveInSink &m_sink;
    const QString m_helper;
    const WAVEFORMATEX m_format;
    std::thread m_reader;
    bool m_neverRan = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Child m_child;
    uint64_t m_commands = 0; // sent to the processes so far
    uint64_t m_replies = 0;  // answered, or given up with a process that died
    MMRESULT m_reply = MMSYSERR_NOERROR;
    QString m_replyReason;
    bool m_opened = false;  // the first process answered its open
    bool m_dead = false;    // no process right now
    bool m_closing = false; // we are ending it ourselves
    WaveInSource m_source;
    // Recording time (start to stop) against the sound handed to the sink.
    bool m_running = false;
    int64_t m_startedNs = 0;
    int64_t m_ranNs = 0;
    uint64_t m_handed = 0;
    bool m_hung = false; // the last process was ended because it did not answer
    // Since the last process died: the recording time then, the silence put in.
    int64_t m_diedRanNs = 0;
    uint64_t m_filledSinceDeath = 0;
    // A new process runs and its first sound has not come: the time without
    // sound is filled when it comes, since until then nobody has it.
    bool m_fillPending = false;
    // The least the sound has lagged the clock on arrival (bytes, below zero
    // for a source ahead of it): the way from the source to us, which a
    // restart must not count as lost. Taken from the first process only:
    // after a restart the lag is what the fill made it, and a fill a little
    // too long (a new stream's first sound comes a little late) would lower
    // it for the next one, so that the errors would add up.
    int64_t m_leastLag = 0;
    bool m_lagSeen = false;
    bool m_restarted = false;
};

ProcessStream::~ProcessStream()
{
    std::unique_lock lock(m_mutex);
    m_closing = true;
    m_changed.notify_all();
    // Closing our end tells the process to end; the reader sees its end.
    if (m_child.socket >= 0)
        ::shutdown(m_child.socket, SHUT_WR);
    if (m_reader.joinable()) {
        // The reader ends with the process's end of the socket.
        m_changed.wait_for(lock, kExit, [this] { return m_dead; });
        if (m_child.socket >= 0)
            ::shutdown(m_child.socket, SHUT_RDWR);
        lock.unlock();
        m_reader.join();
        lock.lock();
    }
    if (m_child.socket >= 0)
        ::close(m_child.socket);
    endProcess(m_child.pid);
}

bool ProcessStream::spawn(Child &child, QString &reason) const
{
    return CaptureHelper::spawn(m_helper, child, reason);
}

QByteArray ProcessStream::openRequest(const QString &sourceName) const
{
    return Writer()
        .u32(m_format.wFormatTag)
        .u32(m_format.nChannels)
        .u32(m_format.nSamplesPerSec)
        .u32(m_format.nAvgBytesPerSec)
        .u32(m_format.nBlockAlign)
        .u32(m_format.wBitsPerSample)
        .text(sourceName)
        .bytes();
}

bool ProcessStream::open(const QString &sourceName, MMRESULT &result, QString &reason)
{
    Child child;
    if (!spawn(child, reason)) {
        m_neverRan = true;
        result = MMSYSERR_NODRIVER;
        return false;
    }
    std::unique_lock lock(m_mutex);
    m_child = child;
    const uint64_t awaited = ++m_commands;
    const bool sent = send(child.socket, Type::Open, openRequest(sourceName));
    lock.unlock();
    m_reader = std::thread([this] { readLoop(); });
    lock.lock();
    const bool answered =
        sent && m_changed.wait_for(lock, kOpenReply, [&] { return m_replies >= awaited || m_dead; }) && !m_dead;
    if (answered && m_reply == MMSYSERR_NOERROR) {
        m_opened = true;
        return true;
    }
    m_neverRan = m_dead;
    result = answered ? m_reply : m_dead ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    reason = answered ? m_replyReason
             : m_dead ? QStringLiteral("The capture process ended before it answered")
                      : QStringLiteral("The capture process did not answer");
    return false;
}

void ProcessStream::clockLocked(Type type)
{
    const int64_t now = monotonicNs();
    if (type == Type::Start && !m_running) {
        m_running = true;
        m_startedNs = now;
    } else if (type != Type::Start && m_running) {
        m_running = false;
        m_ranNs += now - m_startedNs;
    }
}

// The recording time so far (start to stop, pauses left out).
int64_t ProcessStream::ranLocked() const
{
    return m_ranNs + (m_running ? monotonicNs() - m_startedNs : 0);
}

int64_t ProcessStream::ranAtLocked(int64_t capturedNs) const
{
    const int64_t ran = ranLocked();
    if (capturedNs <= 0 || !m_running)
        return ran;
    // A sink's monitor hands on sound before it is played: its time may lie
    // ahead.
    return std::max(m_ranNs, ran - (monotonicNs() - capturedNs));
}

uint64_t ProcessStream::bytesFor(int64_t ns) const
{
    const uint32_t align = std::max<uint32_t>(1, m_format.nBlockAlign);
    return ns <= 0 ? 0 : uint64_t(double(ns) / 1e9 * m_format.nAvgBytesPerSec) / align * align;
}

// The silence owed for the time without a process: what the recording time
// asks for beyond the sound the sink has had, and never less than the
// recording time that ran with no process at all. A source can deliver ahead
// of the clock (a monitor gets what its sink mixed in advance), and sound the
// dead process handed on early must not hide the time nobody recorded.
uint64_t ProcessStream::owedLocked() const
{
    const int64_t ran = ranLocked();
    const uint64_t due = bytesFor(ran);
    const uint64_t byClock = due > m_handed ? due - m_handed : 0;
    const uint64_t unrecorded = bytesFor(ran - m_diedRanNs);
    const uint64_t byDeath = unrecorded > m_filledSinceDeath ? unrecorded - m_filledSinceDeath : 0;
    return std::max(byClock, byDeath);
}

// The time without a process becomes silence, up to now (a stop: the
// recording ends as long as its clock).
void ProcessStream::fillOwed()
{
    uint64_t owed = 0;
    QString cause;
    {
        std::lock_guard lock(m_mutex);
        owed = owedLocked();
        m_handed += owed;
        m_filledSinceDeath += owed;
        m_fillPending = false;
        cause = m_hung ? GapCause::captureHung() : GapCause::captureRestarted();
    }
    if (owed > 0)
        m_sink.silence(size_t(owed), cause);
}

// The first sound of a process that replaced a dead one: the gap before it
// runs from the last sound of the dead one to this sound's beginning on the
// recording's clock, beyond the way the sound always takes to the process.
// What the dead one held back (its queue, the server's buffer for it, a
// message half sent) and the new one's wait for its first sound all lie in
// it. The sound's place is taken from when the server captured it, not from
// when it reached the process or us: a new stream whose first sound the
// server holds a while, or a program slow to take its first message (a
// loaded machine), must not push it later.
void ProcessStream::fillBefore(uint64_t bytes, int64_t capturedNs)
{
    uint64_t owed = 0;
    QString cause;
    {
        std::lock_guard lock(m_mutex);
        if (!m_fillPending)
            return;
        m_fillPending = false;
        const int64_t ran = ranAtLocked(capturedNs);
        const int64_t behind = int64_t(bytesFor(ran)) - int64_t(m_handed + bytes) - (m_lagSeen ? m_leastLag : 0);
        const uint64_t unrecorded = bytesFor(ran - m_diedRanNs);
        const uint64_t byDeath = unrecorded > m_filledSinceDeath + bytes ? unrecorded - m_filledSinceDeath - bytes : 0;
        const uint32_t align = std::max<uint32_t>(1, m_format.nBlockAlign);
        owed = std::max(behind > 0 ? uint64_t(behind) / align * align : 0, byDeath);
        m_handed += owed;
        m_filledSinceDeath += owed;
        cause = m_hung ? GapCause::captureHung() : GapCause::captureRestarted();
    }
    if (owed > 0)
        m_sink.silence(size_t(owed), cause);
}

void ProcessStream::handedLocked(uint64_t bytes, int64_t capturedNs)
{
    m_handed += bytes;
    if (!m_running || m_restarted)
        return;
    const int64_t lag = int64_t(bytesFor(ranAtLocked(capturedNs))) - int64_t(m_handed);
    if (!m_lagSeen || lag < m_leastLag)
        m_leastLag = lag;
    m_lagSeen = true;
}

MMRESULT ProcessStream::command(Type type)
{
    std::unique_lock lock(m_mutex);
    // The recording time follows the calls, whatever becomes of the process.
    clockLocked(type);
    if (!m_dead) {
        const uint64_t awaited = ++m_commands;
        if (send(m_child.socket, type, QByteArray())) {
            if (m_changed.wait_for(lock, kReply, [&] { return m_replies >= awaited; })) {
                if (!m_dead) {
                    const MMRESULT reply = m_reply;
                    // Stopped before the new process's first sound came.
                    if (type == Type::Stop && m_fillPending) {
                        lock.unlock();
                        fillOwed();
                    }
                    return reply;
                }
            } else {
                // It does not answer (stopped, stuck): it is ended and
                // replaced as if it had died, and whatever it held is lost
                // with it, so the time since its last sound becomes a gap.
                m_hung = true;
                ::kill(m_child.pid, SIGKILL);
                if (!m_changed.wait_for(lock, kExit, [&] { return m_replies >= awaited; }))
                    return MMSYSERR_ERROR;
            }
        }
    }
    // No process (a new one is on its way, and starts as the calls left it):
    // a stop keeps the timeline by filling the time since the last one died.
    lock.unlock();
    if (type == Type::Stop)
        fillOwed();
    return MMSYSERR_NOERROR;
}

// The reader thread. Sound goes to the sink in the order the process sent it,
// so everything delivered before a reply is in the device when the reply's
// caller goes on.
void ProcessStream::readLoop()
{
    for (;;) {
        int socket = -1;
        {
            std::lock_guard lock(m_mutex);
            socket = m_child.socket;
        }
        Type type{};
        QByteArray payload;
        while (receive(socket, type, payload))
            handle(type, payload);

        std::unique_lock lock(m_mutex);
        const Child gone = std::exchange(m_child, Child{});
        m_dead = true;
        m_restarted = true;
        m_diedRanNs = ranLocked();
        m_filledSinceDeath = 0;
        // What was asked of it will not be answered now.
        m_replies = m_commands;
        m_changed.notify_all();
        if (m_closing || !m_opened) {
            m_child = gone; // the destructor (or the failed open) ends it
            return;
        }
        const bool hung = m_hung;
        lock.unlock();
        ::close(gone.socket);
        const int status = reap(gone.pid);
        std::fprintf(stderr, "%s: the capture process %s (%s); starting it again\n",
                     qPrintable(QCoreApplication::applicationName()),
                     hung ? "stopped answering and was ended" : "ended unexpectedly", qPrintable(exitText(status)));
        while (!restart()) {
            lock.lock();
            if (m_changed.wait_for(lock, kRestart, [this] { return m_closing; }))
                return;
            lock.unlock();
        }
    }
}

void ProcessStream::handle(Type type, const QByteArray &payload)
{
    switch (type) {
    case Type::Data: {
        Reader in(payload);
        const auto capturedNs = int64_t(in.u64());
        if (!in.ok())
            return;
        const auto bytes = uint64_t(payload.size() - kDataHeader);
        fillBefore(bytes, capturedNs);
        {
            std::lock_guard lock(m_mutex);
            handedLocked(bytes, capturedNs);
        }
        m_sink.deliver(payload.constData() + kDataHeader, size_t(bytes));
        return;
    }
    case Type::Silence: {
        Reader in(payload);
        const uint64_t bytes = in.u64();
        const QString cause = in.text();
        if (in.ok()) {
            fillBefore(bytes, 0);
            {
                std::lock_guard lock(m_mutex);
                handedLocked(bytes, 0);
            }
            m_sink.silence(size_t(bytes), cause);
        }
        return;
    }
    case Type::Fail: {
        Reader in(payload);
        m_sink.fail(in.text());
        return;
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
        return;
    }
    case Type::Reply: {
        Reader in(payload);
        const MMRESULT result = in.u32();
        const QString why = in.text();
        std::lock_guard lock(m_mutex);
        m_reply = in.ok() ? result : MMSYSERR_ERROR;
        m_replyReason = why;
        ++m_replies;
        m_changed.notify_all();
        return;
    }
    default:
        return;
    }
}

// Reads and hands on what a new process sends until it has answered.
bool ProcessStream::readUntilReply(int socket, uint64_t awaited)
{
    Type type{};
    QByteArray payload;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_replies >= awaited)
                return true;
        }
        if (!receive(socket, type, payload))
            return false;
        handle(type, payload);
    }
}

// A new process on the source the first one resolved, started if the
// recording runs; the time without one is filled. False when it could not be
// had (the next try comes a second later).
bool ProcessStream::restart()
{
    Child child;
    QString reason;
    if (!spawn(child, reason))
        return false;
    std::unique_lock lock(m_mutex);
    if (m_closing) {
        m_child = child; // for the destructor to end
        return true;
    }
    m_child = child;
    uint64_t awaited = ++m_commands;
    bool good = send(child.socket, Type::Open, openRequest(m_source.name));
    lock.unlock();
    good = good && readUntilReply(child.socket, awaited);
    lock.lock();
    good = good && m_reply == MMSYSERR_NOERROR && !m_closing;
    if (good) {
        // From here on the calls go to this process; it starts as they left
        // the recording. Stopped meanwhile, the stop has filled the time
        // without a process; running, its first sound fills it.
        m_dead = false;
        if (m_running) {
            m_fillPending = true;
            awaited = ++m_commands;
            good = send(child.socket, Type::Start, QByteArray());
            lock.unlock();
            good = good && readUntilReply(child.socket, awaited);
            lock.lock();
        }
    }
    if (!good) {
        if (m_closing)
            return true; // the destructor ends it
        m_dead = true;
        m_child = {};
        lock.unlock();
        ::shutdown(child.socket, SHUT_RDWR);
        ::close(child.socket);
        ::kill(child.pid, SIGKILL);
        reap(child.pid);
        return false;
    }
    m_hung = false;
    return true;
}

class ProcessBackend final : public SourceBackend
{
public:
    std::unique_ptr<WaveInStream> openSource(const QString &sourceName, const WAVEFORMATEX &format, WaveInSink &sink,
                                             MMRESULT &result, QString &reason) override
    {
        const QString helper = captureHelperPath();
        if (helper.isEmpty())
            return pulseAudioBackend().openSource(sourceName, format, sink, result, reason);
        auto stream = std::make_unique<ProcessStream>(sink, helper, format);
        if (stream->open(sourceName, result, reason))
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

} // namespace

WaveInBackend &captureProcessBackend()
{
    static ProcessBackend backend;
    return backend;
}

void installCaptureProcess()
{
    setDefaultWaveInBackend(&captureProcessBackend());
}

} // namespace Platform
