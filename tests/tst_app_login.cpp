// The candidate login dialog: its controls, the keyboard flow, and the result
// each way of ending it gives, driven through real key events while the
// dialog's own modal loop runs.

#include "app/LoginDialog.h"
#include "app/Startup.h"
#include "platform/Application.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

using Platform::mrCancel;
using Platform::mrOk;

namespace {

// A key as the user types it: to the widget that has the dialog's focus.
void press(QWidget *window, Qt::Key key)
{
    // Looked up at each call, so a key that moves the focus sends the next press to the new
    // widget. With no focus widget in the window, the window itself gets the key.
    QWidget *target = window->focusWidget() ? window->focusWidget() : window;
    QTest::keyClick(target, key);
}

// Text of any script, one key event per character.
void type(QWidget *window, const QString &text)
{
    // The character travels as the event's text with no real key code, which is how "张三" can be
    // sent: two clicks, one for each character. Unlike press(), there is no fallback, so a widget
    // in the window must have the focus.
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, window->focusWidget(), Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Runs the dialog modally and does the steps while its loop runs. When the
// steps leave the dialog open, it is closed so the test cannot hang; the
// returned flag says whether that was needed.
struct ModalRun
{
    // Starts at -1, the same value runModal() passes to done() when it has to close the dialog
    // itself.
    int result = -1;
    bool stillOpenAfterSteps = false;
};

// ShowModal() blocks until the dialog ends, so the steps are queued first and run from inside its
// loop. The caller gets the result only after the dialog has closed, and should do its checks of
// the outcome then.
ModalRun runModal(Tfrmlogin &dialog, const std::function<void()> &steps)
{
    ModalRun run;
    QTimer::singleShot(0, &dialog, [&] {
        // Keyboard focus belongs to the application's active window, so the dialog is made active
        // before the steps send keys or move the focus.
        QApplication::setActiveWindow(&dialog);
        steps();
        // A step that ended the dialog has already hidden it, so visibility tells the two cases
        // apart. A QVERIFY that fails inside the steps returns only from their own lambda, so
        // control still gets here and the loop is ended.
        if (dialog.isVisible()) {
            run.stillOpenAfterSteps = true;
            dialog.done(-1);
        }
    });
    run.result = dialog.ShowModal();
    return run;
}

// Clears Qt's "quit now" state that a termination request leaves behind, so
// that later modal loops in this process run again.
void clearTermination()
{
    Platform::Application::resetTermination();
    // Qt resets its quit state on entering the main loop. The zero timer is queued before exec()
    // so that the loop ends at once instead of waiting for events.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

} // namespace

// Each test that needs a dialog builds its own, so box contents and focus do not carry over. The
// application object is shared, which is why a termination request has to be undone before the
// next row runs.
class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initializeApplication(); }

