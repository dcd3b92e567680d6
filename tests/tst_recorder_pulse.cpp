// The recorder over the real sound server (scripts/sound-server): what was
// said between Open and Close is what the file holds, and a server that goes
// away costs time filled with silence, not the recording.

#include "capture/CaptureProcess.h"
#include "fixtures/Audio.h"
#include "fixtures/ExamSettings.h"
#include "fixtures/SoundServer.h"
#include "platform/CaptureTimeline.h"
#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

// The recordings share one folder, so each test picks its own file name. The two called "exam"
// differ in their suffix, .Mp3 and .wav.
class TestRecorderPulse : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Records for the given phases: seconds recording, then (if any) seconds
    // paused, then seconds recording again. Returns the seconds spent open.
    double record(TAudioRecord &r, double seconds, double paused = 0, double after = 0)
    {
        QElapsedTimer clock;
        // Started after Open returns, so the time the device takes to open is not counted, while
        // the time Close takes is.
        r.Open();
        clock.start();
        // QVERIFY returns without a value on failure, which a function returning double cannot do,
        // hence the lambda. A failure marks the test as failed, but the recording still runs to
        // its end.
        [&] { QVERIFY(r.Active()); }();
        // qWait keeps the event loop running while it waits, which a plain sleep would not.
        QTest::qWait(int(seconds * 1000));
        if (paused > 0) {
            r.Pause();
            QTest::qWait(int(paused * 1000));
            r.Continue();
            QTest::qWait(int(after * 1000));
        }
        r.Close();
        // Paused time is included; a caller that wants the recorded time subtracts it.
        return double(clock.nsecsElapsed()) / 1e9;
    }

