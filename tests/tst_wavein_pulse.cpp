// The PulseAudio backend against a real server (scripts/sound-server): the
// sound that arrives, its amount, stop, start, reset, servers that cannot be
// reached, a GUI thread held up, and inputs that are suspended or vanish and
// come back while recording.

#include "capture/CaptureProcess.h"
#include "fixtures/Audio.h"
#include "fixtures/SoundServer.h"
#include "platform/CaptureTimeline.h"
#include "platform/MessageWindow.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <numbers>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Platform;

namespace {

WAVEFORMATEX pcm(uint32_t rate, uint16_t channels, uint16_t bits)
{
    return pcmFormat(rate, channels, bits);
}

// How much less than the wall time between start and stop may arrive: the
// server renders the test tone some way ahead, so a freshly uncorked stream
// first gets sound from the next render (up to the player's latency), and at
// a stop up to one fragment (about 50 ms) is still in the server.
constexpr double kShortfallSeconds = 0.25;
// How much more: the tone is rendered at most one fragment ahead.
constexpr double kExcessSeconds = 0.06;

bool aboutAsLong(double captured, double elapsed)
{
    return captured > elapsed - kShortfallSeconds && captured < elapsed + kExcessSeconds;
}

// One open device with its window and buffers, closed on destruction.
class Recording
{
public:
    explicit Recording(const WAVEFORMATEX &format) : m_format(format) {}
    ~Recording()
    {
        if (m_hwi) {
            waveInReset(m_hwi);
            waveInClose(m_hwi);
        }
    }

    MMRESULT open() { return waveInOpen(&m_hwi, 0, &m_format, &m_window, 0, CALLBACK_WINDOW | WAVE_MAPPED); }
    HWAVEIN hwi() const { return m_hwi; }
    const WAVEFORMATEX &format() const { return m_format; }

    // Queues count buffers of `seconds` each; they stay valid until the end.
    bool queue(int count, double seconds)
    {
        const auto bytes = uint32_t(std::lround(seconds * m_format.nSamplesPerSec)) * m_format.nBlockAlign;
        for (int i = 0; i < count; ++i) {
            m_data.emplace_back(bytes);
            auto header = std::make_unique<WAVEHDR>();
            header->lpData = m_data.back().data();
            header->dwBufferLength = bytes;
            if (waveInPrepareHeader(m_hwi, header.get(), sizeof(WAVEHDR)) != MMSYSERR_NOERROR ||
                waveInAddBuffer(m_hwi, header.get(), sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
                return false;
            m_headers.push_back(std::move(header));
        }
        return true;
    }
    WAVEHDR *header(int i) const { return m_headers[size_t(i)].get(); }
    bool requeue(int i)
    {
        WAVEHDR *h = header(i);
        return waveInUnprepareHeader(m_hwi, h, sizeof(WAVEHDR)) == MMSYSERR_NOERROR &&
               waveInPrepareHeader(m_hwi, h, sizeof(WAVEHDR)) == MMSYSERR_NOERROR &&
               waveInAddBuffer(m_hwi, h, sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
    }
    void clearMessages() { m_messages.clear(); }
    // Every gap announced so far, and those that ended with the stop.
    std::vector<WaveInGap> gaps()
    {
        pump();
        std::vector<WaveInGap> all = std::exchange(m_gaps, {});
        for (WaveInGap &g : waveInTakeGaps(m_hwi))
            all.push_back(g);
        return all;
    }

    void pump() { QCoreApplication::sendPostedEvents(); }
    // Waits (running the event loop) until `count` data messages have come.
    bool waitForData(size_t count, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return dataMessages().size() >= count; }, timeoutMs);
    }
    bool waitForClose(int timeoutMs)
    {
        return QTest::qWaitFor([&] { return closeMessages() > 0; }, timeoutMs);
    }
    std::vector<const WAVEHDR *> dataMessages() const
    {
        std::vector<const WAVEHDR *> headers;
        for (const TMessage &m : m_messages)
            if (m.Msg == MM_WIM_DATA)
                headers.push_back(reinterpret_cast<const WAVEHDR *>(m.LParam));
        return headers;
    }
    int closeMessages() const
    {
        return int(std::count_if(m_messages.begin(), m_messages.end(),
                                 [](const TMessage &m) { return m.Msg == MM_WIM_CLOSE; }));
    }
    const std::vector<TMessage> &messages() const { return m_messages; }

    // Every completed buffer's bytes, in the order they were posted.
    QByteArray recorded() const
    {
        QByteArray all;
        for (const WAVEHDR *h : dataMessages())
            all.append(h->lpData, qsizetype(h->dwBytesRecorded));
        return all;
    }
    // The recorded sound as 16-bit samples, 8-bit ones widened.
    std::vector<int16_t> samples() const
    {
        const QByteArray bytes = recorded();
        if (m_format.wBitsPerSample == 16)
            return samplesOf(bytes);
        std::vector<int16_t> s(size_t(bytes.size()));
        for (qsizetype i = 0; i < bytes.size(); ++i)
            s[size_t(i)] = int16_t((int(uint8_t(bytes[i])) - 128) * 256);
        return s;
    }

private:
    WAVEFORMATEX m_format;
    HWAVEIN m_hwi = nullptr;
    std::vector<TMessage> m_messages;
    std::vector<WaveInGap> m_gaps;
    MessageWindow m_window{[this](TMessage &m) {
        m_messages.push_back(m);
        if (m.Msg == MM_WIM_GAP)
            for (WaveInGap &g : waveInTakeGaps(m_hwi))
                m_gaps.push_back(g);
    }};
    std::vector<std::vector<char>> m_data;
    std::vector<std::unique_ptr<WAVEHDR>> m_headers;
};

// The capture processes this process has started (any thread's children).
std::vector<pid_t> captureProcesses()
{
    std::vector<pid_t> found;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "oer-capture")
                found.push_back(pid_t(pid.trimmed().toLongLong()));
        }
    }
    return found;
}

