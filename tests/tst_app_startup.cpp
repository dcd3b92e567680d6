// Start-up pieces: the application title, the theme found by name, and the
// exam length taken from the command line as it was given.

#include "app/ExamDuration.h"
#include "app/ExamWindow.h"
#include "app/Startup.h"
#include "platform/Application.h"
#include "platform/StyleManager.h"

#include <QAbstractButton>
#include <QLabel>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

using namespace Platform;

// The style sheet, the box hook, the remembered command line and ExamMinutes belong to the whole
// process and outlast a single test. Each test therefore sets up what it relies on.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initializeApplication(); }

    void title() { QCOMPARE(Application::title(), QString("口语录音考试程序")); }

    void themeIsFoundByName()
    {
        QVERIFY(StyleManager::styleNames().contains("Ruby Graphite"));
        // Emptied first, so that the checks below cannot pass on a sheet that was already in
        // place.
        qApp->setStyleSheet(QString());
        QVERIFY(StyleManager::trySetStyle("Ruby Graphite"));
        QCOMPARE(StyleManager::activeStyle(), QString("Ruby Graphite"));
        const QString sheet = qApp->styleSheet();
        QVERIFY(sheet.contains("QPushButton"));
        QVERIFY(sheet.contains("#9b1b30")); // the ruby accent
    }

    void missingThemeSaysSoAndKeepsTheLook()
    {
        // A known theme is put on first, so that "before" is a real sheet that the failed change
        // could have lost.
        QVERIFY(StyleManager::trySetStyle("Ruby Graphite"));
        const QString before = qApp->styleSheet();
        QList<BoxRecord> shown;
        QStringList buttons;
        Application::setBoxHook([&](QMessageBox *box, const BoxRecord &record) {
            shown << record;
            for (QAbstractButton *b : box->buttons())
                buttons << b->text();
            // The click is queued so that it arrives through the event loop once the hook has
            // returned; without it the box would wait for a user.
            QMetaObject::invokeMethod(box, [box] { box->buttons().first()->click(); }, Qt::QueuedConnection);
        });
        QVERIFY(!StyleManager::trySetStyle("Emerald Chalk"));
        // The hook refers to this function's local lists, so it must be gone before they are.
        Application::setBoxHook({});
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, BoxKind::StyleError);
        QCOMPARE(shown[0].text, QString("Style 'Emerald Chalk' not found"));
        QCOMPARE(buttons, QStringList{"Close"});
        QCOMPARE(qApp->styleSheet(), before);
    }

    // The window reads the command line kept before the application object
    // took out Qt's own options.
    void examLengthFromTheGivenCommandLine_data()
    {
        // Only the first argument counts. With "-reverse" or "-style" there, the 7 behind it is
        // ignored and the length is 5. "$1E" is read as hexadecimal, 16 + 14 = 30, while the label
        // keeps it as typed.
        QTest::addColumn<QStringList>("argv");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("display");
        QTest::newRow("Qt option first") << QStringList{"prog", "-reverse", "7"} << 5 << "5";
        QTest::newRow("Qt option with value first") << QStringList{"prog", "-style", "fusion", "7"} << 5 << "5";
        QTest::newRow("length first") << QStringList{"prog", "7", "-reverse"} << 7 << "7";
        QTest::newRow("hex") << QStringList{"prog", "$1E"} << 30 << "$1E";
    }

    void examLengthFromTheGivenCommandLine()
    {
        QFETCH(QStringList, argv);
        QFETCH(int, minutes);
        QFETCH(QString, display);
        std::vector<QByteArray> bytes;
        for (const QString &a : argv)
            bytes.push_back(a.toLocal8Bit());
        // The pointers refer to the buffers owned by "bytes", so they are collected only after
        // that vector is complete, and it has to outlive their use.
        std::vector<char *> pointers;
        for (QByteArray &b : bytes)
            pointers.push_back(b.data());
        // Must come before the window is built: its constructor is what turns the remembered
        // arguments into ExamMinutes and the label.
        rememberCommandLine(int(pointers.size()), pointers.data());
        TForm8 w;
        QCOMPARE(ExamMinutes, minutes);
        QCOMPARE(w.lbltesttime->text(), display);
    }

    void boxesShowTextAsWritten()
    {
        // Starts as something other than PlainText, so the test also fails if the hook is never
        // called. Under AutoText the "<b>" in the file name could be taken for markup and vanish
        // from the message.
        Qt::TextFormat format = Qt::AutoText;
        Application::setBoxHook([&](QMessageBox *box, const BoxRecord &) {
            format = box->textFormat();
            QMetaObject::invokeMethod(box, [box] { box->buttons().first()->click(); }, Qt::QueuedConnection);
        });
        Application::showError("Cannot create file \"/exam/260101_<b>12</b>_abc.Mp3\".");
        Application::setBoxHook({});
        QCOMPARE(format, Qt::PlainText);
    }
};

QTEST_MAIN(TestStartup)
#include "tst_app_startup.moc"
