// The capture engine over the deterministic fake input device: buffer
// cycling, pause, close, failures, and the cases where a careless engine
// would lose sound or touch freed memory.

#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Platform;

namespace {

// Collects every block the recorder hands to a WAVBuffer data event.
struct BlockLog
{
    QList<int> counts;
    QByteArray bytes;
    TWaveInEvent handler()
    {
        return [this](void *data, int32_t count) {
            counts << count;
            bytes.append(static_cast<const char *>(data), count);
        };
    }
};

} // namespace

class TestCapture : public QObject
{
    Q_OBJECT

    QList<BoxRecord> boxes;
    int answer = IDYES;

private slots:
    void init()
    {
        boxes.clear();
        answer = IDYES;
        Application::setBoxHook([this](QMessageBox *box, const BoxRecord &record) {
            boxes << record;
            // Answer once the box's own loop runs.
            QMetaObject::invokeMethod(
                box,
                [box, this] {
                    for (QAbstractButton *b : box->buttons()) {
                        const QString t = b->text();
                        if ((answer == IDYES && t == "Yes") || (answer == IDNO && t == "No") || t == "OK") {
                            b->click();
                            return;
                        }
                    }
                },
                Qt::QueuedConnection);
        });
    }

    void cleanup() { Application::setBoxHook({}); }

    void buffersCycleThroughTheDevice()
    {
        FakeWaveInBackend fake;
        fake.setSignal(440);
        TAudioRecord r;
        r.setRecBufferSize(8);
        BlockLog log;
        r.setOnData(log.handler());
        r.Open();
        QVERIFY(r.Active());
        QCOMPARE(fake.opens(), 1);
        QCOMPARE(fake.starts(), 1);

        // Eight queued seconds take eight seconds of sound without the GUI
        // thread looking; the ninth waits and goes into the first buffer
        // handled and queued again.
        fake.produceSeconds(9);
        pump();
        QCOMPARE(log.counts, QList<int>(9, 176400));
        // Handled buffers were queued again.
        fake.produceSeconds(3);
        pump();
        QCOMPARE(log.counts.size(), 12);
        r.Close();
        QVERIFY(!r.Active());
        QVERIFY2(r.LastFailure().isEmpty(), qPrintable(r.LastFailure()));
        QCOMPARE(r.DroppedBytes(), uint64_t(0));
    }

    void blocksCarryTheDevicesBytesInOrder()
    {
        FakeWaveInBackend fake;
        fake.setSignal(1000);
        TAudioRecord r;
        r.setRecBufferSize(4);
        BlockLog log;
        r.setOnData(log.handler());
        r.Open();
        for (int i = 0; i < 5; ++i) {
            fake.produceSeconds(1);
            pump();
        }
        r.Close();
        QVERIFY(r.LastFailure().isEmpty());
        const std::vector<int16_t> s = samplesOf(log.bytes);
        QCOMPARE(int64_t(s.size()), int64_t(5 * 44100 * 2));
        for (int64_t f : {int64_t(0), int64_t(1), int64_t(44099), int64_t(44100), int64_t(5 * 44100 - 1)})
            QCOMPARE(int(s[size_t(f * 2 + 1)]), fake.sampleAt(f, 1));
        QVERIFY(qAbs(dominantFrequency(s, 2, 44100) - 1000) < 2);
    }

    void zeroBuffersQueueNothing_data()
    {
        QTest::addColumn<int>("buffers");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -3;
    }

    void zeroBuffersQueueNothing()
    {
        QFETCH(int, buffers);
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        TAudioRecord r;
        r.setRecBufferSize(buffers);
        r.setOutType(Mp3FileStream);
        r.setFileName(dir.filePath("none"));
        int events = 0;
        r.setOnData([&](void *, int32_t) { ++events; });
        r.Open();
        QVERIFY(r.Active());
        QCOMPARE(fake.starts(), 1);
        fake.produceSeconds(1);
        pump();
        QCOMPARE(events, 0);
        r.Close();
        QCOMPARE(events, 1); // the close-time event of the finished file
        QVERIFY(QFileInfo(dir.filePath("none.Mp3")).exists());
        QVERIFY(!r.LastFailure().isEmpty()); // the second that had no buffer is reported
    }