double seconds(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// True once one capture process runs again, and not that one.
bool replacedWithin(pid_t old, int ms)
{
    return QTest::qWaitFor(
        [old] {
            const std::vector<pid_t> now = captureProcesses();
            return now.size() == 1 && now[0] != old;
        },
        ms);
}

void logGaps(const std::vector<WaveInGap> &gaps)
{
    for (const WaveInGap &g : gaps)
        qInfo("  gap at %.3f s, %.3f s: %s", g.startByte / 176400.0, g.bytes / 176400.0, qPrintable(g.cause));
}

// The recording is as long as its clock (within tolerance seconds) and holds
// exactly one gap, of the cause given. The caller returns on a failure here.
void verifyOneGap(const std::vector<WaveInGap> &gaps, double recorded, double clock, const QString &cause,
                  double tolerance = 0.5)
{
    logGaps(gaps);
    QVERIFY2(qAbs(recorded - clock) < tolerance, qPrintable(QString::number(recorded)));
    QCOMPARE(gaps.size(), size_t(1));
    QCOMPARE(gaps[0].cause, cause);
}

// A socket that accepts connections and never says a word: a hung server.
class SilentListener
{
public:
    explicit SilentListener(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = path.toLocal8Bit();
        qstrncpy(addr.sun_path, p.constData(), sizeof addr.sun_path);
        m_ok =
            m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// A null sink of its own on the shared server with a sine playing into it,
// so a test can remove, restore or suspend its monitor source without
// touching the source other tests record.
class TestSink
{
public:
    TestSink(const QString &name, double hz) : m_name(name), m_hz(hz) {}
    ~TestSink() { unload(); }
    const QString &name() const { return m_name; }

    bool load()
    {
        const QString server = SoundServer::address();
        if (SoundServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                QStringLiteral("sink_name=") + m_name},
                               server, &m_sinkModule) != 0)
            return false;
        return SoundServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-sine"),
                                   QStringLiteral("sink=") + m_name, QStringLiteral("frequency=%1").arg(m_hz)},
                                  server, &m_sineModule) == 0;
    }
    bool unload()
    {
        bool ok = true;
        // The sine first: left alone it would move to the shared sink and
        // sound in every other test's source.
        if (!m_sineModule.isEmpty())
            ok = SoundServer::pactl({QStringLiteral("unload-module"), m_sineModule}, SoundServer::address()) == 0;
        if (!m_sinkModule.isEmpty())
            ok = SoundServer::pactl({QStringLiteral("unload-module"), m_sinkModule}, SoundServer::address()) == 0 && ok;
        m_sinkModule.clear();
        m_sineModule.clear();
        return ok;
    }
    bool suspend(bool on)
    {
        return SoundServer::pactl(
                   {QStringLiteral("suspend-sink"), m_name, on ? QStringLiteral("1") : QStringLiteral("0")},
                   SoundServer::address()) == 0;
    }

private:
    QString m_name;
    double m_hz;
    QString m_sinkModule;
    QString m_sineModule;
};

