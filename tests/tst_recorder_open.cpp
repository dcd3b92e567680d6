// An open recorder asked to change course: a second Open, and a change of
// the output kind. Neither may cost a second of what was already collected,
// nor leave the output unfinished. Recordings are read back with libmpg123
// and libsndfile.

#include "fixtures/Audio.h"
#include "fixtures/ExamSettings.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kSecond = 176400; // 44100 Hz, 16-bit, stereo

// Every sample of the decoded recording follows the fake device's sine from
// its first frame: nothing dropped, repeated or reordered on the way. The
// encoder's delay shifts the decoded stream, so the sine is located first.
void verifyWholeTone(const QString &path, double seconds)
{
    const DecodedMp3 d = decodeMp3File(path);
    QVERIFY2(d.ok, qPrintable(d.error));
    QVERIFY2(d.seconds() >= seconds - 0.001 && d.seconds() <= seconds + 3 * 1152 / 44100.0 + 0.03,
             qPrintable(QString("decoded %1 s, fed %2 s").arg(d.seconds()).arg(seconds)));
    QVERIFY(qAbs(dominantFrequency(d.samples, d.channels, int(d.rate)) - 440) < 2);
    // A splice or a lost batch shows as a step far above the tone's own
    // slope (about 0.5 × 32767 × 2π × 440 / 44100 ≈ 1030 per sample).
    const int step = largestStep(d.samples, d.channels, 0, 2 * 1152);
    QVERIFY2(step < 2500, qPrintable(QString("a step of %1 in the decoded tone").arg(step)));
}

} // namespace

class TestRecorderOpen : public QObject
{
    Q_OBJECT

private slots:
    // Open on an open recorder only restarts the batch count: the batch in
    // progress must still reach the file whole.
    void secondOpenKeepsEverySecond_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("mid-batch") << 4 << 8;
        QTest::newRow("batch just begun") << 6 << 3;
        QTest::newRow("nothing yet") << 0 << 7;
    }

    void secondOpenKeepsEverySecond()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        TAudioRecord r;
        applyExamSettings(r);
        int events = 0;
        r.setOnData([&](void *, int32_t) { ++events; });
        r.setFileName(dir.filePath("rec"));
        r.Open();
        QVERIFY(r.Active());
        for (int i = 0; i < before; ++i) {
            fake.produce(kSecond);
            pump();
        }
        r.Open();
        QVERIFY(r.Active());
        QCOMPARE(fake.opens(), 1);
        for (int i = 0; i < after; ++i) {
            fake.produce(kSecond);
            pump();
        }
        r.Close();
        QVERIFY(r.LastFailure().isEmpty());
        QCOMPARE(events, before + after + 1);
        verifyWholeTone(dir.filePath("rec.Mp3"), before + after);
    }

    // Asking for another kind while recording is refused; the kind of the
    // start stays in force to the end, and its output is finished properly.
    void outputKindIsKeptWhileRecording_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("asked");
        QTest::newRow("MP3 file, asked WAV file") << int(Mp3FileStream) << int(WAVFileStream);
        QTest::newRow("MP3 file, asked raw blocks") << int(Mp3FileStream) << int(WAVBuffer);
        QTest::newRow("WAV file, asked MP3 file") << int(WAVFileStream) << int(Mp3FileStream);
        QTest::newRow("MP3 memory, asked MP3 blocks") << int(Mp3MemoryStream) << int(Mp3Buffer);
    }

    void outputKindIsKeptWhileRecording()
    {
        QFETCH(int, kind);
        QFETCH(int, asked);
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440);
        TAudioRecord r;
        applyExamSettings(r);
        r.setOutType(TOutType(kind));
        QByteArray memory;
        r.setOnData([&](void *data, int32_t count) {
            if (kind == Mp3MemoryStream && data) {
                auto *s = static_cast<Platform::TMemoryStream *>(data);
                memory = QByteArray(s->memory(), int(s->size()));
                QCOMPARE(int64_t(count), s->size());
            }
        });
        r.setFileName(dir.filePath("rec"));
        r.Open();
        QVERIFY(r.Active());
        for (int i = 0; i < 3; ++i) {
            fake.produce(kSecond);
            pump();
        }

        bool refused = false;
        try {
            r.setOutType(TOutType(asked));
        } catch (const Platform::Error &) {
            refused = true;
        }
        QVERIFY(refused);
        QCOMPARE(int(r.OutType()), kind);
        // Asking for the kind in force is no change and no error.
        r.setOutType(TOutType(kind));

        for (int i = 0; i < 4; ++i) {
            fake.produce(kSecond);
            pump();
        }
        r.Close();
        QVERIFY2(r.LastFailure().isEmpty(), qPrintable(r.LastFailure()));
        QVERIFY(!QFileInfo::exists(dir.filePath(kind == WAVFileStream ? "rec.Mp3" : "rec.wav")));
        if (kind == WAVFileStream) {
            const WavInfo w = readWav(dir.filePath("rec.wav"));
            QVERIFY2(w.ok, qPrintable(w.error));
            QCOMPARE(w.frames, int64_t(7 * 44100));
        } else if (kind == Mp3FileStream) {
            verifyWholeTone(dir.filePath("rec.Mp3"), 7);
        } else {
            const DecodedMp3 d = decodeMp3Bytes(memory);
            QVERIFY2(d.ok, qPrintable(d.error));
            QVERIFY(d.seconds() >= 7 - 0.001 && d.seconds() <= 7 + 3 * 1152 / 44100.0 + 0.03);
        }

        // Once closed, the kind may change again.
        r.setOutType(TOutType(asked));
        QCOMPARE(int(r.OutType()), asked);
    }
};

QTEST_MAIN(TestRecorderOpen)
#include "tst_recorder_open.moc"
