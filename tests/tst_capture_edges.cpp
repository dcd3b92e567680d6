// The recorder where a caller's data event does more than return: it throws,
// or closes the recorder and opens it again at once; the batch setting
// changes between the quarters of a block; the device cannot be opened. Every
// output kind that keeps the sound, over the fake input device, read back
// with libmpg123 and libsndfile. Each recording must hold every second the
// device filled for it, in its place, and nothing of another recording.

#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

using namespace Platform;

namespace {

constexpr int kRate = 44100;
// Without a LAME tag (none fits at 32 kbit/s) the decoder cannot trim the
// encoder's delay and padding: up to three frames more than was fed.
constexpr int kSlackFrames = 3 * 1152;
const QString kHandlingFailed = QStringLiteral("录音数据处理失败");

bool isMp3(TOutType kind)
{
    return kind == Mp3FileStream || kind == Mp3MemoryStream;
}

const char *kindName(TOutType kind)
{
    switch (kind) {
    case WAVBuffer:
        return "raw blocks";
    case WAVFileStream:
        return "WAV file";
    case Mp3Buffer:
        return "MP3 blocks";
    case Mp3MemoryStream:
        return "MP3 memory";
    case Mp3FileStream:
        return "MP3 file";
    }
    return "?";
}

const QList<TOutType> kKinds = {Mp3FileStream, Mp3MemoryStream, WAVFileStream, WAVBuffer};

// One recording as its caller saw it.
struct Take
{
    QString path;     // the file kinds
    QByteArray bytes; // the memory stream as the latest event showed it, or the raw blocks
    int events = 0;
};

// A recorder of one kind over the fake device, with a data event that logs
// into the take of the latest Open and then runs the test's own action.
class Rig
{
public:
    Rig(TOutType kind, const QString &folder)
        : m_recorder(std::make_unique<TAudioRecord>()), r(*m_recorder), m_kind(kind), m_folder(folder)
    {
        fake.setSignal(440);
        r.setRecBufferSize(4);
        r.setMp3BitRate(b32);
        r.setMp3CRC(kFalse);
        r.setEncBufferSize(5);
        r.setOutType(kind);
        r.setOnFailure([this](const QString &failure) { failuresHeard << failure; });
        r.setOnData([this](void *data, int32_t count) {
            Take &take = takes.last();
            ++take.events;
            if (m_kind == WAVBuffer)
                take.bytes.append(static_cast<const char *>(data), count);
            else if (m_kind == Mp3MemoryStream)
                take.bytes = QByteArray(static_cast<TMemoryStream *>(data)->memory(), count);
            ++calls;
            if (onCall)
                onCall(calls);
        });
    }

    // A test that failed half-way leaves the recorder open: it is closed
    // while the takes are still there, without the test's action.
    ~Rig()
    {
        onCall = {};
        try {
            if (m_recorder)
                r.Close();
        } catch (...) {
        }
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    void open(const QString &name)
    {
        r.setFileName(QDir(m_folder).filePath(name));
        takes.append(Take{});
        r.Open();
        takes.last().path = r.OutputPath();
    }

    // From inside the data event, too.
    void destroyRecorder() { m_recorder.reset(); }
    bool recorderAlive() const { return bool(m_recorder); }

    FakeWaveInBackend fake;

private:
    std::unique_ptr<TAudioRecord> m_recorder;

public:
    TAudioRecord &r;
    QList<Take> takes;
    int calls = 0;
    std::function<void(int call)> onCall;
    QStringList failuresHeard;

private:
    TOutType m_kind;
    QString m_folder;
};

// The take holds exactly `seconds` of sound (an MP3 up to the encoder's delay
// and padding more), read back independently; with `continuous`, the fake's
// tone runs through it without a step where a second went missing.
void verifyHeard(TOutType kind, const Take &take, double seconds, bool continuous = true)
{
    bool ok = true;
    QString error;
    int64_t frames = 0;
    std::vector<int16_t> samples;
    if (isMp3(kind)) {
        const DecodedMp3 d = kind == Mp3FileStream ? decodeMp3File(take.path) : decodeMp3Bytes(take.bytes);
        ok = d.ok && d.rate == kRate && d.channels == 2;
        error = d.error;
        frames = d.sampleFrames();
        samples = d.samples;
    } else if (kind == WAVFileStream) {
        const WavInfo w = readWav(take.path);
        ok = w.ok && w.sampleRate == kRate && w.channels == 2;
        error = w.error;
        frames = w.frames;
        samples = samplesOf(w.pcm);
    } else {
        frames = take.bytes.size() / 4;
        samples = samplesOf(take.bytes);
    }
    QVERIFY2(ok, qPrintable(error));
    const int64_t fed = std::llround(seconds * kRate);
    const int64_t slack = isMp3(kind) ? kSlackFrames : 0;
    QVERIFY2(frames >= fed && frames <= fed + slack,
             qPrintable(QStringLiteral("heard %1 s, %2 s captured").arg(double(frames) / kRate).arg(seconds)));
    if (!continuous)
        return;
    // A second missing from the middle shows as a jump far above the tone's
    // own slope (about 1030 per sample at 440 Hz, half scale).
    const int step = largestStep(samples, 2, 0, isMp3(kind) ? 2 * 1152 : 0);
    QVERIFY2(step < 2500, qPrintable(QStringLiteral("a step of %1 in the tone").arg(step)));
}

} // namespace

class TestCaptureEdges : public QObject
{
    Q_OBJECT

