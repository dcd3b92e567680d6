// Exam numbers and names that try to leave the file name or break it: path
// separators, parent folders, a thousand characters, emoji, right-to-left
// text, control characters, markup. Whatever the candidate enters, the
// recording lands directly in the program folder and nowhere else, or the
// start fails with the error box and creates nothing; the window shows the
// text exactly as entered. The window runs over the fake input device and
// the real LAME; every recording is decoded with libmpg123.

#include "app/ExamDuration.h"
#include "app/ExamWindow.h"
#include "app/LoginDialog.h"
#include "app/Startup.h"
#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

using namespace Platform;

namespace {

const QDateTime kStart(QDate(2024, 3, 1), QTime(9, 30, 5));
const QString kStamp = QStringLiteral("240301093005_");

enum Outcome { Records, FailsCleanly, Either };

// Everything under root, folders included, as sorted relative paths.
QStringList tree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// A label shows its text as entered when it holds that text and does not
// read it as markup.
bool showsAsEntered(const QLabel *label, const QString &entered)
{
    if (label->text() != entered)
        return false;
    return label->textFormat() == Qt::PlainText ||
           (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(entered));
}

QString repeated(const QString &piece, int times)
{
    QString s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

} // namespace

class TestBadNames : public QObject
{
    Q_OBJECT

    QList<BoxRecord> boxes;

private slots:
    void initTestCase() { initializeApplication(); }

    void init()
    {
        boxes.clear();
        // Every box is answered with its first button (OK) from inside its own
        // loop.
        Application::setBoxHook([this](QMessageBox *box, const BoxRecord &record) {
            boxes << record;
            QMetaObject::invokeMethod(
                box, [box] { box->buttons().value(0)->click(); }, Qt::QueuedConnection);
        });
        setShellOpenHook([](const QString &) { return true; });
        setClock(kStart);
        Recording = false;
        ExamMinutes = 1;
    }

    void cleanup()
    {
        Application::setBoxHook({});
        setShellOpenHook({});
        setProgramFolder(QString());
        resetClock();
        frmlogin = nullptr;
    }

    void enteredTextStaysInTheProgramFolder_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("outcome");
        // Whether number and name appear unchanged in the file name.
        QTest::addColumn<bool>("keptInFileName");

        const QChar nul(0), del(0x7F), rlo(0x202E);
        // The file name is "240301093005_<number>_<name>.Mp3": 19 bytes
        // besides the name with a one-digit number, and 255 bytes at most.
        // clang-format off
        QTest::newRow("slashes") << "12/34" << "../a/b/" << int(Records) << false;
        QTest::newRow("backslashes") << "12\\34" << "..\\..\\x" << int(Records) << false;
        QTest::newRow("parent folders all the way up")
            << "../../../.." << "../../../../../../../../tmp/x" << int(Records) << false;
        QTest::newRow("dot-dot alone") << ".." << ".." << int(Records) << true;
        QTest::newRow("dot alone") << "." << "." << int(Records) << true;
        QTest::newRow("1,000 digits and letters") << QString(1000, '9') << QString(1000, 'a') << int(Either) << true;
        QTest::newRow("1,000 Chinese characters") << "7" << QString(1000, QChar(0x674E)) << int(Either) << true;
        QTest::newRow("1,000 slashes") << QString(1000, '/') << QString(1000, '\\') << int(Either) << false;
        // The manifest beside the recording, "<recording>.json", must fit too.
        QTest::newRow("name of 231 bytes: 255 with .json") << "1" << QString(231, 'n') << int(Records) << true;
        QTest::newRow("name of 232 bytes: 256 with .json") << "1" << QString(232, 'n') << int(FailsCleanly) << true;
        QTest::newRow("emoji") << "😀12" << "👩‍🎓李明🎉" << int(Records) << true;
        QTest::newRow("right-to-left") << "١٢٣٤" << "محمد שלום" << int(Records) << true;
        QTest::newRow("tab and line break") << "1\t2" << "a\nb\r\n" << int(Records) << false;
        QTest::newRow("NUL") << QString(nul) + "12" << "a" + QString(nul) + "b" << int(Records) << false;
        QTest::newRow("DEL") << "12" + QString(del) << QString(del) << int(Records) << false;
        QTest::newRow("right-to-left override") << QString(rlo) + "21" << "3pm." + QString(rlo) + "exe"
                                                << int(Either) << false;
        QTest::newRow("every kind at once")
            << "../" + QString(nul) + "\t\\" + QString(rlo)
            << repeated("😀/..\n" + QString(del), 10) + "محمد" << int(Records) << false;
        QTest::newRow("markup") << "<b>12</b>" << "<i>李明</i><br>&amp;" << int(Records) << false;
        QTest::newRow("spaces only") << " " << "   " << int(Records) << true;
        QTest::newRow("lone surrogate") << "12" << QString(QChar(0xD800)) + "x" << int(Either) << false;
        // clang-format on
    }

