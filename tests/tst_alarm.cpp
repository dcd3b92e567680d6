// The silence alarm on the clock seam: scenarios of sound, digital silence,
// room noise and no sound at all, fed as a live recording feeds it (50 ms
// pieces of generated PCM, the meter's check between them), with the state
// at the end and the no-signal spans the stop lists.

#include "fixtures/Audio.h"
#include "health/Levels.h"
#include "health/SilenceAlarm.h"
#include "platform/Clock.h"

#include <QRandomGenerator>
#include <QTest>
#include <cmath>

using namespace Health;

namespace {

constexpr int kRate = 44100;
constexpr qint64 kPieceMs = 50;

Platform::WAVEFORMATEX stereo16()
{
    Platform::WAVEFORMATEX f;
    f.nChannels = 2;
    f.wBitsPerSample = 16;
    f.nSamplesPerSec = kRate;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = 4 * kRate;
    return f;
}

// Noise whose peak sits at peakDb: Gaussian, cut at 3.5 sigma, so its RMS
// lies about 11 dB below the peak, as a quiet room's does.
QByteArray noise(double peakDb, double seconds, QRandomGenerator &random)
{
    const double peak = std::pow(10.0, peakDb / 20.0) * 32768.0;
    const double sigma = peak / 3.5;
    QByteArray pcm;
    const int samples = int(seconds * kRate) * 2;
    pcm.reserve(samples * 2);
    for (int i = 0; i < samples; ++i) {
        const double u1 = std::max(1e-12, random.generateDouble()), u2 = random.generateDouble();
        double v = sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
        v = std::clamp(v, -peak, peak);
        const int16_t s = int16_t(std::lround(v));
        pcm.append(reinterpret_cast<const char *>(&s), 2);
    }
    return pcm;
}

qint64 clockMs()
{
    return std::llround(Platform::Now() * 86400000.0);
}

// Runs "kind:seconds kind:seconds ..." through the alarm, 50 ms at a time:
// sine (-12 dBFS speech-like tone), zeros (a muted source), noise-50 /
// noise-70 (room noise with that peak), none (nothing arrives), late (the
// tone, five times faster than the clock: sound that was held back on its
// way comes), held (the program itself is held: no piece and no check for
// that long).
// clearedAfterMs: how long the banner took to go once sound came back
// (-1 when it never had to).
struct Run
{
    SilenceAlarm alarm;
    qint64 clearedAfterMs = -1;
    bool everRaised = false;
    bool everQuiet = false;
};

void play(Run &run, const QString &script)
{
    QRandomGenerator random(7);
    const auto format = stereo16();
    int64_t frame = 0;
    for (const QString &step : script.split(' ', Qt::SkipEmptyParts)) {
        const QString kind = step.section(':', 0, 0);
        const double seconds = step.section(':', 1, 1).toDouble();
        if (kind == "held") {
            // The program could not look for that long; then it sees the time.
            Platform::advanceClock(qint64(seconds * 1000.0));
            run.alarm.held(clockMs());
            continue;
        }
        const qint64 pieces = std::llround(seconds * 1000.0 / kPieceMs);
        const bool wasRaised = run.alarm.noSignal();
        qint64 soundBackMs = -1;
        for (qint64 i = 0; i < pieces; ++i) {
            Platform::advanceClock(kPieceMs);
            if (kind != "none") {
                QByteArray pcm;
                const int times = kind == "late" ? 5 : 1;
                if (kind == "sine" || kind == "late")
                    pcm = makeSine(440, times * kPieceMs / 1000.0, kRate, 2, 16, 0.25, frame);
                else if (kind == "zeros")
                    pcm = QByteArray(int(kRate * kPieceMs / 1000) * 4, '\0');
                else
                    pcm = noise(kind.mid(5).toDouble(), kPieceMs / 1000.0, random);
                frame += times * kRate * kPieceMs / 1000;
                const Levels l = measure(pcm.constData(), size_t(pcm.size()), format);
                run.alarm.sound(clockMs(), l.seconds, l.peakDb, l.rmsDb);
                if (soundBackMs < 0)
                    soundBackMs = clockMs() - kPieceMs;
            }
            run.alarm.check(clockMs());
            run.everRaised = run.everRaised || run.alarm.noSignal();
            run.everQuiet = run.everQuiet || run.alarm.veryQuiet();
            if (wasRaised && !run.alarm.noSignal() && run.clearedAfterMs < 0 && soundBackMs >= 0)
                run.clearedAfterMs = clockMs() - soundBackMs;
        }
    }
}

QString spansText(const QList<SilentSpan> &spans)
{
    QStringList parts;
    for (const SilentSpan &s : spans)
        parts << QStringLiteral("%1+%2").arg(s.start, 0, 'f', 1).arg(s.length, 0, 'f', 1);
    return parts.join(' ');
}

} // namespace

class TestAlarm : public QObject
{
    Q_OBJECT

private slots:
    void init() { Platform::setClock(QDateTime(QDate(2024, 3, 1), QTime(9, 30, 5))); }
    void cleanup() { Platform::resetClock(); }

