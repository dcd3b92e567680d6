// What a key gives in each question the candidate meets: Return (or the
// keypad's Enter) presses the box's default answer, Escape its cancelling
// one. The overwrite question of the recorder says "Yes" to Return, the stop
// confirmation and the end-of-exam prompt "OK". The keys go to whatever has
// the focus in the open box, as a real key would.

#include "app/Startup.h"
#include "fixtures/ExamWindowRun.h"

#include <QApplication>
#include <QDir>

using namespace Platform;
using namespace ExamWindowRun;

namespace {

const QDateTime kStart(QDate(2024, 3, 1), QTime(9, 30, 5));

// Presses the key in the open box once its own loop runs, and notes the
// button that the key pressed.
std::function<void(QMessageBox *)> pressKey(int key, QString *pressed)
{
    return [key, pressed](QMessageBox *box) {
        QObject::connect(box, &QMessageBox::buttonClicked, box,
                         [pressed](QAbstractButton *b) { *pressed = b->text(); });
        box->activateWindow();
        QWidget *target = QApplication::focusWidget();
        if (!target || target->window() != box)
            target = box->focusWidget() ? box->focusWidget() : box;
        QTest::keyClick(target, Qt::Key(key));
        // A key that answers nothing must not leave the test waiting.
        if (box->isVisible())
            QMetaObject::invokeMethod(
                box, [box] { box->buttons().last()->click(); }, Qt::QueuedConnection);
    };
}

} // namespace

class TestAnswers : public QObject
{
    Q_OBJECT

    Boxes boxes;
    QStringList opened;

private slots:
    void initTestCase() { initializeApplication(); }

    void init()
    {
        boxes = Boxes();
        boxes.install();
        opened.clear();
        setShellOpenHook([this](const QString &path) {
            opened << path;
            return true;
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

    void keysAnswerEachQuestion_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("answer");
        // clang-format off
        QTest::newRow("overwrite, Return") << kOverwrite << int(Qt::Key_Return) << "Yes";
        QTest::newRow("overwrite, keypad Enter") << kOverwrite << int(Qt::Key_Enter) << "Yes";
        QTest::newRow("overwrite, Escape") << kOverwrite << int(Qt::Key_Escape) << "No";
        QTest::newRow("stop, Return") << kStopQuestion << int(Qt::Key_Return) << "OK";
        QTest::newRow("stop, Escape") << kStopQuestion << int(Qt::Key_Escape) << "Cancel";
        QTest::newRow("exam over, Return") << kExamOver << int(Qt::Key_Return) << "OK";
        QTest::newRow("exam over, Escape") << kExamOver << int(Qt::Key_Escape) << "Cancel";
        // clang-format on
    }

    void keysAnswerEachQuestion()
    {
        QFETCH(QString, question);
        QFETCH(int, key);
        QFETCH(QString, answer);
        const bool agreed = answer == "Yes" || answer == "OK";
        QString pressed;
        boxes.actions[question] = pressKey(key, &pressed);
        Exam e;

        if (question == kOverwrite) {
            // A second start in the same second meets the first recording's file.
            e.w.cmdbeginClick(e.w.cmdbegin);
            e.second(2);
            e.w.cmdendClick(nullptr);
            const QString path = e.w.AudioRecord1->OutputPath();
            const QByteArray first = contents(path);
            setClock(kStart);
            e.w.cmdbeginClick(e.w.cmdbegin);
            QCOMPARE(boxes.texts(), QStringList({question}));
            QCOMPARE(pressed, answer);
            QCOMPARE(e.recording(), agreed);
            if (agreed) {
                e.second(3);
                e.w.cmdendClick(nullptr);
                verifyRecording(path, 3);
            } else {
                QVERIFY(e.idle());
                QCOMPARE(contents(path), first);
            }
            return;
        }

        e.w.cmdbeginClick(e.w.cmdbegin);
        if (question == kStopQuestion) {
            e.second(2);
            QTest::mouseClick(e.w.cmdend, Qt::LeftButton);
            QCOMPARE(boxes.texts(), QStringList({question}));
            QCOMPARE(pressed, answer);
            QCOMPARE(e.idle(), agreed);
            QCOMPARE(e.recording(), !agreed);
            if (!agreed)
                e.w.cmdendClick(nullptr);
            return;
        }

        for (int i = 0; i < 61; ++i)
            e.second();
        const bool terminating = Application::isTerminating();
        clearTermination();
        QCOMPARE(boxes.texts(), QStringList({question}));
        QCOMPARE(pressed, answer);
        QVERIFY(e.idle());
        QCOMPARE(terminating, agreed);
        QCOMPARE(opened, agreed ? QStringList({e.w.AudioRecord1->OutputPath()}) : QStringList());
    }
};

QTEST_MAIN(TestAnswers)
#include "tst_app_answers.moc"
