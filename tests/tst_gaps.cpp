// Holds and losses in device time, through the fake device at the exam's
// capture settings: the recording keeps every second the source gave, fills
// every second it did not give with silence in its place, and reports each
// such gap with its time, length and cause. WAV files are read back with
// libsndfile, MP3 with libmpg123.

#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/CaptureTimeline.h"
#include "recorder/AudioRecord.h"

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cmath>

using namespace Platform;

namespace {

constexpr int kRate = 44100;
constexpr double kBefore = 3.0; // seconds of sound before the event
constexpr double kAfter = 4.0;  // and after it
// What PulseAudio's record queue holds at most, in seconds of the exam's
// format: 4 MiB.
const double kServerQueueSeconds = 4194304.0 / (kRate * 4);

enum class Event { GuiHeld, ProcessHeld, Hole, Stall, TwoStalls, Paused };
// Two stalls: the sound between them, and the second one's length.
constexpr double kBetweenStalls = 2.0;
constexpr double kSecondStall = 1.5;

struct ExpectedGap
{
    double start;
    double length;
    QString cause;
};

void useCaptureSettings(TAudioRecord &r)
{
    r.setRecBufferSize(8);
    r.setRecChannels(STEREO);
    r.setRecSamplesPerSec(s44K);
    r.setRecBitsperSample(bs16Bit);
}

// Runs the event between kBefore and kAfter seconds of sound; returns the
// seconds of device time that passed while the recorder was open and not
// paused.
double runEvent(FakeWaveInBackend &fake, TAudioRecord &r, Event event, double seconds, const QString &cause)
{
    fake.runSeconds(kBefore);
    pump();
    double open = kBefore + kAfter;
    switch (event) {
    case Event::GuiHeld:
        // The GUI thread looks at nothing while the source goes on.
        fake.runSeconds(seconds);
        open += seconds;
        break;
    case Event::ProcessHeld:
        fake.holdProcessSeconds(seconds);
        open += seconds;
        break;
    case Event::Hole:
        fake.hole(seconds);
        open += seconds;
        break;
    case Event::Stall:
        fake.stallSeconds(seconds, cause);
        open += seconds;
        break;
    case Event::TwoStalls:
        fake.stallSeconds(seconds, cause);
        fake.runSeconds(kBetweenStalls);
        pump();
        fake.stallSeconds(kSecondStall, cause);
        open += seconds + kBetweenStalls + kSecondStall;
        break;
    case Event::Paused:
        r.Pause();
        fake.stallSeconds(seconds, cause);
        r.Continue();
        break;
    }
    fake.runSeconds(kAfter);
    pump();
    return open;
}

bool inGap(int64_t frame, const QList<ExpectedGap> &gaps)
{
    for (const ExpectedGap &g : gaps)
        if (frame >= std::llround(g.start * kRate) && frame < std::llround((g.start + g.length) * kRate))
            return true;
    return false;
}

double rms(const std::vector<int16_t> &s, int channels, double from, double to, long rate)
{
    const auto a = size_t(std::max<int64_t>(0, std::llround(from * rate))) * size_t(channels);
    const auto b = std::min(s.size(), size_t(std::llround(to * rate)) * size_t(channels));
    double sum = 0;
    for (size_t i = a; i < b; ++i)
        sum += double(s[i]) * s[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0.0;
}

} // namespace

Q_DECLARE_METATYPE(ExpectedGap)

class TestGaps : public QObject
{
    Q_OBJECT

private slots:
    void timelineIsKept_data()
    {
        QTest::addColumn<int>("event");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QList<ExpectedGap>>("gaps");

        const QString stalled = GapCause::stalled();
        QTest::newRow("GUI held 5 s") << int(Event::GuiHeld) << 5.0 << stalled << QList<ExpectedGap>{};
        QTest::newRow("GUI held 10 s") << int(Event::GuiHeld) << 10.0 << stalled << QList<ExpectedGap>{};
        QTest::newRow("GUI held 30 s") << int(Event::GuiHeld) << 30.0 << stalled << QList<ExpectedGap>{};
        QTest::newRow("process held 5 s") << int(Event::ProcessHeld) << 5.0 << stalled << QList<ExpectedGap>{};
        QTest::newRow("process held 20 s") << int(Event::ProcessHeld) << 20.0 << stalled << QList<ExpectedGap>{};
        // The server's queue runs over 23.8 s into the hold: the rest is
        // lost there, and filled there.
        QTest::newRow("process held 30 s: server overflow")
            << int(Event::ProcessHeld) << 30.0 << stalled
            << QList<ExpectedGap>{{kBefore + kServerQueueSeconds, 30.0 - kServerQueueSeconds, GapCause::serverOverflow()}};
        QTest::newRow("hole of 1.5 s") << int(Event::Hole) << 1.5 << stalled
                                       << QList<ExpectedGap>{{kBefore, 1.5, GapCause::hole()}};
        QTest::newRow("stalled source 10 s") << int(Event::Stall) << 10.0 << stalled
                                             << QList<ExpectedGap>{{kBefore, 10.0, stalled}};
        QTest::newRow("suspended source 10 s")
            << int(Event::Stall) << 10.0 << GapCause::suspended()
            << QList<ExpectedGap>{{kBefore, 10.0, GapCause::suspended()}};
        QTest::newRow("server gone 5 s") << int(Event::Stall) << 5.0 << GapCause::serverLost()
                                         << QList<ExpectedGap>{{kBefore, 5.0, GapCause::serverLost()}};
        // The second gap is the second stall alone, at its own place.
        QTest::newRow("two stalls, 4 s and 1.5 s")
            << int(Event::TwoStalls) << 4.0 << stalled
            << QList<ExpectedGap>{{kBefore, 4.0, stalled}, {kBefore + 4.0 + kBetweenStalls, kSecondStall, stalled}};
        // Half a second of nothing is latency, not a gap.
        QTest::newRow("stalled 0.5 s") << int(Event::Stall) << 0.5 << stalled << QList<ExpectedGap>{};
        // A pause is no gap: its time is not part of the recording.
        QTest::newRow("paused 10 s") << int(Event::Paused) << 10.0 << stalled << QList<ExpectedGap>{};
    }