    QList<BoxRecord> boxes;

    static void kindRows(const std::function<void(TOutType kind, const QString &prefix)> &rows)
    {
        for (TOutType kind : kKinds)
            rows(kind, QString::fromLatin1(kindName(kind)));
    }

    struct EventRow
    {
        const char *name;
        int event; // 1-based data event
        bool flag;
    };

    // Columns kind, eventColumn and flagColumn; the rows for every kind.
    static void eventRows(const char *eventColumn, const char *flagColumn, std::initializer_list<EventRow> rows)
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>(eventColumn);
        QTest::addColumn<bool>(flagColumn);
        kindRows([&](TOutType kind, const QString &name) {
            for (const EventRow &row : rows)
                QTest::addRow("%s, %s", qPrintable(name), row.name) << int(kind) << row.event << row.flag;
        });
    }

    // The second recording, opened already, takes two seconds whole and
    // without a failure.
    static void recordsTwoCleanSeconds(Rig &rig, TOutType k)
    {
        rig.fake.produceSeconds(2);
        pump();
        rig.r.Close();
        QCOMPARE(rig.r.Failures(), QStringList());
        QCOMPARE(rig.takes[1].events, 2 + (isMp3(k) ? 1 : 0));
        verifyHeard(k, rig.takes[1], 2);
    }

private slots:
    void init()
    {
        boxes.clear();
        Application::setBoxHook([this](QMessageBox *box, const BoxRecord &record) {
            boxes << record;
            QMetaObject::invokeMethod(
                box,
                [box] {
                    for (QAbstractButton *b : box->buttons())
                        if (b->text() == "OK" || b->text() == "Yes") {
                            b->click();
                            return;
                        }
                },
                Qt::QueuedConnection);
        });
    }

    void cleanup()
    {
        Application::setBoxHook({});
        if (Lame_Enc::state().streamOpen)
            Lame_Enc::DeInitMp3Stream();
    }

    // A data event that throws is reported (the error box, the failure
    // list); it costs no sound, neither of its own block nor of the next one,
    // whose end it may be waiting for.
    void throwingDataEvent_data()
    {
        // together: the seconds arrive at once, not one by one
        eventRows("throwOn", "together",
                  {{"first event, seconds together", 1, true},
                   {"sixth event, seconds together", 6, true},
                   {"first event, one second at a time", 1, false}});
    }

    void throwingDataEvent()
    {
        QFETCH(int, kind);
        QFETCH(int, throwOn);
        QFETCH(bool, together);
        const auto k = TOutType(kind);
        QTemporaryDir dir;
        Rig rig(k, dir.path());
        rig.onCall = [&](int call) {
            if (call == throwOn)
                throw Error(QStringLiteral("the caller's handler failed"));
        };
        constexpr int kSeconds = 8;
        rig.open("first");
        QVERIFY(rig.r.Active());
        if (together) {
            rig.fake.produceSeconds(kSeconds);
            pump();
        } else {
            for (int i = 0; i < kSeconds; ++i) {
                rig.fake.produceSeconds(1);
                pump();
            }
        }
        rig.r.Close();

        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, BoxKind::Error);
        QVERIFY2(boxes[0].text.contains("the caller's handler failed"), qPrintable(boxes[0].text));
        QCOMPARE(rig.r.Failures(), QStringList{kHandlingFailed});
        QCOMPARE(rig.failuresHeard, QStringList{kHandlingFailed});
        QCOMPARE(rig.takes[0].events, kSeconds + (isMp3(k) ? 1 : 0));
        verifyHeard(k, rig.takes[0], kSeconds);
        if (QTest::currentTestFailed())
            return;