    void enteredTextStaysInTheProgramFolder()
    {
        QFETCH(QString, number);
        QFETCH(QString, name);
        QFETCH(int, outcome);
        QFETCH(bool, keptInFileName);

        // The program folder lies three levels down in a tree of its own, so
        // that a file that climbs out of it still shows in the tree.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString folder = root.path() + "/a/b/prog";
        QVERIFY(QDir().mkpath(folder));
        setProgramFolder(folder + "/");
        const QStringList emptyTree = tree(root.path());

        FakeWaveInBackend fake;
        fake.setSignal(440);
        TForm8 w;
        w.Timer1->setInterval(24 * 3600 * 1000); // the test ticks
        Tfrmlogin dialog(&w);
        frmlogin = &dialog;

        // Entered as a paste does: control characters and all.
        bool dialogShown = false;
        QTimer::singleShot(0, &dialog, [&] {
            dialogShown = dialog.isVisible();
            dialog.txtno->insert(number);
            dialog.txtname->insert(name);
            QTest::mouseClick(dialog.cmdok, Qt::LeftButton);
        });
        w.show();
        pump();
        QVERIFY(dialogShown);
        QCOMPARE(dialog.txtno->text(), number);
        QCOMPARE(dialog.txtname->text(), name);
        QVERIFY2(showsAsEntered(w.lblno, number), qPrintable(w.lblno->text()));
        QVERIFY2(showsAsEntered(w.lblname, name), qPrintable(w.lblname->text()));
        const QString timeBefore = w.lbltime->text();

        w.cmdbeginClick(w.cmdbegin);
        if (!boxes.isEmpty()) {
            QVERIFY2(outcome != Records, qPrintable("the start failed: " + boxes[0].text));
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].kind, BoxKind::Error);
            // The cause in Chinese words, then the system's own text.
            QVERIFY2(boxes[0].text.contains("（Cannot create file"), qPrintable(boxes[0].text));
            QVERIFY2(!boxes[0].text.startsWith("Cannot"), qPrintable(boxes[0].text));
            // Idle, and the start button answers again the same way.
            QVERIFY(!Recording && !w.AudioRecord1->Active() && !w.Timer1->isActive());
            QVERIFY(w.cmdbegin->isEnabled() && !w.cmdend->isEnabled());
            w.cmdbeginClick(w.cmdbegin);
            QCOMPARE(boxes.size(), 2);
            QCOMPARE(boxes[1].kind, BoxKind::Error);
            QVERIFY(!Recording && !w.AudioRecord1->Active() && !w.Timer1->isActive());
            QCOMPARE(tree(root.path()), emptyTree);
            QCOMPARE(w.lbltime->text(), timeBefore);
            QCOMPARE(w.ProgressBar1->value(), 0);
            QVERIFY(showsAsEntered(w.lblno, number));
            QVERIFY(showsAsEntered(w.lblname, name));
            qInfo("start refused: %s", qPrintable(boxes[0].text.left(60) + "..."));
            return;
        }
        QVERIFY2(outcome != FailsCleanly, "the start did not fail");
        QVERIFY(Recording && w.AudioRecord1->Active());
        for (int i = 0; i < 2; ++i) {
            fake.produceSeconds(1);
            pump();
            advanceClock(1000);
            w.Timer1Timer(w.Timer1);
        }
        w.cmdendClick(nullptr);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.value(0).text));
        QVERIFY(!Recording && w.cmdbegin->isEnabled());

        const QString path = w.AudioRecord1->OutputPath();
        const QFileInfo file(path);
        QVERIFY2(file.isFile(), qPrintable(path));
        QCOMPARE(file.absolutePath(), folder);
        QVERIFY(file.fileName().startsWith(kStamp));
        QVERIFY(file.fileName().endsWith(".Mp3"));
        if (keptInFileName)
            QCOMPARE(file.fileName(), kStamp + number + "_" + name + ".Mp3");
        // The recording, its manifest, the fixed folder and its copy: nothing
        // else anywhere.
        const QString prog = QStringLiteral("a/b/prog");
        QStringList expected = emptyTree;
        // As the file system holds the name (a lone surrogate is stored as U+FFFD).
        const QString stored = QFile::decodeName(QFile::encodeName(file.fileName()));
        expected << prog + "/" + stored << prog + "/" + stored + ".json" << prog + "/mymp3"
                 << prog + "/mymp3/mp3record.mp3";
        expected.sort();
        QCOMPARE(tree(root.path()), expected);
        QCOMPARE(contents(folder + "/mymp3/mp3record.mp3"), contents(path));

        const DecodedMp3 d = decodeMp3File(path);
        QVERIFY2(d.ok, qPrintable(d.error));
        QCOMPARE(d.rate, 44100L);
        QCOMPARE(d.channels, 2);
        QVERIFY2(d.seconds() >= 2.0 && d.seconds() <= 2.0 + 3 * 1152 / 44100.0 + 0.03,
                 qPrintable(QString::number(d.seconds())));
        QVERIFY(qAbs(dominantFrequency(d.samples, d.channels, int(d.rate)) - 440) < 2);
        QVERIFY(showsAsEntered(w.lblno, number));
        QVERIFY(showsAsEntered(w.lblname, name));
    }
};

QTEST_MAIN(TestBadNames)
#include "tst_app_badnames.moc"