    void scenarios_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("noSignal"); // at the end
        QTest::addColumn<bool>("everRaised");
        QTest::addColumn<bool>("veryQuiet"); // at the end
        QTest::addColumn<QString>("spans");  // after the stop
        QTest::newRow("speech throughout") << "sine:20" << false << false << false << "";
        QTest::newRow("digital silence 2.9 s") << "sine:1 zeros:2.9" << false << false << false << "";
        QTest::newRow("digital silence 3.0 s") << "sine:1 zeros:3" << true << true << false << "1.0+3.0";
        QTest::newRow("digital silence 3.1 s") << "sine:1 zeros:3.1" << true << true << false << "1.0+3.1";
        QTest::newRow("digital silence at the very start") << "zeros:3.5 sine:1" << false << true << false << "0.0+3.5";
        QTest::newRow("no blocks for 1.9 s") << "sine:1 none:1.9 sine:1" << false << false << false << "";
        QTest::newRow("no blocks for 2 s") << "sine:1 none:2" << true << true << false << "1.0+2.0";
        QTest::newRow("sound back clears it") << "sine:1 zeros:5 sine:2" << false << true << false << "1.0+5.0";
        QTest::newRow("stalled, then silence filled in, then sound")
            << "sine:2 none:3 zeros:1 sine:1" << false << true << false << "2.0+4.0";
        QTest::newRow("room noise after muting does not clear it")
            << "sine:1 zeros:4 noise-70:3" << true << true << false << "1.0+7.0";
        // Peak -40 dBFS, RMS about -51: above the clearing level only by its
        // peak.
        QTest::newRow("quiet sound after muting clears it by its peak")
            << "sine:1 zeros:4 noise-40:2" << false << true << false << "1.0+4.0";
        QTest::newRow("two spans") << "sine:1 zeros:4 sine:10 none:3 sine:1" << false << true << false
                                   << "1.0+4.0 15.0+3.0";
        QTest::newRow("program held 30 s, its sound comes late")
            << "sine:2 held:30 sine:1" << false << false << false << "";
        QTest::newRow("program held 30 s, then nothing comes")
            << "sine:2 held:30 none:2" << true << true << false << "32.0+2.0";
        QTest::newRow("program held in digital silence")
            << "sine:1 zeros:2 held:20 zeros:1.1" << true << true << false << "1.0+23.1";
        // The capture process held 15 s hands over all it kept: the
        // recording lacks nothing, so the span is none.
        QTest::newRow("nothing for 15 s, then all of it late")
            << "sine:2 none:15 late:3.75 sine:2" << false << true << false << "2.0+0.0";
        QTest::newRow("nothing for 10 s, then 4 s of it late")
            << "sine:2 none:10 late:1 sine:2" << false << true << false << "2.0+6.0";
        // Digital silence is in the recording, however fast sound comes after.
        QTest::newRow("muted, then sound, then sound comes fast")
            << "sine:1 zeros:5 sine:1 late:1 sine:1" << false << true << false << "1.0+5.0";
        QTest::newRow("-50 dBFS room noise for 60 s") << "noise-50:60" << false << false << true << "";
        QTest::newRow("-50 dBFS room noise for 29 s") << "noise-50:29" << false << false << false << "";
        QTest::newRow("speech ends the quiet hint") << "noise-50:40 sine:0.1" << false << false << false << "";
    }
    void scenarios()
    {
        QFETCH(QString, script);
        QFETCH(bool, noSignal);
        QFETCH(bool, everRaised);
        QFETCH(bool, veryQuiet);
        QFETCH(QString, spans);
        Run run;
        run.alarm.start(clockMs());
        play(run, script);
        QCOMPARE(run.alarm.noSignal(), noSignal);
        QCOMPARE(run.everRaised, everRaised);
        QCOMPARE(run.alarm.veryQuiet(), veryQuiet);
        // Once sound is back the banner goes within half a second.
        if (run.clearedAfterMs >= 0)
            QVERIFY2(run.clearedAfterMs <= 500, qPrintable(QString::number(run.clearedAfterMs)));
        run.alarm.stop(clockMs());
        QCOMPARE(spansText(run.alarm.spans()), spans);
        QVERIFY(!run.alarm.noSignal());
    }

    // A paused recording is neither silence nor recording time: the spans
    // keep their places in the recording.
    void pausesAreLeftOut()
    {
        Run run;
        run.alarm.start(clockMs());
        play(run, "sine:2");
        Platform::advanceClock(10000); // paused for ten seconds
        run.alarm.skip(10000);
        play(run, "sine:1");
        QVERIFY(!run.alarm.noSignal());
        play(run, "zeros:4 sine:1");
        run.alarm.stop(clockMs());
        QCOMPARE(spansText(run.alarm.spans()), QString("3.0+4.0"));
    }
};

QTEST_GUILESS_MAIN(TestAlarm)
#include "tst_alarm.moc"