        rig.onCall = {};
        rig.open("second");
        recordsTwoCleanSeconds(rig, k);
        QCOMPARE(boxes.size(), 1);
    }

    // Close from the data event keeps, in the recording it closes, every
    // second the device filled before it; an Open right after, inside the
    // same event, starts a recording with nothing of the first.
    void closeFromTheDataEventThenOpen_data()
    {
        // openInside: else after the event loop ran
        eventRows("closeOn", "openInside",
                  {{"first event, opened at once", 1, true},
                   {"third event, opened at once", 3, true},
                   {"first event, opened later", 1, false}});
    }

    void closeFromTheDataEventThenOpen()
    {
        QFETCH(int, kind);
        QFETCH(int, closeOn);
        QFETCH(bool, openInside);
        const auto k = TOutType(kind);
        QTemporaryDir dir;
        Rig rig(k, dir.path());
        QStringList failuresAtTheStop{"not stopped"};
        rig.onCall = [&](int call) {
            if (call != closeOn)
                return;
            rig.r.Close();
            failuresAtTheStop = rig.r.Failures();
            if (openInside)
                rig.open("second");
        };
        rig.open("first");
        // Four seconds filled before anything is handled.
        rig.fake.produceSeconds(4);
        pump();
        QCOMPARE(bool(rig.r.Active()), openInside);
        if (!openInside)
            rig.open("second");
        QCOMPARE(rig.takes.size(), 2);

        QCOMPARE(failuresAtTheStop, QStringList());
        QCOMPARE(rig.takes[0].events, 4 + (isMp3(k) ? 1 : 0));
        verifyHeard(k, rig.takes[0], 4);
        if (QTest::currentTestFailed())
            return;

        recordsTwoCleanSeconds(rig, k);
        QCOMPARE(rig.failuresHeard, QStringList());
        QCOMPARE(boxes.size(), 0);
    }

    // The stop's own data event (the MP3 stream kinds have one) comes while
    // the output is being finished: an Open from there is refused, never
    // left half-made with no output, and the stopped recording is whole.
    void openFromTheStopsOwnEvent_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("MP3 file") << int(Mp3FileStream);
        QTest::newRow("MP3 memory") << int(Mp3MemoryStream);
    }

    void openFromTheStopsOwnEvent()
    {
        QFETCH(int, kind);
        const auto k = TOutType(kind);
        QTemporaryDir dir;
        Rig rig(k, dir.path());
        rig.onCall = [&](int call) {
            if (call == 3)
                rig.open("second");
        };
        rig.open("first");
        rig.fake.produceSeconds(2);
        pump();
        QString message;
        try {
            rig.r.Close();
        } catch (const Error &e) {
            message = e.message();
        }
        QVERIFY2(!message.isEmpty(), "the Open was taken as done");
        QVERIFY(!rig.r.Active());
        QVERIFY(!rig.fake.isOpen());
        QVERIFY(!Lame_Enc::state().streamOpen);
        QCOMPARE(rig.takes[0].events, 3);
        verifyHeard(k, rig.takes[0], 2);
        if (QTest::currentTestFailed())
            return;

        rig.onCall = {};
        rig.open("second");
        rig.fake.produceSeconds(2);
        pump();
        rig.r.Close();
        QCOMPARE(rig.r.Failures(), QStringList());
        verifyHeard(k, rig.takes.last(), 2);
    }

    // The recorder destroyed from its data event while the next second
    // waits: the destruction's close still hands on every second filled
    // before it, and nothing touches the recorder afterwards.
    void destroyFromTheDataEvent_data()
    {
        QTest::addColumn<int>("kind");
        kindRows([](TOutType kind, const QString &name) { QTest::addRow("%s", qPrintable(name)) << int(kind); });
    }

    void destroyFromTheDataEvent()
    {
        QFETCH(int, kind);
        const auto k = TOutType(kind);
        QTemporaryDir dir;
        Rig rig(k, dir.path());
        rig.onCall = [&](int call) {
            if (call == 1)
                rig.destroyRecorder();
        };
        rig.open("first");
        rig.fake.produceSeconds(3);
        pump();
        QVERIFY(!rig.recorderAlive());
        QVERIFY(!rig.fake.isOpen());
        QVERIFY(!Lame_Enc::state().streamOpen);
        pump();
        QCOMPARE(rig.takes[0].events, 3 + (isMp3(k) ? 1 : 0));
        verifyHeard(k, rig.takes[0], 3);
        QCOMPARE(boxes.size(), 0);
    }

    // The batch setting is read once per block: lowered while a block is in
    // quarters, it applies from the next block on, so the block in progress
    // is kept or dropped whole by the value in force when it began.
    void batchSettingLoweredBetweenQuarters_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("during"); // 1-based block
        QTest::addColumn<double>("kept");
        kindRows([](TOutType kind, const QString &name) {
            if (!isMp3(kind)) {
                // No batches: every second is kept.
                QTest::addRow("%s, 5 to 2 in the fifth second", qPrintable(name)) << int(kind) << 5 << 2 << 5 << 6.0;
                return;
            }
            // The fifth second is kept by 5; the sixth finds 2 < 5 collected
            // and is dropped, ending the batch.
            QTest::addRow("%s, 5 to 2 in the fifth second", qPrintable(name)) << int(kind) << 5 << 2 << 5 << 5.0;
            // The third is kept by 5; the fourth is dropped (1 < 3) and ends
            // the batch; the fifth and sixth make a batch of two.
            QTest::addRow("%s, 5 to 1 in the third second", qPrintable(name)) << int(kind) << 5 << 1 << 3 << 5.0;
            // The second is kept; from the third on every block is dropped.
            QTest::addRow("%s, 5 to -1 in the second second", qPrintable(name)) << int(kind) << 5 << -1 << 2 << 2.0;
        });
    }

    void batchSettingLoweredBetweenQuarters()
    {
        QFETCH(int, kind);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, during);
        QFETCH(double, kept);
        const auto k = TOutType(kind);
        QTemporaryDir dir;
        Rig rig(k, dir.path());
        rig.r.setEncBufferSize(from);
        rig.open("first");
        for (int block = 1; block <= 6; ++block) {
            rig.fake.produceSeconds(1);
            // The notification: the block's first quarter is encoded, the
            // rest waits for the next messages.
            QCoreApplication::sendPostedEvents();
            if (block == during) {
                QCOMPARE(rig.takes[0].events, isMp3(k) ? block - 1 : block);
                rig.r.setEncBufferSize(to);
            }
            pump();
            QCOMPARE(rig.takes[0].events, block);
        }
        rig.r.Close();
        QCOMPARE(rig.r.Failures(), QStringList());
        verifyHeard(k, rig.takes[0], kept, kept == 6.0);
        if (QTest::currentTestFailed())
            return;

        rig.r.setEncBufferSize(from);
        rig.open("second");
        rig.fake.produceSeconds(3);
        pump();
        rig.r.Close();
        QCOMPARE(rig.r.Failures(), QStringList());
        QCOMPARE(rig.takes[1].events, 3 + (isMp3(k) ? 1 : 0));
        verifyHeard(k, rig.takes[1], 3);
    }

    // A device that cannot be opened leaves nothing behind: no file, no
    // encoder stream; the next start under the same name asks nothing and
    // records whole.
    void deviceThatCannotBeOpened_data()
    {
        QTest::addColumn<int>("kind");
        kindRows([](TOutType kind, const QString &name) { QTest::addRow("%s", qPrintable(name)) << int(kind); });
    }

    void deviceThatCannotBeOpened()
    {
        QFETCH(int, kind);
        const auto k = TOutType(kind);
        QTemporaryDir dir;
        Rig rig(k, dir.path());
        rig.fake.failNextOpen(MMSYSERR_NODRIVER, QStringLiteral("Connection refused"));
        QString message;
        try {
            rig.open("exam");
        } catch (const Error &e) {
            message = e.message();
        }
        QVERIFY2(message.startsWith("无法打开录音设备") && message.contains("Connection refused"), qPrintable(message));
        QVERIFY(!rig.r.Active());
        QCOMPARE(rig.r.OutputPath(), QString());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(!Lame_Enc::state().streamOpen);

        rig.open("exam");
        QVERIFY(rig.r.Active());
        QCOMPARE(boxes.size(), 0); // no question about a leftover
        rig.fake.produceSeconds(2);
        pump();
        rig.r.Close();
        QCOMPARE(rig.r.Failures(), QStringList());
        QCOMPARE(rig.takes.last().events, 2 + (isMp3(k) ? 1 : 0));
        verifyHeard(k, rig.takes.last(), 2);
    }
};

QTEST_MAIN(TestCaptureEdges)
#include "tst_capture_edges.moc"
