// The exam window from the keyboard: Enter presses the focused button as the
// space bar does, so "开始录音" starts a recording and "终止录音" asks the stop
// question; a held Enter presses once.

#include "app/Startup.h"
#include "fixtures/ExamWindowRun.h"

#include <QApplication>
#include <QKeyEvent>

using namespace Platform;
using namespace ExamWindowRun;

class TestKeyboard : public QObject
{
    Q_OBJECT

    Boxes boxes;

    // The key goes where a real one would: to the focused widget of the
    // active window.
    static void pressFocused(int key, bool autoRepeat = false)
    {
        QWidget *target = QApplication::focusWidget();
        QVERIFY(target);
        const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text, autoRepeat);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text, autoRepeat);
        QApplication::sendEvent(target, &press);
        QApplication::sendEvent(target, &release);
        pump();
    }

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

    void keysPressTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("space bar") << int(Qt::Key_Space);
    }

    void keysPressTheFocusedButton()
    {
        QFETCH(int, key);
        Exam e;
        e.w.show();
        e.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&e.w));
        QCOMPARE(QApplication::focusWidget(), e.w.cmdbegin);

        pressFocused(key);
        QVERIFY(e.recording());
        e.second(2);

        // The start button is disabled now; the focus is on the stop button.
        e.w.cmdend->setFocus();
        QCOMPARE(QApplication::focusWidget(), e.w.cmdend);
        boxes.answers[kStopQuestion] = "OK";
        pressFocused(key);
        QCOMPARE(boxes.texts(), QStringList({kStopQuestion}));
        QVERIFY(e.idle());
        verifyRecording(e.w.AudioRecord1->OutputPath(), 2);
    }

    // A held key repeats its press; the button is pressed by the first one
    // only, so a held Enter cannot start and at once ask to stop.
    void heldEnterPressesOnce()
    {
        Exam e;
        e.w.show();
        e.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&e.w));
        e.w.cmdend->setEnabled(true);
        e.w.cmdend->setFocus();
        pressFocused(Qt::Key_Return, true);
        QVERIFY(boxes.seen.isEmpty());
        e.w.cmdend->setEnabled(false);
        e.w.cmdbegin->setFocus();
        pressFocused(Qt::Key_Return, true);
        QVERIFY(e.idle());
        pressFocused(Qt::Key_Return);
        QVERIFY(e.recording());
        e.w.cmdendClick(nullptr);
    }
};

QTEST_MAIN(TestKeyboard)
#include "tst_app_keyboard.moc"
