// Whole exams of other lengths than one minute, file names from start times
// all round the clock, and the end of an exam whose recording the desktop
// cannot open. The window records from the fake device through the real
// recorder and LAME; recordings are read back with libmpg123.

#include "app/Startup.h"
#include "fixtures/ExamWindowRun.h"

#include <QDir>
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
