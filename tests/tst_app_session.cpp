// Log-off and shutdown while an exam records: the session manager's request
// reaches the window, which asks the session to stay, says why when the
// session lets it speak, and records on. While idle the session may end.

#include "app/SessionEnd.h"
#include "app/Startup.h"
#include "fixtures/ExamWindowRun.h"

#include <QApplication>

using namespace Platform;
using namespace ExamWindowRun;

namespace {

// A session manager that notes what the window asked of it.
struct StandInSession : SessionEndRequest
{
    bool interaction = true;
    int releases = 0;
    int cancels = 0;
    bool allowsInteraction() override { return interaction; }
    void release() override { ++releases; }
    void cancel() override { ++cancels; }
};

} // namespace

class TestSession : public QObject
{
    Q_OBJECT

    Boxes boxes;

private slots:
    void initTestCase() { initializeApplication(); }

    void init()
    {
        boxes = Boxes();
        boxes.install();
        setClock(QDateTime(QDate(2024, 3, 1), QTime(9, 30, 5)));
        Recording = false;
    }

    void cleanup()
    {
        Application::setBoxHook({});
        setProgramFolder(QString());
        resetClock();
    }

    void endOfSession_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("interaction");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("told");
        QTest::newRow("recording, may speak") << true << true << true << true;
        QTest::newRow("recording, may not speak") << true << false << true << false;
        QTest::newRow("idle, may speak") << false << true << false << false;
        QTest::newRow("idle, may not speak") << false << false << false << false;
    }

    void endOfSession()
    {
        QFETCH(bool, recording);
        QFETCH(bool, interaction);
        QFETCH(bool, refused);
        QFETCH(bool, told);
        Exam e;
        if (recording) {
            e.w.cmdbeginClick(e.w.cmdbegin);
            e.second(2);
        }
        StandInSession session;
        session.interaction = interaction;
        e.w.commitSessionData(session);

        QCOMPARE(session.cancels, refused ? 1 : 0);
        // Interaction the session granted is handed back once done.
        QCOMPARE(session.releases, told ? 1 : 0);
        QCOMPARE(boxes.texts(), told ? QStringList({kCannotQuit}) : QStringList());
        if (told) {
            QCOMPARE(boxes.seen[0].kind, BoxKind::Plain);
            QCOMPARE(boxes.seen[0].caption, QStringLiteral("口语录音考试程序"));
        }
        QCOMPARE(e.recording(), recording);
        if (!recording)
            return;

        // The recording goes on, whole, to its stop.
        e.second(2);
        e.w.cmdendClick(nullptr);
        QVERIFY(e.idle());
        verifyRecording(e.w.AudioRecord1->OutputPath(), 4);

        // Once stopped, the next request lets the session end.
        StandInSession later;
        e.w.commitSessionData(later);
        QCOMPARE(later.cancels, 0);
        QCOMPARE(boxes.seen.size(), told ? 1 : 0);
    }

    // The application's own session manager reaches the window through Qt's
    // request. This platform's manager lets nobody speak, so nothing is shown
    // and the recording goes on.
    void requestArrivesThroughQt()
    {
        auto *manager = qApp->findChild<QSessionManager *>();
        if (!manager)
            QSKIP("this Qt keeps no session manager");
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        e.second();
        emit qApp->commitDataRequest(*manager);
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(e.recording());
        e.second();
        e.w.cmdendClick(nullptr);
        verifyRecording(e.w.AudioRecord1->OutputPath(), 2);
    }
};

QTEST_MAIN(TestSession)
#include "tst_app_session.moc"