    void pauseContinueAndRepeatedCalls()
    {
        FakeWaveInBackend fake;
        TAudioRecord r;
        BlockLog log;
        r.setOnData(log.handler());
        r.Pause(); // closed: nothing
        r.Continue();
        QCOMPARE(fake.stops(), 0);

        r.Open();
        r.Continue(); // without Pause: nothing
        QCOMPARE(fake.starts(), 1);
        fake.produceSeconds(1.5);
        r.Pause();
        r.Pause(); // the second does nothing
        QVERIFY(r.isPause());
        QCOMPARE(fake.stops(), 1);
        pump();
        // The stop handed back the partly filled buffer.
        QCOMPARE(log.counts, (QList<int>{176400, 88200}));
        r.Continue();
        QVERIFY(!r.isPause());
        QCOMPARE(fake.starts(), 2);
        fake.produceSeconds(1);
        pump();
        QCOMPARE(log.counts.size(), 3);
        r.Close();
        r.Close(); // the second does nothing
        QCOMPARE(fake.closes(), 1);
        // Nothing was lost across the pause.
        QCOMPARE(log.bytes.size(), 176400 + 88200 + 176400);
    }

    void closeKeepsEveryCapturedByte()
    {
        FakeWaveInBackend fake;
        TAudioRecord r;
        r.setRecBufferSize(8);
        BlockLog log;
        r.setOnData(log.handler());
        r.Open();
        // Two full buffers wait unhandled, a third is half full.
        fake.produceSeconds(2.5);
        r.Close();
        QCOMPARE(log.counts, (QList<int>{176400, 176400, 88200}));
        pump(); // whatever the stop posted later is ignored
        QCOMPARE(log.counts.size(), 3);
    }

    void closeKeepsTheTailOfAnMp3()
    {
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        TAudioRecord r;
        r.setRecBufferSize(8);
        r.setOutType(Mp3FileStream);
        r.setMp3BitRate(b32);
        r.setMp3CRC(kFalse);
        r.setEncBufferSize(5);
        r.setFileName(dir.filePath("tail"));
        r.setOnData([](void *, int32_t) {});
        r.Open();
        fake.produceSeconds(3);
        pump();
        fake.produceSeconds(4.5); // never handled before Close
        r.Close();
        const DecodedMp3 d = decodeMp3File(dir.filePath("tail.Mp3"));
        QVERIFY2(d.ok, qPrintable(d.error));
        QVERIFY2(qAbs(d.seconds() - 7.5) < 0.1, qPrintable(QString::number(d.seconds())));
    }

    // A second from the device is encoded over four messages of the hidden
    // window, a quarter each, and OnData follows the last; the MP3 is byte
    // for byte the one that encoding each block whole gives, also when the
    // stop comes while a block is still in pieces.
    void blocksAreEncodedAPieceAtATime()
    {
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        const auto configure = [&](TAudioRecord &r, const QString &name) {
            r.setOutType(Mp3FileStream);
            r.setMp3BitRate(b32);
            r.setMp3CRC(kFalse);
            r.setEncBufferSize(5);
            r.setFileName(dir.filePath(name));
        };
        TAudioRecord r;
        configure(r, "pieces");
        QMutex lock;
        QByteArray pcm;
        r.setOnSound([&](const void *data, size_t count) {
            QMutexLocker locked(&lock);
            pcm.append(static_cast<const char *>(data), qsizetype(count));
        });
        int events = 0;
        r.setOnData([&](void *, int32_t) { ++events; });
        r.Open();
        fake.produceSeconds(1);
        QList<int> afterEachRound;
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::sendPostedEvents();
            afterEachRound << events;
        }
        QCOMPARE(afterEachRound, (QList<int>{0, 0, 0, 1, 1}));
        fake.produceSeconds(6);
        pump();
        QCOMPARE(events, 7);
        fake.produceSeconds(2.5);
        QCoreApplication::sendPostedEvents(); // each block has its first piece
        r.Close();
        QCOMPARE(r.LastFailure(), QString());
        QCOMPARE(events, 10 + 1);

