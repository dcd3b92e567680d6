// The PulseAudio backend against a real server (scripts/sound-server): the
// sound that arrives, its amount, stop, start, reset, servers that cannot be
// reached, and inputs that vanish while recording.

#include "fixtures/Audio.h"
#include "fixtures/SoundServer.h"
#include "platform/MessageWindow.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <numbers>
#include <sys/socket.h>
#include <sys/un.h>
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
    MessageWindow m_window{[this](TMessage &m) { m_messages.push_back(m); }};
    std::vector<std::vector<char>> m_data;
    std::vector<std::unique_ptr<WAVEHDR>> m_headers;
};

double seconds(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e9;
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

} // namespace

class TestWaveInPulse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (SoundServer::address().isEmpty())
            QSKIP(SoundServer::missingServerMessage());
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
        // Sound without buffers is dropped and counted; closing in the middle
        // of delivery must neither crash nor hang.
        uint64_t dropped = 0;
        for (int round = 0; round < 15; ++round) {
            Recording rec(pcm(48000, 2, 16));
            QCOMPARE(rec.open(), MMSYSERR_NOERROR);
            QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
            QTest::qWait(round % 3 == 0 ? 150 : 20);
            dropped += waveInDroppedBytes(rec.hwi());
            QCOMPARE(waveInClose(rec.hwi()), MMSYSERR_NOERROR);
        }
        QVERIFY(dropped > 0);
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

    void removedSourceIsADeviceLoss()
    {
        // A source of our own on the shared server, fed by a sine so that it
        // runs, then removed under the recording.
        const QString server = SoundServer::address();
        const QString sink = QStringLiteral("oer_gone_%1").arg(QCoreApplication::applicationPid());
        QString sinkModule, sineModule;
        QCOMPARE(SoundServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                     QStringLiteral("sink_name=") + sink},
                                    server, &sinkModule),
                 0);
        auto unloadSink = qScopeGuard([&] {
            SoundServer::pactl({QStringLiteral("unload-module"), sinkModule}, server);
        });
        QCOMPARE(SoundServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-sine"),
                                     QStringLiteral("sink=") + sink,
                                     QStringLiteral("frequency=%1").arg(SoundServer::toneHz())},
                                    server, &sineModule),
                 0);
        auto unloadSine = qScopeGuard([&] {
            SoundServer::pactl({QStringLiteral("unload-module"), sineModule}, server);
        });

        ScopedEnv source("PULSE_SOURCE", (sink + QStringLiteral(".monitor")).toLocal8Bit());
        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(1, 0.02));
        QVERIFY(rec.queue(2, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QVERIFY(rec.waitForData(1, 5000));
        QTest::qWait(100);
        QCOMPARE(SoundServer::pactl({QStringLiteral("unload-module"), sinkModule}, server), 0);
        unloadSink.dismiss();

        // The stream is not moved to the remaining source: it ends, and says so.
        QVERIFY(rec.waitForClose(5000));
        QTest::qWait(200);
        QCOMPARE(rec.closeMessages(), 1);
        QCOMPARE(rec.messages().back().WParam, waveInSession(rec.hwi()));
        QVERIFY(!waveInFailure(rec.hwi()).isEmpty());
        qInfo("source removed: %s", qPrintable(waveInFailure(rec.hwi())));
        const uint32_t kept = rec.header(1)->dwBytesRecorded;
        QTest::qWait(200);
        QCOMPARE(rec.header(1)->dwBytesRecorded, kept);
        QCOMPARE(waveInDroppedBytes(rec.hwi()), uint64_t(0));

        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
        rec.pump();
        QCOMPARE(rec.dataMessages().size(), size_t(3));
        QCOMPARE(rec.header(1)->dwBytesRecorded, kept);
        QCOMPARE(waveInClose(rec.hwi()), MMSYSERR_NOERROR);
    }

    void killedServerIsADeviceLoss()
    {
        PrivateSoundServer doomed;
        QString error;
        if (!doomed.start(&error))
            QFAIL(qPrintable(error));
        ScopedEnv server("PULSE_SERVER", doomed.address().toLocal8Bit());

        Recording rec(pcm(44100, 2, 16));
        QCOMPARE(rec.open(), MMSYSERR_NOERROR);
        QVERIFY(rec.queue(3, 1.0));
        QCOMPARE(waveInStart(rec.hwi()), MMSYSERR_NOERROR);
        QVERIFY(rec.waitForData(1, 3000));
        QTest::qWait(200);
        QVERIFY(doomed.kill());

        QVERIFY(rec.waitForClose(5000));
        QTest::qWait(200);
        QCOMPARE(rec.closeMessages(), 1);
        const QString failure = waveInFailure(rec.hwi());
        qInfo("server killed: %s", qPrintable(failure));
        QVERIFY(!failure.isEmpty());
        QCOMPARE(rec.dataMessages().size(), size_t(1));
        QVERIFY(rec.header(1)->dwBytesRecorded > 0);
        QVERIFY(waveInStart(rec.hwi()) != MMSYSERR_NOERROR);

        // What was captured is handed back; nothing waits on the dead server.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(waveInStop(rec.hwi()), MMSYSERR_NOERROR);
        QCOMPARE(waveInReset(rec.hwi()), MMSYSERR_NOERROR);
        rec.pump();
        QCOMPARE(rec.dataMessages().size(), size_t(3));
        QVERIFY(rec.dataMessages()[1]->dwBytesRecorded > 0);
        QCOMPARE(waveInClose(rec.hwi()), MMSYSERR_NOERROR);
        QVERIFY(seconds(clock) < 2.0);
    }
};

QTEST_GUILESS_MAIN(TestWaveInPulse)
#include "tst_wavein_pulse.moc"