    void timelineIsKept()
    {
        QFETCH(int, event);
        QFETCH(double, seconds);
        QFETCH(QString, cause);
        QFETCH(QList<ExpectedGap>, gaps);

        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        TAudioRecord r;
        useCaptureSettings(r);
        r.setOutType(WAVFileStream);
        r.setFileName(dir.filePath("exam"));
        r.setOnData([](void *, int32_t) {});
        std::atomic<int64_t> tapped{0};
        r.setOnSound([&](const void *, size_t count) { tapped += int64_t(count); });
        QList<ExpectedGap> live;
        r.setOnGap([&](const TAudioRecord::TGap &g) { live << ExpectedGap{g.start, g.length, g.cause}; });
        r.Open();
        QVERIFY(r.Active());
        const double open = runEvent(fake, r, Event(event), seconds, cause);
        r.Close();

        // Up to half a second short of the clock is latency, not a gap: then
        // the file is shorter by it (and the sound after it is early by it).
        const bool underThreshold = Event(event) == Event::Stall && seconds <= 0.5;
        const WavInfo w = readWav(dir.filePath("exam.wav"));
        QVERIFY2(w.ok, qPrintable(w.error));
        const int64_t expectedFrames = std::llround(open * kRate);
        qInfo("open %.3f s, file %.3f s, gaps %lld", open, double(w.frames) / kRate, qlonglong(r.Gaps().size()));
        QVERIFY2(qAbs(w.frames - expectedFrames) <= kRate / 2,
                 qPrintable(QString("%1 frames, expected %2").arg(w.frames).arg(expectedFrames)));
        if (!underThreshold)
            QCOMPARE(w.frames, expectedFrames);
        QCOMPARE(int64_t(r.RecordedFrames()), w.frames);
        // The tap saw every frame of sound, and none of the gaps' silence.
        int64_t gapFrames = 0;
        for (const TAudioRecord::TGap &g : r.Gaps())
            gapFrames += std::llround(g.length * kRate);
        QCOMPARE(tapped.load(), (w.frames - gapFrames) * 4);
        QCOMPARE(r.DroppedBytes(), uint64_t(0));

        // Every frame is the source's own sound at its own time, or silence
        // where the source gave none.
        const std::vector<int16_t> s = samplesOf(w.pcm);
        int64_t wrong = 0;
        int64_t firstWrong = -1;
        for (int64_t f = 0; f < w.frames; ++f) {
            const int want = inGap(f, gaps) ? 0 : fake.sampleAt(f, 0);
            if (s[size_t(f * 2)] != want || s[size_t(f * 2 + 1)] != want) {
                if (firstWrong < 0)
                    firstWrong = f;
                ++wrong;
            }
        }
        if (Event(event) == Event::Paused || underThreshold)
            wrong = 0; // the source ran on unheard; checked by length only
        QVERIFY2(wrong == 0, qPrintable(QString("%1 frames differ, the first at %2 s").arg(wrong).arg(double(firstWrong) / kRate)));

        // The report: each gap once, with its time, length and cause, live
        // and at the stop.
        QCOMPARE(r.Gaps().size(), gaps.size());
        QCOMPARE(live.size(), gaps.size());
        for (qsizetype i = 0; i < gaps.size(); ++i) {
            const TAudioRecord::TGap &g = r.Gaps()[i];
            QVERIFY2(qAbs(g.start - gaps[i].start) < 0.001, qPrintable(QString::number(g.start)));
            QVERIFY2(qAbs(g.length - gaps[i].length) < 0.001, qPrintable(QString::number(g.length)));
            QCOMPARE(g.cause, gaps[i].cause);
            const QString text = QStringLiteral("录音从 %1:%2 起缺失 %3 秒，已用静音补齐: %4")
                                     .arg(int(gaps[i].start) / 60)
                                     .arg(int(gaps[i].start) % 60, 2, 10, QLatin1Char('0'))
                                     .arg(gaps[i].length, 0, 'f', 1)
                                     .arg(gaps[i].cause);
            QVERIFY2(r.Failures().contains(text), qPrintable(r.Failures().join(" | ")));
        }
        if (gaps.isEmpty())
            QVERIFY2(r.Failures().isEmpty(), qPrintable(r.Failures().join(" | ")));
    }