        // The same sound, each block encoded whole.
        TAudioRecord whole;
        configure(whole, "whole");
        whole.setOnData([](void *, int32_t) {});
        QVERIFY(whole.PrepareOutput());
        QCOMPARE(pcm.size(), qsizetype(9.5 * 176400));
        for (qsizetype at = 0; at < pcm.size(); at += 176400) {
            const qsizetype n = qMin(qsizetype(176400), pcm.size() - at);
            whole.ProcessBlock(pcm.constData() + at, int32_t(n));
        }
        whole.FinishOutput();
        const QByteArray expected = contents(whole.OutputPath());
        QVERIFY(expected.size() > 30000);
        QVERIFY(contents(r.OutputPath()) == expected);
    }

    void declinedOverwriteOpensNoDevice()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("exists.Mp3");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me");
        }
        FakeWaveInBackend fake;
        TAudioRecord r;
        r.setOutType(Mp3FileStream);
        r.setFileName(dir.filePath("exists"));
        r.setOnData([](void *, int32_t) {});
        answer = IDNO;
        r.Open();
        QVERIFY(!r.Active());
        QCOMPARE(fake.opens(), 0);
        QVERIFY(!Lame_Enc::state().streamOpen);
        r.Open(); // asks again
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].text, QString("目标文件已经存在，要覆盖吗？"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
    }

    void openOnAnOpenRecorderOnlyResetsTheBatch()
    {
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        TAudioRecord r;
        r.setOutType(Mp3MemoryStream);
        r.setEncBufferSize(5);
        r.setOnData([](void *, int32_t) {});
        r.Open();
        fake.produceSeconds(3);
        pump();
        QCOMPARE(r.batchCount(), 3);
        r.Open();
        QCOMPARE(r.batchCount(), 0);
        QCOMPARE(fake.opens(), 1);
        r.Close();
    }

    void failedDeviceOpenIsAnError()
    {
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.failNextOpen(MMSYSERR_NODRIVER, "Connection refused");
        TAudioRecord r;
        r.setOutType(Mp3FileStream);
        r.setFileName(dir.filePath("nodevice"));
        r.setOnData([](void *, int32_t) {});
        QString message;
        try {
            r.Open();
        } catch (const Error &e) {
            message = e.message();
        }
        QVERIFY2(message.startsWith("无法打开录音设备"), qPrintable(message));
        QVERIFY(message.contains("Connection refused"));
        QVERIFY(!r.Active());
        QVERIFY(!Lame_Enc::state().streamOpen); // the output was finished
        // A later Open works.
        r.Open();
        QVERIFY(r.Active());
        r.Close();
    }

    void lostDeviceKeepsTheRecording()
    {
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        TAudioRecord r;
        r.setRecBufferSize(8);
        r.setOutType(Mp3FileStream);
        r.setMp3BitRate(b32);
        r.setEncBufferSize(5);
        r.setFileName(dir.filePath("lost"));
        r.setOnData([](void *, int32_t) {});
        r.Open();
        fake.produceSeconds(4);
        fake.loseDevice("Connection terminated");
        pump();
        QVERIFY(r.Active());
        QVERIFY2(r.LastFailure().contains("Connection terminated"), qPrintable(r.LastFailure()));
        r.Close();
        const DecodedMp3 d = decodeMp3File(dir.filePath("lost.Mp3"));
        QVERIFY2(d.ok, qPrintable(d.error));
        QVERIFY(qAbs(d.seconds() - 4) < 0.1);
        // The next recording starts without the old failure.
        r.setFileName(dir.filePath("after"));
        r.Open();
        QVERIFY(r.LastFailure().isEmpty());
        r.Close();
    }

    void staleNotificationsAreIgnored()
    {
        FakeWaveInBackend fake;
        TAudioRecord r;
        BlockLog log;
        r.setOnData(log.handler());
        r.Open();
        fake.produceSeconds(1);
        pump();
        r.Close();
        r.Open();
        // A notification of the closed session naming a freed header, and
        // one naming nothing at all.
        r.Handle()->post(MM_WIM_DATA, 1, 0x1234);
        r.Handle()->post(MM_WIM_DATA, 0, 0);
        pump();
        QCOMPARE(log.counts.size(), 1);
        r.Close();
    }

    void closeFromInsideTheDataEvent()
    {
        FakeWaveInBackend fake;
        TAudioRecord r;
        r.setRecBufferSize(4);
        int events = 0;
        r.setOnData([&](void *, int32_t) {
            if (++events == 2)
                r.Close();
        });
        r.Open();
        fake.produceSeconds(3);
        pump();
        QVERIFY(!r.Active());
        QCOMPARE(events, 3); // the third second was filled before the close and is kept
        fake.produceSeconds(1);
        pump();
        QCOMPARE(events, 3);
        r.Open(); // and the recorder is usable again
        fake.produceSeconds(1);
        pump();
        QCOMPARE(events, 4);
        r.Close();
    }

    void destroyFromInsideTheDataEvent()
    {
        FakeWaveInBackend fake;
        auto *r = new TAudioRecord;
        int events = 0;
        r->setOnData([&](void *, int32_t) {
            if (++events == 1)
                delete r;
        });
        r->Open();
        fake.produceSeconds(2);
        pump();
        // The destructor's close still delivered the second that was waiting.
        QCOMPARE(events, 2);
        QVERIFY(!fake.isOpen());
        pump();
    }

    void destroyingAnOpenRecorderFinishesTheOutput()
    {
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        {
            TAudioRecord r;
            r.setOutType(Mp3FileStream);
            r.setMp3BitRate(b32);
            r.setFileName(dir.filePath("destroyed"));
            r.setOnData([](void *, int32_t) {});
            r.Open();
            fake.produceSeconds(2);
            pump();
        }
        QVERIFY(!fake.isOpen());
        const DecodedMp3 d = decodeMp3File(dir.filePath("destroyed.Mp3"));
        QVERIFY2(d.ok, qPrintable(d.error));
        QVERIFY(qAbs(d.seconds() - 2) < 0.1);
    }

    void endSessionQueryIsAnsweredYes()
    {
        FakeWaveInBackend fake;
        TAudioRecord r;
        r.Open();
        QCOMPARE(r.Handle()->send(WM_QUERYENDSESSION, 0, 0), intptr_t(1));
        QCOMPARE(r.Handle()->send(0x1234, 0, 0), intptr_t(0));
        QVERIFY(r.Active());
        r.Close();
    }

    void failingDataEventTakesOneBufferOutOfCirculation()
    {
        FakeWaveInBackend fake;
        TAudioRecord r;
        r.setRecBufferSize(2);
        int events = 0;
        r.setOnData([&](void *, int32_t) {
            if (++events == 1)
                throw Error("handler failed");
        });
        answer = IDYES;
        r.Open();
        fake.produceSeconds(1);
        pump();
        QCOMPARE(boxes.size(), 1); // the error box
        QCOMPARE(boxes[0].kind, BoxKind::Error);
        fake.produceSeconds(2);
        pump();
        // One buffer left in circulation; the second that found it busy
        // waited for it.
        QCOMPARE(events, 3);
        r.Close();
        QVERIFY(!r.LastFailure().isEmpty());
    }
};

QTEST_MAIN(TestCapture)
#include "tst_capture.moc"