private slots:
    void initTestCase()
    {
        if (SoundServer::address().isEmpty())
            QFAIL(SoundServer::missingServerMessage());
        // Through the capture process, as the program records.
        Platform::installCaptureProcess();
    }

    void mp3HoldsEverySecondUntilClose()
    {
        TAudioRecord r;
        applyExamSettings(r);
        r.setFileName(dir.filePath("exam"));
        r.setOnData([](void *, int32_t) {});
        // Ends in the middle of a second: if the last half second were lost at Close, the length
        // would be off by 0.5 s, twice what is allowed below.
        const double open = record(r, 5.5);
        QVERIFY2(r.LastFailure().isEmpty(), qPrintable(r.LastFailure()));

        const DecodedMp3 d = decodeMp3File(dir.filePath("exam.Mp3"));
        QVERIFY2(d.ok, qPrintable(d.error));
        qInfo("open %.3f s, decoded %.3f s", open, d.seconds());
        QVERIFY2(qAbs(d.seconds() - open) <= 0.25, qPrintable(QString("%1 s decoded, %2 s open").arg(d.seconds()).arg(open)));
        QVERIFY(qAbs(dominantFrequency(d.samples, d.channels, int(d.rate)) - SoundServer::toneHz()) <= 5);
    }

    void pauseLeavesOutThePausedTime()
    {
        TAudioRecord r;
        applyExamSettings(r);
        r.setFileName(dir.filePath("paused"));
        r.setOnData([](void *, int32_t) {});
        const double open = record(r, 2.0, 2.0, 2.0);
        QVERIFY2(r.LastFailure().isEmpty(), qPrintable(r.LastFailure()));
        const DecodedMp3 d = decodeMp3File(dir.filePath("paused.Mp3"));
        QVERIFY2(d.ok, qPrintable(d.error));
        qInfo("open %.3f s with 2 s paused, decoded %.3f s", open, d.seconds());
        // About 6 s open less 2 s paused leaves 4 s. Had the pause been recorded, the difference
        // would be near 2 s.
        QVERIFY2(qAbs(d.seconds() - (open - 2.0)) <= 0.3, qPrintable(QString::number(d.seconds())));
    }

    void wavDataMatchesTheCapturedTime()
    {
        TAudioRecord r;
        applyExamSettings(r);
        // Must come before Open, since the kind cannot be changed while recording.
        r.setOutType(WAVFileStream);
        r.setFileName(dir.filePath("exam"));
        r.setOnData([](void *, int32_t) {});
        const double open = record(r, 3.0);
        const WavInfo w = readWav(dir.filePath("exam.wav"));
        QVERIFY2(w.ok, qPrintable(w.error));
        // A frame holds one sample of both channels, so the channel count does not enter: 132300
        // frames at 44100 Hz are 3 s.
        const double seconds = double(w.frames) / w.sampleRate;
        qInfo("open %.3f s, WAV data %.3f s", open, seconds);
        QCOMPARE(w.sampleRate, 44100);
        QCOMPARE(w.channels, 2);
        QVERIFY2(qAbs(seconds - open) <= 0.25, qPrintable(QString::number(seconds)));
    }

    void noServerIsAnErrorAtOpen()
    {
        // Set before Open, and declared before the recorder so that it outlives it.
        ScopedEnv server("PULSE_SERVER", QByteArray("unix:") + QFile::encodeName(dir.filePath("no-such-socket")));
        TAudioRecord r;
        applyExamSettings(r);
        r.setFileName(dir.filePath("noserver"));
        r.setOnData([](void *, int32_t) {});
        // Stays empty if Open does not throw, and the prefix check then fails, so no separate flag
        // is needed.
        QString message;
        try {
            r.Open();
        } catch (const Platform::Error &e) {
            message = e.message();
        }
        QVERIFY2(message.startsWith("无法打开录音设备"), qPrintable(message));
        QVERIFY(!r.Active());
    }

    // The server dies 3 s in; it comes back after `outage` seconds, or
    // (negative) never. The file goes on with silence for the outage and the
    // sound after it, as long as the time open, and the gap is reported.
    void serverKilledMidRecording_data()
    {
        QTest::addColumn<double>("outage");
        QTest::newRow("back after 3 s") << 3.0;
        QTest::newRow("never back") << -1.0;
    }

    void serverKilledMidRecording()
    {
        QFETCH(double, outage);
        // A server of its own, because killing the shared one would take the sound from the other
        // tests.
        PrivateSoundServer doomed;
        QString error;
        if (!doomed.start(&error))
            QFAIL(qPrintable(error));
        ScopedEnv server("PULSE_SERVER", doomed.address().toLocal8Bit());
        TAudioRecord r;
        applyExamSettings(r);
        const QString name = outage >= 0 ? QStringLiteral("back") : QStringLiteral("gone");
        r.setFileName(dir.filePath(name));
        r.setOnData([](void *, int32_t) {});
        QElapsedTimer clock;
        r.Open();
        clock.start();
        QVERIFY(r.Active());
        QCOMPARE(r.SourceName(), QStringLiteral("oer_sink.monitor"));
        QVERIFY(r.SourceIsMonitor());
        QTest::qWait(3000);
        // Measured just before the kill, on the clock that started at Open, so it can be compared
        // with positions in the file.
        const double goneAt = double(clock.nsecsElapsed()) / 1e9;
        QVERIFY(doomed.kill());
        double backAt = -1;
        if (outage >= 0) {
            QTest::qWait(int(outage * 1000));
            if (!doomed.start(&error))
                QFAIL(qPrintable(error));
            backAt = double(clock.nsecsElapsed()) / 1e9;
            // Leaves time to connect again and still have the tone in the last two seconds, which
            // are checked at the end.
            QTest::qWait(3000);
        } else {
            QTest::qWait(3000);
        }
        QVERIFY(r.Active());
        r.Close();
        const double open = double(clock.nsecsElapsed()) / 1e9;
        qInfo("server gone at %.2f s, back at %.2f s, closed at %.2f s", goneAt, backAt, open);
        for (const QString &f : r.Failures())
            qInfo("report: %s", qPrintable(f));

        const DecodedMp3 d = decodeMp3File(dir.filePath(name + QStringLiteral(".Mp3")));
        QVERIFY2(d.ok, qPrintable(d.error));
        qInfo("decoded %.3f s of %.3f open", d.seconds(), open);
        // The outage must be filled: leaving out its 3 s would miss the time open by far more than
        // 0.5 s.
        QVERIFY2(qAbs(d.seconds() - open) <= 0.5, qPrintable(QString::number(d.seconds())));
        QVERIFY(!r.Gaps().isEmpty());
        const TAudioRecord::TGap &gap = r.Gaps().first();
        // Only the beginning is compared, so the cause may carry further detail.
        QVERIFY2(gap.cause.startsWith(Platform::GapCause::serverLost()), qPrintable(gap.cause));
        QVERIFY(qAbs(gap.start - goneAt) < 0.6);
        // Without a return the gap lasts until Close.
        const double gapEnd = outage >= 0 ? backAt : open;
        // Gone at 3.0 s and back at 6.2 s, the gap must be longer than 1.7 s and shorter than 3.8
        // s.
        QVERIFY2(gap.length > gapEnd - goneAt - 1.5 && gap.length < gapEnd - goneAt + 0.6,
                 qPrintable(QString::number(gap.length)));
        // The gap starts about 3 s in, so the report gives minute 0 and a second below ten.
        QVERIFY(r.LastFailure().startsWith(QStringLiteral("录音从 0:0")));
        // The tone before, silence in the gap, and the tone after a return.
        const auto part = [&](double from, double to) {
            // Seconds become a frame number first and are doubled afterwards, so a part begins on
            // a whole stereo frame: 0.5 s at 44100 Hz is frame 22050, index 44100. The end is
            // clamped to the data, the start is not, so it must lie within the recording.
            const auto a = size_t(from * d.rate) * 2, b = std::min(d.samples.size(), size_t(to * d.rate) * 2);
            return std::vector<int16_t>(d.samples.begin() + qsizetype(a), d.samples.begin() + qsizetype(b));
        };
        QVERIFY(qAbs(dominantFrequency(part(0.5, goneAt - 0.2), 2, int(d.rate)) - SoundServer::toneHz()) <= 5);
        // 0.2 s is left off at both ends, as the lossy encoding blurs the edges between tone and
        // silence.
        const std::vector<int16_t> silent = part(gap.start + 0.2, gap.start + gap.length - 0.2);
        // An empty part would leave the peak at 0 and pass the silence check without testing
        // anything.
        QVERIFY(!silent.empty());
        int peak = 0;
        for (int16_t v : silent)
            peak = std::max(peak, std::abs(int(v)));
        // Not compared with 0, because decoded MP3 silence need not be exact zeros.
        QVERIFY2(peak < 50, qPrintable(QString::number(peak)));
        if (outage >= 0)
            QVERIFY(qAbs(dominantFrequency(part(open - 2.0, open - 0.2), 2, int(d.rate)) - SoundServer::toneHz()) <= 5);
    }
};

QTEST_MAIN(TestRecorderPulse)
#include "tst_recorder_pulse.moc"