    // The fill is part of the recording whatever the output kind.
    void silenceReachesEveryOutputKind_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("PCM blocks") << int(WAVBuffer);
        QTest::newRow("MP3 blocks") << int(Mp3Buffer);
        QTest::newRow("MP3 memory stream") << int(Mp3MemoryStream);
        QTest::newRow("MP3 file") << int(Mp3FileStream);
    }

    void silenceReachesEveryOutputKind()
    {
        QFETCH(int, kind);
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        TAudioRecord r;
        useCaptureSettings(r);
        r.setOutType(TOutType(kind));
        r.setMp3BitRate(b32);
        r.setMp3CRC(kFalse);
        r.setEncBufferSize(5);
        r.setFileName(dir.filePath("kinds"));
        QByteArray collected;
        r.setOnData([&](void *data, int32_t count) {
            if (TOutType(kind) == WAVBuffer || TOutType(kind) == Mp3Buffer)
                collected.append(static_cast<const char *>(data), count);
            else if (TOutType(kind) == Mp3MemoryStream && data)
                collected = QByteArray(static_cast<TMemoryStream *>(data)->memory(), count);
        });
        r.Open();
        fake.runSeconds(3);
        pump();
        fake.holdProcessSeconds(30); // 6.2 s lost at 26.8 s
        fake.runSeconds(4);
        pump();
        r.Close();
        QCOMPARE(r.Gaps().size(), 1);

        std::vector<int16_t> s;
        long rate = kRate;
        int channels = 2;
        if (TOutType(kind) == WAVBuffer) {
            s = samplesOf(collected);
        } else {
            const DecodedMp3 d = TOutType(kind) == Mp3FileStream ? decodeMp3File(dir.filePath("kinds.Mp3"))
                                                                  : decodeMp3Bytes(collected);
            QVERIFY2(d.ok, qPrintable(d.error));
            s = d.samples;
            rate = d.rate;
            channels = d.channels;
        }
        const double seconds = double(s.size()) / channels / rate;
        qInfo("%.3f s of 37", seconds);
        QVERIFY2(qAbs(seconds - 37.0) < 0.1, qPrintable(QString::number(seconds)));
        const double gapStart = kBefore + kServerQueueSeconds;
        const double gapEnd = kBefore + 30.0;
        QVERIFY(rms(s, channels, gapStart + 0.1, gapEnd - 0.1, rate) < 30);
        QVERIFY(rms(s, channels, gapStart - 2.0, gapStart - 0.1, rate) > 5000);
        QVERIFY(rms(s, channels, gapEnd + 0.1, gapEnd + 2.0, rate) > 5000);
    }

    void namedSourceIsOpenedAndShown()
    {
        FakeWaveInBackend fake;
        fake.setSource({QStringLiteral("ignored"), QStringLiteral("USB 麦克风"), false});
        TAudioRecord r;
        r.setSourceName(QStringLiteral("alsa_input.usb-mic"));
        r.Open();
        QCOMPARE(fake.lastOpenedSourceName(), QStringLiteral("alsa_input.usb-mic"));
        QCOMPARE(r.SourceName(), QStringLiteral("alsa_input.usb-mic"));
        QCOMPARE(r.SourceDescription(), QStringLiteral("USB 麦克风"));
        QVERIFY(!r.SourceIsMonitor());
        r.Close();
        // Kept after the stop for the report.
        QCOMPARE(r.SourceName(), QStringLiteral("alsa_input.usb-mic"));
    }
};

QTEST_MAIN(TestGaps)
#include "tst_gaps.moc"