    void windowDefinition()
    {
        Tfrmlogin d;
        QCOMPARE(d.windowTitle(), QString("LOGIN"));
        QCOMPARE(d.size(), QSize(645, 270));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(d.minimumSize(), d.maximumSize());
        QVERIFY(!(d.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(d.windowFlags() & Qt::WindowMinimizeButtonHint));
        QCOMPARE(d.font().pixelSize(), 16);

        struct Row
        {
            const char *name;
            QRect geometry;
            QString text;
        };
        // Rectangles are x, y, width and height within the parent. The text is compared for the
        // push buttons alone; the empty strings of the other rows are not checked.
        const Row rows[] = {
            {"txtno", {216, 99, 258, 24}, ""},       {"txtname", {216, 136, 258, 24}, ""},
            {"cmdok", {120, 200, 97, 33}, "确定"},   {"cmdreset", {251, 200, 97, 33}, "重填"},
            {"Button1", {378, 200, 97, 33}, "取消"}, {"Image", {472, 8, 165, 61}, ""},
        };
        for (const Row &r : rows) {
            auto *w = d.findChild<QWidget *>(r.name);
            QVERIFY2(w, r.name);
            QCOMPARE(w->geometry(), r.geometry);
            if (auto *b = qobject_cast<QPushButton *>(w)) {
                QCOMPARE(b->text(), r.text);
                // Enter in a box must never press a button by itself.
                QVERIFY2(!b->autoDefault() && !b->isDefault(), r.name);
            }
        }
        // The labels sit where they were designed and show their whole text.
        for (auto [name, pos, text] : {std::tuple{"lblno", QPoint(120, 107), QString("考号：")},
                                       std::tuple{"Label1", QPoint(120, 139), QString("姓名：")}}) {
            auto *l = d.findChild<QLabel *>(name);
            QVERIFY2(l, name);
            QCOMPARE(l->pos(), pos);
            QCOMPARE(l->text(), text);
            // The size hint is the width the text needs in the current font, so a narrower label
            // would cut it off.
            QVERIFY(l->width() >= l->sizeHint().width());
        }
        auto *logo = d.findChild<QLabel *>("Image");
        // This is the size of the stored picture, not of the 165 by 61 label that shows it.
        QCOMPARE(logo->pixmap().size(), QSize(500, 187));
        QVERIFY(logo->pixmap().hasAlphaChannel());

        // Tab order: the boxes, then the buttons.
        QCOMPARE(d.txtno->nextInFocusChain(), d.txtname);
        // The focus chain also holds widgets that Tab passes over, such as labels, so the inner
        // loop skips whatever lacks the TabFocus bit. The check above is stricter: nothing at all
        // may stand between the two boxes.
        QWidget *w = d.txtname;
        QStringList order;
        for (int i = 0; i < 3; ++i) {
            w = w->nextInFocusChain();
            while (!(w->focusPolicy() & Qt::TabFocus))
                w = w->nextInFocusChain();
            order << w->objectName();
        }
        QCOMPARE(order, QStringList({"cmdok", "cmdreset", "Button1"}));
    }

    void keyboardFlowEndsWithOk()
    {
        Tfrmlogin d;
        QStringList focusTrail;
        const ModalRun run = runModal(d, [&] {
            // Read before any key is sent, so the first entry of the trail is the box the dialog
            // opens in.
            focusTrail << d.focusWidget()->objectName();
            type(&d, "12");
            press(&d, Qt::Key_Return);
            focusTrail << d.focusWidget()->objectName();
            type(&d, "张三");
            press(&d, Qt::Key_Enter); // the keypad's Enter counts too
            focusTrail << d.focusWidget()->objectName();
            // Two Enters have only moved the focus, from txtno to txtname to cmdok. The third,
            // below, presses the button and ends the dialog.
            QVERIFY(d.isVisible());
            press(&d, Qt::Key_Return);
        });
        QCOMPARE(focusTrail, QStringList({"txtno", "txtname", "cmdok"}));
        QVERIFY(!run.stillOpenAfterSteps);
        QCOMPARE(run.result, int(mrOk));
        QCOMPARE(d.txtno->text(), QString("12"));
        QCOMPARE(d.txtname->text(), QString("张三"));
        QVERIFY(!d.isVisible());
    }

    void enterInAnEmptyBoxStays_data()
    {
        QTest::addColumn<QString>("box");
        QTest::newRow("number") << "txtno";
        QTest::newRow("name") << "txtname";
    }

    void enterInAnEmptyBoxStays()
    {
        QFETCH(QString, box);
        Tfrmlogin d;
        QString focusAfter;
        const ModalRun run = runModal(d, [&] {
            // The focus is set explicitly because the dialog opens in txtno, and the "name" row
            // has to start in txtname.
            d.findChild<QLineEdit *>(box)->setFocus();
            press(&d, Qt::Key_Return);
            focusAfter = d.focusWidget()->objectName();
        });
        QCOMPARE(focusAfter, box);
        QVERIFY2(run.stillOpenAfterSteps, "Enter in an empty box ended the dialog");
    }

    void enterOnAFocusedButtonPressesIt_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("result");
        // "cleared" says whether the boxes are empty afterwards: 确定 keeps "7" and "li" for the
        // caller to read, 取消 empties both.
        QTest::addColumn<bool>("cleared");
        QTest::newRow("确定") << "cmdok" << int(mrOk) << false;
        QTest::newRow("取消") << "Button1" << int(mrCancel) << true;
    }