// A pipe source of its own on the shared server, fed by a thread: a source
// that hands on whatever it is given at once, so sound can be put ahead of
// the clock. The feeder writes `aheadSeconds` of tone at once, then a tenth
// of a second every tenth of a second until it is stopped; paused, it
// writes nothing and the source sends nothing.
class PipeSource
{
public:
    explicit PipeSource(const QString &name) : m_name(name) {}
    ~PipeSource()
    {
        stopFeeding();
        if (!m_module.isEmpty())
            SoundServer::pactl({QStringLiteral("unload-module"), m_module}, SoundServer::address());
    }
    const QString &name() const { return m_name; }

    bool load()
    {
        m_fifo = m_dir.filePath(QStringLiteral("pipe"));
        return m_dir.isValid() &&
               SoundServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                                   QStringLiteral("source_name=") + m_name, QStringLiteral("file=") + m_fifo,
                                   QStringLiteral("format=s16le"), QStringLiteral("rate=44100"),
                                   QStringLiteral("channels=2")},
                                  SoundServer::address(), &m_module) == 0;
    }
    void feed(double aheadSeconds)
    {
        m_feeder = std::thread([this, aheadSeconds] {
            QFile fifo(m_fifo);
            if (!fifo.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                return;
            const QByteArray ahead = makeSine(SoundServer::toneHz(), aheadSeconds, 44100, 2, 16);
            const QByteArray tenth = makeSine(SoundServer::toneHz(), 0.1, 44100, 2, 16);
            fifo.write(ahead);
            auto next = std::chrono::steady_clock::now();
            while (!m_stop) {
                next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(next);
                if (!m_paused)
                    fifo.write(tenth);
            }
        });
    }
    void pause(bool on) { m_paused = on; }
    void stopFeeding()
    {
        m_stop = true;
        if (m_feeder.joinable())
            m_feeder.join();
    }

private:
    QString m_name;
    QTemporaryDir m_dir;
    QString m_fifo;
    QString m_module;
    std::thread m_feeder;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
};

} // namespace

