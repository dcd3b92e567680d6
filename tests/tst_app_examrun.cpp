// Whole exams of other lengths than one minute, file names from start times
// all round the clock, and the end of an exam whose recording the desktop
// cannot open. The window records from the fake device through the real
// recorder and LAME; recordings are read back with libmpg123.

#include "app/Startup.h"
#include "fixtures/ExamWindowRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

using namespace Platform;
using namespace ExamWindowRun;

namespace {
const QDateTime kStart(QDate(2024, 3, 1), QTime(9, 30, 5));
}

class TestExamRun : public QObject
{
    Q_OBJECT

    Boxes boxes;
    QStringList opened;
    bool openSucceeds = true;

private slots:
    void initTestCase() { initializeApplication(); }

    void init()
    {
        boxes = Boxes();
        boxes.install();
        opened.clear();
        openSucceeds = true;
        setShellOpenHook([this](const QString &path) {
            opened << path;
            return openSucceeds;
        });
        setClock(kStart);
        Recording = false;
    }

    void cleanup()
    {
        Application::setBoxHook({});
        setShellOpenHook({});
        setProgramFolder(QString());
        resetClock();
    }

    // The bar's range and the stop follow the exam length: an exam of n
    // minutes records through tick n × 60 and stops on the next one.
    void examLengthSetsTheRangeAndTheStop_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::newRow("2 minutes") << 2;
        QTest::newRow("3 minutes") << 3;
    }

    void examLengthSetsTheRangeAndTheStop()
    {
        QFETCH(int, minutes);
        const int seconds = minutes * 60;
        Exam e(minutes);
        boxes.answers[kExamOver] = "Cancel";
        e.w.cmdbeginClick(e.w.cmdbegin);
        QCOMPARE(e.w.ProgressBar1->minimum(), 0);
        QCOMPARE(e.w.ProgressBar1->maximum(), seconds);
        for (int i = 1; i <= seconds; ++i) {
            e.second();
            if (!e.recording())
                QFAIL(qPrintable(QString("the recording stopped on tick %1 of a %2-minute exam").arg(i).arg(minutes)));
        }
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(e.w.ProgressBar1->value(), seconds - 1);

        e.second();
        QCOMPARE(e.w.Timer1Tag, seconds + 1);
        QVERIFY(e.idle());
        QCOMPARE(boxes.texts(), QStringList({kExamOver}));
        QCOMPARE(e.w.ProgressBar1->value(), seconds);
        QCOMPARE(contents(e.copyPath()), contents(e.w.AudioRecord1->OutputPath()));
        verifyRecording(e.copyPath(), seconds + 1);
    }

    // The exam ends by the clock the window shows, not by the count of ticks:
    // a program held (stopped, swapped out) misses its ticks, gets one late
    // tick when it runs again, and finds the sound of the hold kept for it.
    // The bar goes by the same clock.
    void heldProgramStopsByTheClock_data()
    {
        QTest::addColumn<int>("heldAt");
        QTest::addColumn<int>("heldFor");
        QTest::addColumn<int>("stopsAt");
        QTest::newRow("30 s mid-exam") << 20 << 30 << 61;
        QTest::newRow("up to the last second") << 30 << 30 << 61;
        QTest::newRow("to past the end") << 40 << 40 << 80;
    }

    void heldProgramStopsByTheClock()
    {
        QFETCH(int, heldAt);
        QFETCH(int, heldFor);
        QFETCH(int, stopsAt);
        Exam e;
        boxes.answers[kExamOver] = "Cancel";
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < heldAt; ++i)
            e.second();
        e.fake.produceSeconds(heldFor);
        pump();
        advanceClock(heldFor * 1000);
        e.w.Timer1Timer(e.w.Timer1);
        int at = heldAt + heldFor;
        QCOMPARE(e.w.lbltime->text(), QStringLiteral("录音 0:%1:%2").arg(at / 60).arg(at % 60));
        if (at < 61) {
            QVERIFY(e.recording());
            e.second();
            QCOMPARE(e.w.ProgressBar1->value(), at);
            ++at;
        }
        while (e.recording() && at < 200) {
            e.second();
            ++at;
        }
        QCOMPARE(at, stopsAt);
        QVERIFY(e.idle());
        QCOMPARE(e.w.Timer1Tag, heldAt + 1 + (stopsAt - heldAt - heldFor));
        QCOMPARE(e.w.ProgressBar1->value(), 60);
        QCOMPARE(boxes.texts(), QStringList({kExamOver}));
        verifyRecording(e.copyPath(), stopsAt);
    }

    // The machine's date and time set while recording (by hand, by the time
    // service, a change to summer time) move neither the time shown nor the
    // stop, nor make a span without signal.
    void clockSetWhileRecording_data()
    {
        QTest::addColumn<qint64>("jumpSeconds");
        QTest::newRow("an hour back") << qint64(-3600);
        QTest::newRow("a day on") << qint64(86400);
    }

    void clockSetWhileRecording()
    {
        QFETCH(qint64, jumpSeconds);
        Exam e;
        boxes.answers[kExamOver] = "Cancel";
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 10; ++i)
            e.second();
        setClock(kStart.addSecs(10 + jumpSeconds));
        for (int i = 10; i < 60; ++i)
            e.second();
        QVERIFY(e.recording());
        QCOMPARE(e.w.lbltime->text(), QStringLiteral("录音 0:1:0"));
        e.second();
        QVERIFY(e.idle());
        QCOMPARE(boxes.texts(), QStringList({kExamOver}));
        verifyRecording(e.copyPath(), 61);
    }

    // Ticks out of step with the start (after a hold, the timer keeps the
    // step of its late tick): the last part is timed on its own, so the stop
    // comes when the clock reaches the length, not up to a second later.
    void stopOnTheClockBetweenTicks()
    {
        resetClock();
        Exam e;
        boxes.answers[kExamOver] = "Cancel";
        e.fake.setAutoFill(true, 176400);
        QElapsedTimer waited;
        waited.start();
        e.w.cmdbeginClick(e.w.cmdbegin);
        advanceClock(58500);
        e.w.Timer1Timer(e.w.Timer1);
        QVERIFY(e.recording());
        // The fixture's timer ticks once a day: only the timed last part
        // ends the exam, and not before the clock reaches 61 s.
        QTRY_VERIFY_WITH_TIMEOUT(!Recording, 10000);
        QVERIFY2(waited.elapsed() >= 2500, qPrintable(QString::number(waited.elapsed())));
        QVERIFY(e.idle());
        QCOMPARE(e.w.Timer1Tag, 1);
        QCOMPARE(boxes.texts().last(), kExamOver);
    }

    // "yymmddhhmmss" on the 24-hour clock with a two-digit year.
    void fileNameFromTheStartTime_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QString>("stamp");
        // clang-format off
        QTest::newRow("afternoon") << QDateTime(QDate(2024, 3, 1), QTime(13, 5, 9)) << "240301130509";
        QTest::newRow("evening") << QDateTime(QDate(2024, 3, 1), QTime(23, 59, 59)) << "240301235959";
        QTest::newRow("noon") << QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0)) << "240301120000";
        QTest::newRow("midnight") << QDateTime(QDate(2024, 3, 1), QTime(0, 0, 0)) << "240301000000";
        QTest::newRow("year 2009, December") << QDateTime(QDate(2009, 12, 31), QTime(18, 30, 7)) << "091231183007";
        QTest::newRow("year 2000") << QDateTime(QDate(2000, 1, 2), QTime(3, 4, 5)) << "000102030405";
        // clang-format on
    }

    void fileNameFromTheStartTime()
    {
        QFETCH(QDateTime, start);
        QFETCH(QString, stamp);
        setClock(start);
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        QVERIFY(e.recording());
        QCOMPARE(e.w.AudioRecord1->FileName(), e.folder() + stamp + "_12_abc");
        e.second();
        e.w.cmdendClick(nullptr);
        QCOMPARE(QDir(e.folder()).entryList(QDir::Files),
                 QStringList({stamp + "_12_abc.Mp3", stamp + "_12_abc.Mp3.json"}));
    }

    // The user asked to check the recording and the desktop cannot open it:
    // the program says where the file is, then ends as it would have.
    void recordingTheDesktopCannotOpen()
    {
        openSucceeds = false;
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 61; ++i)
            e.second();
        const bool terminating = Application::isTerminating();
        clearTermination();
        QVERIFY(terminating);
        QVERIFY(e.idle());
        const QString recording = e.w.AudioRecord1->OutputPath();
        QCOMPARE(opened, QStringList({recording}));
        QCOMPARE(boxes.texts(), QStringList({kExamOver, QStringLiteral("无法打开录音文件 ") + recording}));
        QCOMPARE(boxes.seen[1].kind, BoxKind::Plain);
        verifyRecording(recording, 61);
    }
};

QTEST_MAIN(TestExamRun)
#include "tst_app_examrun.moc"