    void enterOnAFocusedButtonPressesIt()
    {
        QFETCH(QString, button);
        QFETCH(int, result);
        QFETCH(bool, cleared);
        Tfrmlogin d;
        const ModalRun run = runModal(d, [&] {
            // Both boxes are filled first, since an untouched box is empty too and would look like
            // a cleared one.
            d.txtno->setText("7");
            d.txtname->setText("li");
            d.findChild<QPushButton *>(button)->setFocus();
            press(&d, Qt::Key_Return);
        });
        QVERIFY(!run.stillOpenAfterSteps);
        QCOMPARE(run.result, result);
        QCOMPARE(d.txtno->text().isEmpty(), cleared);
        QCOMPARE(d.txtname->text().isEmpty(), cleared);
    }

    // Enter will not leave an empty box, but clicking 确定 accepts empty ones. A caller that gets
    // mrOk therefore cannot assume that either box holds text.
    void okWithEmptyBoxes()
    {
        Tfrmlogin d;
        const ModalRun run = runModal(d, [&] { QTest::mouseClick(d.cmdok, Qt::LeftButton); });
        QCOMPARE(run.result, int(mrOk));
        QVERIFY(d.txtno->text().isEmpty());
        QVERIFY(d.txtname->text().isEmpty());
    }

    // Every way but "确定" answers Cancel; only the close box and the
    // termination request leave the boxes as they were.
    void waysToCancel_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("Escape in a box") << "escape" << true;
        QTest::newRow("Escape on a button") << "escape-on-button" << true;
        QTest::newRow("取消 clicked") << "cancel" << true;
        QTest::newRow("close box") << "close" << false;
        QTest::newRow("termination request") << "terminate" << false;
    }

    void waysToCancel()
    {
        QFETCH(QString, how);
        QFETCH(bool, cleared);
        Tfrmlogin d;
        const ModalRun run = runModal(d, [&] {
            d.txtno->setText("12");
            d.txtname->setText("abc");
            if (how == "escape") {
                press(&d, Qt::Key_Escape);
            } else if (how == "escape-on-button") {
                // Both the reset button and Escape empty the boxes, so the mrCancel result below
                // is what shows that Escape cancelled rather than pressed the focused button.
                d.cmdreset->setFocus();
                press(&d, Qt::Key_Escape);
            } else if (how == "cancel") {
                QTest::mouseClick(d.Button1, Qt::LeftButton);
            } else if (how == "close") {
                d.close();
            } else {
                Platform::Application::terminate();
            }
        });
        // Done before the checks, because a failing check returns from the test at once and would
        // leave the quit state to stop the modal loops of later tests.
        if (how == "terminate")
            clearTermination();
        QCOMPARE(run.result, int(mrCancel));
        QVERIFY(!d.isVisible());
        QCOMPARE(d.txtno->text(), cleared ? QString() : QString("12"));
        QCOMPARE(d.txtname->text(), cleared ? QString() : QString("abc"));
    }

    void resetClearsAndStaysOpen()
    {
        Tfrmlogin d;
        QString focusAfter;
        const ModalRun run = runModal(d, [&] {
            type(&d, "12");
            // Return moves on to txtname, so "abc" lands there and both boxes hold text before the
            // reset.
            press(&d, Qt::Key_Return);
            type(&d, "abc");
            QTest::mouseClick(d.cmdreset, Qt::LeftButton);
            // Checked inside the loop, while the dialog is still open, so the clearing is seen to
            // come from the button and not from the forced close.
            QCOMPARE(d.txtno->text(), QString());
            QCOMPARE(d.txtname->text(), QString());
        });
        QVERIFY(run.stillOpenAfterSteps);
    }

    // The same dialog object runs twice. The first run leaves the focus in txtname; the second
    // reads it before doing anything else, so the dialog itself must have put it back.
    void shownAgainStartsInTheNumberBox()
    {
        Tfrmlogin d;
        runModal(d, [&] {
            d.txtname->setFocus();
            d.close();
        });
        QString focusAtStart;
        runModal(d, [&] {
            focusAtStart = d.focusWidget()->objectName();
            d.close();
        });
        QCOMPARE(focusAtStart, QString("txtno"));
    }
};

QTEST_MAIN(TestLogin)
#include "tst_app_login.moc"
