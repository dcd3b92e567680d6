// The recorder over the real sound server (scripts/sound-server): what was
// said between Open and Close is what the file holds.

#include "fixtures/Audio.h"
#include "fixtures/ExamSettings.h"
#include "fixtures/SoundServer.h"
#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

class TestRecorderPulse : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Records for the given phases: seconds recording, then (if any) seconds
    // paused, then seconds recording again. Returns the seconds spent open.
    double record(TAudioRecord &r, double seconds, double paused = 0, double after = 0)
    {
        QElapsedTimer clock;
        r.Open();
        clock.start();
        [&] { QVERIFY(r.Active()); }();
        QTest::qWait(int(seconds * 1000));
        if (paused > 0) {
            r.Pause();
            QTest::qWait(int(paused * 1000));
            r.Continue();
            QTest::qWait(int(after * 1000));
        }
        r.Close();
        return double(clock.nsecsElapsed()) / 1e9;
    }

private slots:
    void initTestCase()
    {
        if (SoundServer::address().isEmpty())
            QSKIP(SoundServer::missingServerMessage());
    }

    void mp3HoldsEverySecondUntilClose()
    {
        TAudioRecord r;
        applyExamSettings(r);
        r.setFileName(dir.filePath("exam"));
        r.setOnData([](void *, int32_t) {});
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
        QVERIFY2(qAbs(d.seconds() - (open - 2.0)) <= 0.3, qPrintable(QString::number(d.seconds())));
    }

    void wavDataMatchesTheCapturedTime()
    {
        TAudioRecord r;
        applyExamSettings(r);
        r.setOutType(WAVFileStream);
        r.setFileName(dir.filePath("exam"));
        r.setOnData([](void *, int32_t) {});
        const double open = record(r, 3.0);
        const WavInfo w = readWav(dir.filePath("exam.wav"));
        QVERIFY2(w.ok, qPrintable(w.error));
        const double seconds = double(w.frames) / w.sampleRate;
        qInfo("open %.3f s, WAV data %.3f s", open, seconds);
        QCOMPARE(w.sampleRate, 44100);
        QCOMPARE(w.channels, 2);
        QVERIFY2(qAbs(seconds - open) <= 0.25, qPrintable(QString::number(seconds)));
    }

    void noServerIsAnErrorAtOpen()
    {
        ScopedEnv server("PULSE_SERVER", QByteArray("unix:") + QFile::encodeName(dir.filePath("no-such-socket")));
        TAudioRecord r;
        applyExamSettings(r);
        r.setFileName(dir.filePath("noserver"));
        r.setOnData([](void *, int32_t) {});
        QString message;
        try {
            r.Open();
        } catch (const Platform::Error &e) {
            message = e.message();
        }
        QVERIFY2(message.startsWith("无法打开录音设备"), qPrintable(message));
        QVERIFY(!r.Active());
    }

    void serverStoppedMidRecording()
    {
        PrivateSoundServer doomed;
        QString error;
        if (!doomed.start(&error))
            QFAIL(qPrintable(error));
        ScopedEnv server("PULSE_SERVER", doomed.address().toLocal8Bit());
        TAudioRecord r;
        applyExamSettings(r);
        r.setFileName(dir.filePath("doomed"));
        r.setOnData([](void *, int32_t) {});
        r.Open();
        QVERIFY(r.Active());
        QTest::qWait(3000);
        QVERIFY(doomed.kill());
        QTest::qWait(1000);
        QVERIFY(r.Active());
        r.Close();
        QVERIFY2(!r.LastFailure().isEmpty(), "the lost server is not reported");
        qInfo("failure: %s", qPrintable(r.LastFailure()));
        const DecodedMp3 d = decodeMp3File(dir.filePath("doomed.Mp3"));
        QVERIFY2(d.ok, qPrintable(d.error));
        qInfo("decoded %.3f s of about 3", d.seconds());
        QVERIFY(d.seconds() > 2.5 && d.seconds() < 3.6);
    }
};

QTEST_MAIN(TestRecorderPulse)
#include "tst_recorder_pulse.moc"