class TestWaveInPulse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (SoundServer::address().isEmpty())
            QFAIL(SoundServer::missingServerMessage());
        // Through the capture process, as the program records.
        installCaptureProcess();
        QCOMPARE(SoundServer::pactl({QStringLiteral("info")}, SoundServer::address()), 0);
    }

    void captureCarriesTheTone_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bits");
        QTest::newRow("44100 16-bit stereo") << 44100 << 2 << 16;
        QTest::newRow("44100 16-bit mono") << 44100 << 1 << 16;
        QTest::newRow("44100 8-bit stereo") << 44100 << 2 << 8;
        QTest::newRow("44100 8-bit mono") << 44100 << 1 << 8;
        QTest::newRow("8000 8-bit mono") << 8000 << 1 << 8;
        QTest::newRow("48000 16-bit stereo") << 48000 << 2 << 16;
    }

    void captureCarriesTheTone()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, bits);
        Recording rec(pcm(uint32_t(rate), uint16_t(channels), uint16_t(bits)));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(3, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(2500);
        const double elapsed = seconds(clock);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        rec.pump();

        // Two full buffers and the third partly filled, handed back by the stop.
        const auto done = rec.dataMessages();
        QCOMPARE(done.size(), size_t(3));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(done[size_t(i)], rec.header(i));
        const double got = double(rec.recorded().size()) / rec.format().nAvgBytesPerSec;
        qInfo("captured %lld bytes = %.3f s in %.3f s", qlonglong(rec.recorded().size()), got, elapsed);
        QVERIFY2(aboutAsLong(got, elapsed), qPrintable(QStringLiteral("%1 s captured in %2 s").arg(got).arg(elapsed)));
        QCOMPARE(rec.recorded().size() % rec.format().nBlockAlign, 0);
        QCOMPARE(waveInDroppedBytes(rec.hwi()), uint64_t(0));

        const std::vector<int16_t> s = rec.samples();
        for (int c = 0; c < channels; ++c) {
            const double hz = dominantFrequency(s, channels, rate, c);
            QVERIFY2(std::abs(hz - SoundServer::toneHz()) <= 5.0,
                     qPrintable(QStringLiteral("channel %1: %2 Hz").arg(c).arg(hz)));
        }
        // Loud (the server plays at half scale) and without gaps: a lost or
        // repeated fragment would show as a jump the sine's slope cannot make.
        int peak = 0;
        for (int16_t v : s)
            peak = std::max(peak, std::abs(int(v)));
        QVERIFY2(peak > 8000, qPrintable(QStringLiteral("peak %1").arg(peak)));
        const double slope = peak * 2 * std::numbers::pi * SoundServer::toneHz() / rate;
        // The resampler starts from silence: its first few samples jump.
        const int step = largestStep(s, channels, 0, rate / 50);
        QVERIFY2(step < slope * 1.3 + (bits == 8 ? 512 : 64),
                 qPrintable(QStringLiteral("step %1, slope %2").arg(step).arg(slope)));
    }

    void stopReturnsThePartialBufferAndStartResumes()
    {
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(3, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1300);
        const double elapsed = seconds(clock);
        QElapsedTimer stopClock;
        stopClock.start();
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        const double stopCall = seconds(stopClock);
        QVERIFY(rec.waitForData(2, 1000));
        const double toPartial = seconds(stopClock);

        const WAVEHDR *partial = rec.header(1);
        QCOMPARE(rec.dataMessages()[1], partial);
        QCOMPARE(rec.header(0)->dwBytesRecorded, 176400u);
        const double partialSeconds = partial->dwBytesRecorded / 176400.0;
        qInfo("stop after %.3f s: partial buffer %u bytes = %.3f s; stop took %.1f ms, partial handled after %.1f ms",
              elapsed, partial->dwBytesRecorded, partialSeconds, stopCall * 1000, toPartial * 1000);
        QVERIFY2(aboutAsLong(partialSeconds, elapsed - 1.0),
                 qPrintable(QStringLiteral("%1 s in the partial buffer").arg(partialSeconds)));
        QCOMPARE(partial->dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        QCOMPARE(rec.header(2)->dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_INQUEUE);

        // Stopped: nothing more arrives, nothing is dropped.
        QTest::qWait(300);
        QCOMPARE(rec.header(2)->dwBytesRecorded, 0u);
        QCOMPARE(waveInDroppedBytes(rec.hwi()), uint64_t(0));

        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QVERIFY(rec.waitForData(3, 3000));
        QCOMPARE(rec.header(2)->dwBytesRecorded, 176400u);
        const std::vector<int16_t> resumed =
            samplesOf(QByteArray(rec.header(2)->lpData, qsizetype(rec.header(2)->dwBytesRecorded)));
        QVERIFY(std::abs(dominantFrequency(resumed, 2, 44100) - SoundServer::toneHz()) <= 5.0);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        QCOMPARE(waveInClose(rec.hwi()), MMSYSERR_NOERROR);
    }

    void resetReturnsEveryQueuedBuffer()
    {
        Recording rec(pcm(22050, 1, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(3, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QTest::qWait(500);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
        rec.pump();
        const auto done = rec.dataMessages();
        QCOMPARE(done.size(), size_t(3));
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(done[size_t(i)], rec.header(i));
            QCOMPARE(rec.header(i)->dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        }
        QVERIFY(rec.header(0)->dwBytesRecorded > 0);
        QVERIFY(rec.header(0)->dwBytesRecorded < 44100);
        QCOMPARE(rec.header(1)->dwBytesRecorded, 0u);
        QCOMPARE(rec.header(2)->dwBytesRecorded, 0u);

        // Nothing captured after the reset reaches anyone.
        QTest::qWait(300);
        QCOMPARE(rec.dataMessages().size(), size_t(3));
        QCOMPARE(waveInDroppedBytes(rec.hwi()), uint64_t(0));
        QCOMPARE(waveInClose(rec.hwi()), MMSYSERR_NOERROR);
    }

    void openAndCloseRepeatedlyWhileSoundFlows()
    {
        // Sound without buffers waits in the device; closing in the middle of
        // delivery must neither crash nor hang.
        uint64_t waited = 0;
        for (int round = 0; round < 15; ++round) {
            Recording rec(pcm(48000, 2, 16));
            QCOMPARE(rec.open(), MMSYSERR_NOERROR);
            QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
            QTest::qWait(round % 3 == 0 ? 150 : 20);
            waited += waveInPendingBytes(rec.hwi());
            QCOMPARE(waveInDroppedBytes(rec.hwi()), uint64_t(0));
            QCOMPARE(waveInClose(rec.hwi()), MMSYSERR_NOERROR);
        }
        QVERIFY(waited > 0);
    }

    void heldGuiThreadLosesNothing()
    {
        // Two one-second buffers and a GUI thread that looks away for four
        // seconds: the backend's thread goes on taking the sound, which
        // waits and fills the buffers as they come back.
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(2, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        QThread::msleep(4000);
        QVERIFY(waveInPendingBytes(rec.hwi()) > 176400);
        QByteArray all;
        for (int round = 0; round < 6; ++round) {
            rec.pump();
            for (const WAVEHDR *h : rec.dataMessages())
                all.append(h->lpData, qsizetype(h->dwBytesRecorded));
            rec.clearMessages();
            for (int i = 0; i < 2; ++i)
                if (rec.header(i)->dwFlags & WHDR_DONE)
                    QVERIFY(rec.requeue(i));
        }
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        const double elapsed = seconds(clock);
        rec.pump();
        for (const WAVEHDR *h : rec.dataMessages())
            all.append(h->lpData, qsizetype(h->dwBytesRecorded));
        const double got = double(all.size()) / 176400;
        qInfo("held 4 s with 2 s of buffers: %.3f s captured in %.3f s", got, elapsed);
        QVERIFY2(aboutAsLong(got, elapsed), qPrintable(QString::number(got)));
        QCOMPARE(waveInDroppedBytes(rec.hwi()), uint64_t(0));
        QVERIFY(waveInTakeGaps(rec.hwi()).empty());
        const std::vector<int16_t> s = samplesOf(all);
        const double slope = 16384 * 2 * std::numbers::pi * SoundServer::toneHz() / 44100;
        QVERIFY(largestStep(s, 2, 0, 44100 / 50) < slope * 1.3 + 64);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void soundComesThroughACaptureProcessThatEndsWithTheDevice()
    {
        std::vector<pid_t> capture;
        {
            Recording rec(pcm(44100, 2, 16));
            QCOMPARE(rec.open(), MMSYSERR_NOERROR);
            capture = captureProcesses();
            QCOMPARE(capture.size(), size_t(1));
            QVERIFY(rec.queue(2, 0.5));
            QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
            QVERIFY(rec.waitForData(1, 3000));
            QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        }
        // Closed: the process has ended and been waited for.
        QVERIFY(captureProcesses().empty());
        QVERIFY(::kill(capture[0], 0) != 0);
    }

    void killedCaptureProcessIsStartedAgain()
    {
        // Should the capture process die, a new one takes over on the same
        // source within about a second; the time between is a gap of
        // silence at its place, so the recording keeps its length.
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(10, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(rec.waitForData(1, 3000));
        const std::vector<pid_t> first = captureProcesses();
        QCOMPARE(first.size(), size_t(1));
        const double killedAt = seconds(clock);
        QCOMPARE(::kill(first[0], SIGKILL), 0);
        QVERIFY(replacedWithin(first[0], 5000));
        QTest::qWait(2500);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        const double elapsed = seconds(clock);
        rec.pump();

        QCOMPARE(rec.closeMessages(), 0);
        QCOMPARE(waveInFailure(rec.hwi()), QString());
        const QByteArray all = rec.recorded();
        const double got = double(all.size()) / 176400;
        const std::vector<WaveInGap> gaps = rec.gaps();
        qInfo("capture process killed at %.2f s: %.3f s recorded in %.3f s", killedAt, got, elapsed);
        logGaps(gaps);
        QVERIFY2(qAbs(got - elapsed) < 0.5, qPrintable(QString::number(got)));
        QVERIFY(!gaps.empty());
        QCOMPARE(gaps[0].cause, GapCause::captureRestarted());
        QVERIFY2(qAbs(gaps[0].startByte / 176400.0 - killedAt) < 0.5, qPrintable(QString::number(gaps[0].startByte)));
        // The sound after it is the tone again.
        const std::vector<int16_t> s = samplesOf(all.right(176400));
        QVERIFY(std::abs(dominantFrequency(s, 2, 44100) - SoundServer::toneHz()) <= 5.0);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void restartWhoseFirstSoundComesLate()
    {
        // The new capture process may wait a while for its first sound (a
        // source that wakes slowly, a busy server): nobody has the sound of
        // that wait either, so it belongs to the gap, which ends where the
        // new sound begins on the recording's clock.
        PipeSource pipe(QStringLiteral("oer_late_%1").arg(QCoreApplication::applicationPid()));
        QVERIFY(pipe.load());
        ScopedEnv source("PULSE_SOURCE", pipe.name().toLocal8Bit());
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(10, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        pipe.feed(0.0);
        QVERIFY(rec.waitForData(1, 3000));
        const std::vector<pid_t> first = captureProcesses();
        QCOMPARE(first.size(), size_t(1));
        pipe.pause(true);
        const double killedAt = seconds(clock);
        QCOMPARE(::kill(first[0], SIGKILL), 0);
        QVERIFY(replacedWithin(first[0], 5000));
        // Within the new process's grace for a first sound (2 s).
        QTest::qWait(1300);
        pipe.pause(false);
        const double wokeAt = seconds(clock);
        QTest::qWait(2000);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        const double elapsed = seconds(clock);
        pipe.stopFeeding();
        rec.pump();

        const double got = double(rec.recorded().size()) / 176400;
        const std::vector<WaveInGap> gaps = rec.gaps();
        qInfo("killed at %.2f s, sound again at %.2f s: %.3f s recorded in %.3f s", killedAt, wokeAt, got, elapsed);
        verifyOneGap(gaps, got, elapsed, GapCause::captureRestarted());
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(gaps[0].bytes / 176400.0 > wokeAt - killedAt - 0.3, qPrintable(QString::number(gaps[0].bytes)));
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void killedThenStoppedBeforeANewProcessRuns_data()
    {
        QTest::addColumn<bool>("goesOn");
        QTest::newRow("stopped") << false;
        QTest::newRow("paused, then going on") << true;
    }

    void killedThenStoppedBeforeANewProcessRuns()
    {
        // The capture process dies and no new one can run yet (a new one
        // cannot reach the server), and the recording is stopped or paused
        // meanwhile: the dead time is in the recording once, as silence up
        // to the stop, and the recording is as long as its clock, also after
        // it goes on with a new process.
        QFETCH(bool, goesOn);
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(10, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(rec.waitForData(1, 3000));
        const std::vector<pid_t> first = captureProcesses();
        QCOMPARE(first.size(), size_t(1));
        double ran = 0;
        double deadFor = 0;
        {
            ScopedEnv away("PULSE_SERVER", "unix:/nonexistent/oer-native");
            const double killedAt = seconds(clock);
            QCOMPARE(::kill(first[0], SIGKILL), 0);
            QTest::qWait(1500);
            QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
            ran = seconds(clock);
            deadFor = ran - killedAt;
        }
        if (goesOn) {
            // A new process once a second: the next one runs.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    const std::vector<pid_t> now = captureProcesses();
                    return now.size() == 1 && now[0] != first[0] && ::kill(now[0], 0) == 0;
                },
                5000));
            QTest::qWait(1000);
            QCOMPARE(captureProcesses().size(), size_t(1));
            QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
            QElapsedTimer again;
            again.start();
            QTest::qWait(1500);
            QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
            ran += seconds(again);
        }
        rec.pump();

        const double got = double(rec.recorded().size()) / 176400;
        const std::vector<WaveInGap> gaps = rec.gaps();
        qInfo("dead for %.3f s before the stop: %.3f s recorded in %.3f s", deadFor, got, ran);
        verifyOneGap(gaps, got, ran, GapCause::captureRestarted(), 0.3);
        if (QTest::currentTestFailed())
            return;
        const double gap = gaps[0].bytes / 176400.0;
        QVERIFY2(gap > deadFor - 0.1 && gap < deadFor + 0.4, qPrintable(QString::number(gap)));
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void soundAheadOfTheClockDoesNotHideARestart()
    {
        // A source can hand on sound ahead of the clock (a pipe, a monitor
        // whose sink mixes in advance). When the capture process dies, the
        // sound it handed on early must not cover the time in which no
        // process recorded: that time is a gap all the same, where the old
        // process's sound ends.
        PipeSource pipe(QStringLiteral("oer_pipe_%1").arg(QCoreApplication::applicationPid()));
        QVERIFY(pipe.load());
        ScopedEnv source("PULSE_SOURCE", pipe.name().toLocal8Bit());
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QCOMPARE(waveInSource(rec.hwi()).name, pipe.name());
        QVERIFY(rec.queue(10, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        pipe.feed(1.0);
        QVERIFY(rec.waitForData(2, 3000)); // the second second came a second early
        QTest::qWait(300);
        const std::vector<pid_t> first = captureProcesses();
        QCOMPARE(first.size(), size_t(1));
        QCOMPARE(::kill(first[0], SIGKILL), 0);
        QVERIFY(replacedWithin(first[0], 5000));
        QTest::qWait(1500);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        pipe.stopFeeding();
        rec.pump();

        QCOMPARE(rec.closeMessages(), 0);
        const std::vector<WaveInGap> gaps = rec.gaps();
        logGaps(gaps);
        QCOMPARE(gaps.size(), size_t(1));
        QCOMPARE(gaps[0].cause, GapCause::captureRestarted());
        // It lasts the restart (here some tens of ms; under a second even on
        // a loaded machine), and it stands after the early second, not at
        // the clock time of the death.
        QVERIFY2(gaps[0].bytes > 0 && gaps[0].bytes < 176400, qPrintable(QString::number(gaps[0].bytes)));
        QVERIFY2(gaps[0].startByte > 176400 * 2, qPrintable(QString::number(gaps[0].startByte)));
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void captureProcessThatStopsAnsweringIsReplacedAtTheStop()
    {
        // A capture process that is alive but answers no more (stopped,
        // stuck) costs the stop some seconds, not the recording: it is ended
        // and replaced, and the time since its last sound is a gap that says
        // so, up to the stop.
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(10, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(rec.waitForData(1, 3000));
        const std::vector<pid_t> first = captureProcesses();
        QCOMPARE(first.size(), size_t(1));
        const double heldAt = seconds(clock);
        QCOMPARE(::kill(first[0], SIGSTOP), 0);
        QTest::qWait(2000);
        const double stoppedAt = seconds(clock);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        rec.pump();

        QCOMPARE(waveInFailure(rec.hwi()), QString());
        const QByteArray all = rec.recorded();
        const double got = double(all.size()) / 176400;
        const std::vector<WaveInGap> gaps = rec.gaps();
        qInfo("capture process held at %.2f s, stop at %.2f s took %.1f s: %.3f s recorded", heldAt, stoppedAt,
              seconds(clock) - stoppedAt, got);
        verifyOneGap(gaps, got, stoppedAt, GapCause::captureHung());
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(qAbs(gaps[0].startByte / 176400.0 - heldAt) < 0.5, qPrintable(QString::number(gaps[0].startByte)));
        // The held process is gone and a new one waits for the next start.
        QVERIFY(replacedWithin(first[0], 5000));
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void unreachableServerFailsTheOpen_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::newRow("no socket") << false;
        QTest::newRow("socket that never answers") << true;
    }

    void unreachableServerFailsTheOpen()
    {
        QFETCH(bool, listening);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString socket = dir.filePath(QStringLiteral("native"));
        std::unique_ptr<SilentListener> listener;
        if (listening) {
            listener = std::make_unique<SilentListener>(socket);
            QVERIFY(listener->ok());
        }
        ScopedEnv server("PULSE_SERVER", ("unix:" + socket).toLocal8Bit());

        Recording rec(pcm(44100, 2, 16));
        QElapsedTimer clock;
        clock.start();
        const MMRESULT result = rec.open();
        qInfo("open failed after %.3f s: %s", seconds(clock), qPrintable(waveInErrorText(result)));
        QCOMPARE(result, MMSYSERR_NODRIVER);
        QCOMPARE(rec.hwi(), nullptr);
        const QString text = waveInErrorText(result);
        QVERIFY2(text.startsWith(QStringLiteral("No driver: ")) && text.size() > 12, qPrintable(text));
        if (listening)
            QVERIFY2(text.contains(QStringLiteral("Timeout")), qPrintable(text));
        // Bounded: a hung server must not hold the caller for long.
        QVERIFY(seconds(clock) < 10.0);
    }

    void missingSourceFailsTheOpen()
    {
        ScopedEnv source("PULSE_SOURCE", "oer_no_such_source");
        Recording rec(pcm(44100, 2, 16));
        const MMRESULT result = rec.open();
        QCOMPARE(result, MMSYSERR_BADDEVICEID);
        QCOMPARE(rec.hwi(), nullptr);
        QVERIFY2(waveInErrorText(result).startsWith(QStringLiteral("Bad device ID: ")),
                 qPrintable(waveInErrorText(result)));
    }

    void removedSourceComesBackAndOnlyItIsRecorded()
    {
        // A source of our own on the shared server, fed by a sine of another
        // tone than the default source's, removed under the recording and
        // made again 3 s later. Meanwhile the device records silence, never
        // the default source; then the same source again.
        const QString server = SoundServer::address();
        const double hz = SoundServer::toneHz() * 1.5;
        TestSink sink(QStringLiteral("oer_gone_%1").arg(QCoreApplication::applicationPid()), hz);
        QVERIFY(sink.load());

        ScopedEnv source("PULSE_SOURCE", (sink.name() + QStringLiteral(".monitor")).toLocal8Bit());
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QCOMPARE(waveInSource(rec.hwi()).name, sink.name() + QStringLiteral(".monitor"));
        QVERIFY(waveInSource(rec.hwi()).monitor);
        QVERIFY(!waveInSource(rec.hwi()).description.isEmpty());
        // A fresh sink sends its first sound late; time counts from there.
        QVERIFY(rec.queue(1, 0.02));
        QVERIFY(rec.queue(10, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QVERIFY(rec.waitForData(1, 5000));
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1500);
        const double goneAt = seconds(clock);
        QVERIFY(sink.unload());
        QTest::qWait(3000);
        QVERIFY(sink.load());
        const double backAt = seconds(clock);
        QTest::qWait(2500);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        const double elapsed = seconds(clock);
        rec.pump();

        QCOMPARE(rec.closeMessages(), 0); // never given up
        const QByteArray all = rec.recorded();
        const double got = double(all.size()) / 176400;
        const std::vector<WaveInGap> gaps = rec.gaps();
        qInfo("source gone %.2f to %.2f s: %.3f s recorded in %.3f s, %d gap(s)", goneAt, backAt, got, elapsed,
              int(gaps.size()));
        logGaps(gaps);
        QVERIFY2(qAbs(got - elapsed) < 0.5, qPrintable(QString::number(got)));
        QCOMPARE(gaps.size(), size_t(1));
        QVERIFY2(gaps[0].cause.startsWith(GapCause::sourceLost()), qPrintable(gaps[0].cause));
        const double gapStart = gaps[0].startByte / 176400.0;
        const double gapLength = gaps[0].bytes / 176400.0;
        QVERIFY(qAbs(gapStart - goneAt) < 0.5);
        // The gap lasts until the remade sink sends its first sound, which a
        // fresh null sink does up to two seconds late.
        QVERIFY(gapLength > backAt - goneAt - 0.5 && gapLength < backAt - goneAt + 3.0);

        const std::vector<int16_t> s = samplesOf(all);
        const auto part = [&](double from, double to) {
            const auto a = size_t(from * 44100) * 2, b = std::min(s.size(), size_t(to * 44100) * 2);
            return std::vector<int16_t>(s.begin() + qsizetype(a), s.begin() + qsizetype(b));
        };
        const std::vector<int16_t> during = part(gapStart + 0.1, gapStart + gapLength - 0.1);
        QVERIFY(!during.empty());
        QCOMPARE(*std::max_element(during.begin(), during.end()), int16_t(0));
        QCOMPARE(*std::min_element(during.begin(), during.end()), int16_t(0));
        QVERIFY(std::abs(dominantFrequency(part(0.2, gapStart - 0.1), 2, 44100) - hz) <= 5.0);
        QVERIFY(std::abs(dominantFrequency(part(gapStart + gapLength + 0.3, got - 0.1), 2, 44100) - hz) <= 5.0);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void suspendedSourceIsAGapOfSilence()
    {
        TestSink sink(QStringLiteral("oer_sleepy_%1").arg(QCoreApplication::applicationPid()), SoundServer::toneHz());
        QVERIFY(sink.load());
        ScopedEnv source("PULSE_SOURCE", (sink.name() + QStringLiteral(".monitor")).toLocal8Bit());
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(1, 0.02));
        QVERIFY(rec.queue(8, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QVERIFY(rec.waitForData(1, 5000));
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1500);
        QVERIFY(sink.suspend(true));
        QTest::qWait(3000);
        QVERIFY(sink.suspend(false));
        QTest::qWait(2000);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        const double elapsed = seconds(clock);
        rec.pump();
        const double got = double(rec.recorded().size()) / 176400;
        const std::vector<WaveInGap> gaps = rec.gaps();
        qInfo("suspended 3 s: %.3f s recorded in %.3f s", got, elapsed);
        verifyOneGap(gaps, got, elapsed, GapCause::suspended());
        if (QTest::currentTestFailed())
            return;
        QVERIFY(qAbs(gaps[0].bytes / 176400.0 - 3.0) < 0.6);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }

    void killedServerComesBack()
    {
        PrivateSoundServer doomed;
        QString error;
        if (!doomed.start(&error))
            QFAIL(qPrintable(error));
        ScopedEnv server("PULSE_SERVER", doomed.address().toLocal8Bit());

        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(12, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(rec.waitForData(1, 3000));
        const double goneAt = seconds(clock);
        QVERIFY(doomed.kill());
        QTest::qWait(2000);
        if (!doomed.start(&error))
            QFAIL(qPrintable(error));
        const double backAt = seconds(clock);
        QTest::qWait(3000);
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        const double elapsed = seconds(clock);
        rec.pump();

        QCOMPARE(rec.closeMessages(), 0);
        const QByteArray all = rec.recorded();
        const double got = double(all.size()) / 176400;
        const std::vector<WaveInGap> gaps = rec.gaps();
        qInfo("server gone %.2f to %.2f s: %.3f s recorded in %.3f s", goneAt, backAt, got, elapsed);
        logGaps(gaps);
        QVERIFY2(qAbs(got - elapsed) < 0.5, qPrintable(QString::number(got)));
        QVERIFY(!gaps.empty());
        QVERIFY2(gaps[0].cause.startsWith(GapCause::serverLost()), qPrintable(gaps[0].cause));
        // The sound after the outage is the tone again.
        const std::vector<int16_t> s = samplesOf(all.right(176400));
        QVERIFY(std::abs(dominantFrequency(s, 2, 44100) - SoundServer::toneHz()) <= 5.0);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
    }
};

QTEST_GUILESS_MAIN(TestWaveInPulse)
#include "tst_wavein_pulse.moc"
