// The exam recording window with the real recorder over the fake input
// device and the real LAME: file names, the elapsed time, the automatic stop,
// the stop confirmation, the fixed-path copy, refused closes and every box
// the candidate sees. Recordings are checked by decoding them with libmpg123.
//
// Most tests drive Timer1Timer themselves with the clock seam, one second of
// sound per tick; realTimerEndsTheExam lets the real QTimer run.

#include "app/ExamDuration.h"
#include "app/ExamWindow.h"
#include "app/HealthPanel.h"
#include "app/LoginDialog.h"
#include "app/Startup.h"
#include "fixtures/Audio.h"
#include "fixtures/ExamWindowRun.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>

using namespace Platform;
using namespace ExamWindowRun;

namespace {

// The caption expected on the plain message boxes. It differs from the window's own title, which
// windowDefinition checks separately, and the confirmation boxes carry "Confirm" instead.
const QString kAppTitle = QStringLiteral("口语录音考试程序");
// Month, day, hour and second each have one digit, so a file name built from this moment also
// shows the zero padding: 240301093005.
const QDateTime kStart(QDate(2024, 3, 1), QTime(9, 30, 5));

} // namespace

// Each test sets its answers in boxes before the step that opens a box, drives an Exam, then reads
// back boxes.seen and opened. The clock, the hooks, Recording and the termination flag outlive a
// single window, so init and cleanup reset all but the last, and tests that end the program clear
// that one themselves.
class TestExamWindow : public QObject
{
    Q_OBJECT

    Boxes boxes;
    // Paths the program asked the desktop to open, in order. An empty list is the proof that a
    // stop opened nothing.
    QStringList opened;

private slots:
    void initTestCase() { initializeApplication(); }

    // Qt Test calls this before each test function and again before each data row, so no row sees
    // the boxes, paths or clock of the one before it.
    void init()
    {
        // A fresh object drops the boxes seen, the preset answers and the actions, so the counts
        // and indexes into boxes.seen start from zero in each test.
        boxes = Boxes();
        boxes.install();
        opened.clear();
        // The hook only notes the path and reports success, so no player starts. It captures this
        // object, and cleanup takes it out again.
        setShellOpenHook([this](const QString &path) {
            opened << path;
            return true;
        });
        setClock(kStart);
        // A check that fails returns from the test at once, possibly in the middle of a recording.
        // Clearing the global here keeps that from carrying over into the next test.
        Recording = false;
    }

    // Runs after a failed test too, which is why the restoring is done here and not at the end of
    // each test.
    void cleanup()
    {
        Application::setBoxHook({});
        setShellOpenHook({});
        setProgramFolder(QString());
        resetClock();
        // The login test points this at a dialog on its own stack, which is gone by now. Null
        // keeps a later test from reaching the dead dialog.
        frmlogin = nullptr;
    }

    // Builds the bare window without the Exam fixture, so the values checked are those in force
    // before any exam starts: a bar of 0 to 100 and 5 minutes, where a started one-minute exam has
    // a bar of 0 to 60.
    void windowDefinition()
    {
        TForm8 w;
        QCOMPARE(w.windowTitle(), QString("口语录音考试工具"));
        // The Part's client area with the health panel under it; the Part's
        // controls keep their places.
        QCOMPARE(w.size(), QSize(688, 496));
        QCOMPARE(w.HealthPanel1->geometry(), QRect(49, 344, 446, 140));
        QCOMPARE(w.font().pixelSize(), 16);

        struct Row
        {
            const char *name;
            QRect geometry;
        };
        // The controls are looked up by object name, so renaming one breaks this test even when
        // its member and its place stay the same.
        for (const Row &r : {Row{"Image1", {422, 8, 512, 512}}, Row{"Image", {32, 15, 189, 61}},
                             Row{"Bevel1", {49, 103, 665, 3}}, Row{"cmdbegin", {48, 280, 144, 52}},
                             Row{"ProgressBar1", {49, 234, 446, 16}}, Row{"cmdend", {351, 280, 144, 52}}}) {
            auto *c = w.findChild<QWidget *>(r.name);
            QVERIFY2(c, r.name);
            QCOMPARE(c->geometry(), r.geometry);
        }
        struct LabelRow
        {
            const char *name;
            QPoint pos;
            QString text;
        };
        // lblname has to start empty: showingTheWindowAsksForTheCandidate finds that the login
        // dialog appears for an untouched window and stays away once this label has text.
        for (const LabelRow &r :
             {LabelRow{"lblname", {193, 152}, ""}, LabelRow{"lblno", {193, 120}, "考生考号信息"},
              LabelRow{"lbltime", {255, 256}, "录音时间"}, LabelRow{"Label1", {57, 184}, "录音时长："},
              LabelRow{"Label2", {57, 152}, "考生姓名："}, LabelRow{"Label3", {57, 120}, "考生考号："},
              LabelRow{"lbltesttime", {193, 184}, "5"}, LabelRow{"Label4", {279, 184}, "分钟"}}) {
            auto *l = w.findChild<QLabel *>(r.name);
            QVERIFY2(l, r.name);
            QCOMPARE(l->pos(), r.pos);
            QCOMPARE(l->text(), r.text);
        }
        QCOMPARE(w.cmdbegin->text(), QString("开始录音(&R)"));
        QCOMPARE(w.cmdend->text(), QString("终止录音(&S)"));
        QVERIFY(w.cmdbegin->isEnabled());
        QVERIFY(!w.cmdend->isEnabled());
        // The focus chain is a ring that also holds labels and other widgets Tab does not stop at,
        // so the loop skips those. It looks at the focus policy and not at the enabled state,
        // because cmdend is still disabled here and must count as the next stop all the same.
        QWidget *next = w.cmdbegin->nextInFocusChain();
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        QCOMPARE(next, w.cmdend);
        QVERIFY(!w.Timer1->isActive());
        QCOMPARE(w.Timer1->interval(), 1000);
        QCOMPARE(w.ProgressBar1->minimum(), 0);
        QCOMPARE(w.ProgressBar1->maximum(), 100);
        QCOMPARE(w.ProgressBar1->value(), 0);
        QCOMPARE(ExamMinutes, 5);

        // The pictures are ours, with alpha, at their designed sizes. The
        // microphone is decoded when it is first painted.
        w.Image1->grab();
        QCOMPARE(w.Image1->pixmap().size(), QSize(512, 512));
        QCOMPARE(w.Image->pixmap().size(), QSize(500, 187));
        QVERIFY(w.Image1->pixmap().hasAlphaChannel() && w.Image->pixmap().hasAlphaChannel());
        // The buttons and the bar lie above the microphone picture.
        QCOMPARE(w.childAt(480, 300), w.cmdend);
        // childAt gives the topmost child. Both points also lie inside Image1, which starts at x
        // 422 and y 8: (480, 300) is in cmdend's 351 to 494 by 280 to 331, and (480, 240) is in
        // the bar's rows 234 to 249. A wrong stacking order would return the picture.
        QCOMPARE(w.childAt(480, 240), w.ProgressBar1);

        // The recorder's settings of the window definition.
        TAudioRecord &r = *w.AudioRecord1;
        QCOMPARE(r.RecBufferSize(), 8);
        QCOMPARE(r.RecChannels(), STEREO);
        QCOMPARE(r.RecSamplesPerSec(), s44K);
        QCOMPARE(r.RecBitsperSample(), bs16Bit);
        QCOMPARE(r.Mp3Quality(), NORMAL);
        QCOMPARE(r.Mp3BitRate(), b32);
        QCOMPARE(r.Mp3MaxBitRate(), m320);
        QCOMPARE(r.Mp3Private(), kFalse);
        QCOMPARE(r.Mp3CRC(), kFalse);
        QCOMPARE(r.Mp3CopyRight(), kFalse);
        QCOMPARE(r.Mp3Original(), kFalse);
        QCOMPARE(r.Mp3WriteVBRHeader(), kFalse);
        QCOMPARE(r.Mp3EnableVBR(), kFalse);
        QCOMPARE(r.Mp3VBRQuality(), v4);
        QCOMPARE(r.EncBufferSize(), 5);
        QCOMPARE(r.OutType(), Mp3FileStream);
        // 44100 samples × 2 channels × 2 bytes = 176400 bytes for a second of sound, the figure
        // realTimerEndsTheExam uses to size its three seconds.
        QCOMPARE(r.Format().nAvgBytesPerSec, 176400u);
    }

    // The window grows from 688 to 888, so 200 pixels are to be shared out: controls held on the
    // right move (Image1 from 422 to 622), those held on both sides widen (the bar from 446 to
    // 646), and those held on the left stay.
    void anchorsFollowTheRightEdge()
    {
        Exam e;
        e.w.show();
        e.w.resize(888, 500);
        pump();
        QCOMPARE(e.w.Image1->pos(), QPoint(622, 8));
        QCOMPARE(e.w.cmdend->pos(), QPoint(551, 280));
        QCOMPARE(e.w.ProgressBar1->geometry(), QRect(49, 234, 646, 16));
        QCOMPARE(e.w.HealthPanel1->geometry(), QRect(49, 344, 646, 140));
        QCOMPARE(e.w.cmdbegin->pos(), QPoint(48, 280));
        QCOMPARE(e.w.Bevel1->geometry(), QRect(49, 103, 665, 3));
        // Top-anchored only: its centre keeps its fraction of the width.
        const double centre = e.w.lbltime->x() + e.w.lbltime->width() / 2.0;
        // The designed centre is 287 of 688, so at a width of 888 it belongs near 370.4. Positions
        // are whole pixels and the width may be odd, hence the tolerance of one pixel.
        QVERIFY(qAbs(centre - 888.0 * 287 / 688) <= 1.0);
        QCOMPARE(e.w.lbltime->y(), 256);
    }

    void fileNameFromStartTimeNumberAndName()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        QVERIFY(e.recording());
        QCOMPARE(e.w.AudioRecord1->FileName(), e.folder() + "240301093005_12_abc");
        // FileName has no extension and OutputPath does. Code that needs the file on disk has to
        // use OutputPath.
        QCOMPARE(e.w.AudioRecord1->OutputPath(), e.folder() + "240301093005_12_abc.Mp3");
        // The file is there as soon as recording starts, before the first second of sound.
        QVERIFY(QFileInfo::exists(e.folder() + "240301093005_12_abc.Mp3"));
        QCOMPARE(StartTime, toDays(kStart));
        QCOMPARE(e.w.ProgressBar1->maximum(), 60);
        QCOMPARE(e.w.Timer1Tag, 0);
        QVERIFY(boxes.seen.isEmpty());

        // The argument is seconds of sound given in a single tick, not a number of ticks: three
        // seconds are recorded here while the timer handler runs once.
        e.second(3);
        // With a null sender the stop asks nothing. A click on the button itself goes through the
        // confirmation, as stopConfirmation shows.
        e.w.cmdendClick(nullptr);
        QVERIFY(e.idle());
        QVERIFY(boxes.seen.isEmpty());
        // The recording and its manifest, nothing else.
        QCOMPARE(QDir(e.folder()).entryList(QDir::Files),
                 QStringList({"240301093005_12_abc.Mp3", "240301093005_12_abc.Mp3.json"}));
        // The copy is of the file the recorder wrote (".Mp3"), whole.
        QCOMPARE(contents(e.copyPath()), contents(e.w.AudioRecord1->OutputPath()));
        verifyRecording(e.copyPath(), 3);
    }

    // The rule in these rows is one underscore for each slash, backslash or control character,
    // with runs not merged. Dots and all other characters stay as typed.
    void numberAndNameCannotLeaveTheFileName_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        // clang-format off
        QTest::newRow("slash") << "12/34" << "a/b" << "240301093005_12_34_a_b";
        QTest::newRow("backslash") << "12\\34" << "a\\b" << "240301093005_12_34_a_b";
        // The name becomes ".._.._etc_passwd" and the number stays "..". With the stamp in front
        // and the separators gone, no path component is left that consists of dots alone.
        QTest::newRow("parent folder") << ".." << "../../etc/passwd" << "240301093005_.._.._.._etc_passwd";
        QTest::newRow("dots alone") << "." << ".." << "240301093005_._..";
        QTest::newRow("line break and tab") << "1\n2" << "a\tb\r" << "240301093005_1_2_a_b_";
        // Built from a QChar because a plain literal holding a NUL would end there. The result has
        // two underscores before the 1: the separator, then the replaced NUL.
        QTest::newRow("NUL") << QString(QChar(0)) + "1" << "x" << "240301093005__1_x";
        // DEL after the 1 gives one underscore and the separator a second, hence "1__a"; the two
        // C1 characters give the final pair.
        QTest::newRow("DEL and C1 controls") << QString("1") + QChar(0x7F) << QString("a") + QChar(0x85) + QChar(0x9B)
                                             << "240301093005_1__a__";
        QTest::newRow("Chinese kept") << "二〇二四" << "张三" << "240301093005_二〇二四_张三";
        // Both separators stay when there is nothing between or after them, so an empty number and
        // name still give a valid file name.
        QTest::newRow("empty") << "" << "" << "240301093005__";
        // clang-format on
    }

    void numberAndNameCannotLeaveTheFileName()
    {
        QFETCH(QString, number);
        QFETCH(QString, name);
        QFETCH(QString, file);
        Exam e(1, number, name);
        e.w.cmdbeginClick(e.w.cmdbegin);
        QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.texts().join('|')));
        QVERIFY(e.recording());
        e.second();
        e.w.cmdendClick(nullptr);
        QCOMPARE(e.w.AudioRecord1->OutputPath(), e.folder() + file + ".Mp3");
        QCOMPARE(QDir(e.folder()).entryList(QDir::Files), QStringList({file + ".Mp3", file + ".Mp3.json"}));
        // The listing above covers only the exam folder. This check shows that the path the
        // recorder reports is in that folder itself, not in one above or below it.
        QCOMPARE(QFileInfo(e.w.AudioRecord1->OutputPath()).absolutePath(), e.dir.path());
        // The labels show what was typed.
        QCOMPARE(e.w.lblno->text(), number);
        QCOMPARE(e.w.lblname->text(), name);
        QVERIFY(QFileInfo::exists(e.copyPath()));
    }

    void elapsedTimeFollowsTheClock_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        // The label cuts the fraction and does not pad: 65.5 s is 1 minute and 5 seconds, shown as
        // 0:1:5 and not 0:01:06.
        QTest::newRow("65.5 s") << qint64(65500) << "录音 0:1:5";
        QTest::newRow("2 min 5 s") << qint64(125000) << "录音 0:2:5";
        QTest::newRow("3725.5 s") << qint64(3725500) << "录音 1:2:5";
        QTest::newRow("just short of a second") << qint64(999) << "录音 0:0:0";
        // Hours do not wrap at 24: 90061 s is 25 × 3600 + 61, which gives 25:1:1.
        QTest::newRow("a day and more") << qint64(90061000) << "录音 25:1:1";
    }

    void elapsedTimeFollowsTheClock()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        Exam e;
        // Set for each row, though only those past 61 s bring up the prompt. Answering Cancel
        // keeps the program from opening the recording and ending.
        boxes.answers[kExamOver] = "Cancel";
        e.w.cmdbeginClick(e.w.cmdbegin);
        advanceClock(ms);
        e.w.Timer1Timer(e.w.Timer1);
        QCOMPARE(e.w.lbltime->text(), text);
        // The label grew to show the whole text.
        QVERIFY(e.w.lbltime->width() >= e.w.lbltime->sizeHint().width());
        // The one tick found the time that passed: past the exam's 61 s it
        // ends the exam.
        QCOMPARE(e.w.Timer1Tag, 1);
        QCOMPARE(e.recording(), ms < 61000);
        // Only the 999 ms row gets here still recording. It is stopped by hand so that the fixture
        // does not go away in mid-recording.
        if (e.recording())
            e.w.cmdendClick(nullptr);
    }

    // Sound arrives before the tick of the same second, so the bar trails the tag by one: 9 after
    // ten ticks, and 60, its maximum, once tick 61 has stopped the recording.
    void automaticStopOnTheTickAfterTheLastSecond()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        boxes.answers[kExamOver] = "Cancel";
        for (int i = 1; i <= 60; ++i) {
            e.second();
            // The bar shows the tick count as the latest block found it.
            if (i == 10)
                QCOMPARE(e.w.ProgressBar1->value(), 9);
        }
        QCOMPARE(e.w.Timer1Tag, 60);
        QVERIFY2(e.recording(), "stopped on tick 60");
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(e.w.lbltime->text(), QString("录音 0:1:0"));

        e.second();
        QCOMPARE(e.w.Timer1Tag, 61);
        QVERIFY(e.idle());
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].kind, BoxKind::Confirmation);
        QCOMPARE(boxes.seen[0].caption, QString("Confirm"));
        QCOMPARE(boxes.seen[0].text, kExamOver);
        QCOMPARE(e.w.ProgressBar1->value(), 60);
        QVERIFY(opened.isEmpty());
        QVERIFY(!Application::isTerminating());

        const QString recorded = e.w.AudioRecord1->OutputPath();
        QCOMPARE(contents(e.copyPath()), contents(recorded));
        verifyRecording(recorded, 61);
    }

    // No answer is preset here, and the prompt is then answered OK. That answer opens the
    // recording and ends the program, where Cancel does neither.
    void examOverAnsweredOkOpensTheRecording()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 61; ++i)
            e.second();
        // OK at the prompt asked the program to terminate. The request outlives this window, so it
        // is withdrawn before later tests look at it.
        clearTermination();
        QVERIFY(e.idle());
        QCOMPARE(boxes.texts(), QStringList({kExamOver}));
        // The file the recorder wrote, with its own ".Mp3".
        QCOMPARE(opened, QStringList({e.folder() + "240301093005_12_abc.Mp3"}));
        // The hook accepts any path, so that the file exists has to be checked separately.
        QVERIFY(QFileInfo::exists(opened[0]));
    }

    void stopConfirmation_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("stops");
        QTest::newRow("Cancel") << "Cancel" << false;
        QTest::newRow("Escape") << "Escape" << false;
        QTest::newRow("OK") << "OK" << true;
    }

    void stopConfirmation()
    {
        QFETCH(QString, answer);
        QFETCH(bool, stops);
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        // Two ticks with two seconds of sound each: four seconds recorded and a tag of 2. A
        // refused stop adds one more tick, which gives the tag of 3 and the five seconds checked
        // below.
        e.second(2);
        e.second(2);
        boxes.answers[kStopQuestion] = answer;
        // The box opens and is answered inside this call, so when it returns the stop has either
        // happened or been refused.
        QTest::mouseClick(e.w.cmdend, Qt::LeftButton);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].kind, BoxKind::Confirmation);
        QCOMPARE(boxes.seen[0].caption, QString("Confirm"));
        QCOMPARE(boxes.seen[0].text, kStopQuestion);
        if (!stops) {
            QVERIFY(e.recording());
            e.second();
            QCOMPARE(e.w.Timer1Tag, 3);
            e.w.cmdendClick(nullptr);
        }
        QVERIFY(e.idle());
        // A manual stop asks nothing more.
        QCOMPARE(boxes.seen.size(), 1);
        QVERIFY(opened.isEmpty());
        QCOMPARE(contents(e.copyPath()), contents(e.w.AudioRecord1->OutputPath()));
        verifyRecording(e.copyPath(), stops ? 4 : 5);
    }

    // The candidate hesitates over "stop?" while the time runs out: the
    // automatic stop happens under the open box and its prompt opens on top.
    void timeRunsOutUnderTheStopConfirmation()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 55; ++i)
            e.second();
        bool stoppedUnderTheBox = false;
        // The action runs while the question is still open, inside the mouseClick below, so the
        // ticks it makes reach the window under the box.
        boxes.actions[kStopQuestion] = [&](QMessageBox *) {
            // Five ticks bring the count from 55 to 60 and the sixth stops the exam. The second
            // condition ends the loop as soon as the prompt's OK has asked for termination.
            for (int i = 0; i < 6 && !Application::isTerminating(); ++i)
                e.second();
            // Without this flag the test could not tell a box that never opened from one whose
            // action ran.
            stoppedUnderTheBox = true;
        };
        QTest::mouseClick(e.w.cmdend, Qt::LeftButton);
        QVERIFY(stoppedUnderTheBox);
        QVERIFY(Application::isTerminating());
        clearTermination();
        QCOMPARE(boxes.texts(), QStringList({kStopQuestion, kExamOver}));
        QCOMPARE(e.w.Timer1Tag, 61);
        QVERIFY(e.idle());
        QCOMPARE(opened, QStringList({e.w.AudioRecord1->OutputPath()}));
        QCOMPARE(contents(e.copyPath()), contents(opened[0]));
        verifyRecording(opened[0], 61);
    }

    // The prompt answered Cancel, then the older "stop?" answered OK: the
    // stop runs again on the idle window and only repeats the copy.
    void stopConfirmedAfterTheExamAlreadyEnded()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 58; ++i)
            e.second();
        boxes.answers[kExamOver] = "Cancel";
        boxes.actions[kStopQuestion] = [&](QMessageBox *box) {
            for (int i = 0; i < 3; ++i)
                e.second();
            // The automatic stop has already made the copy. Removing it means that a copy found at
            // the end can only come from the second stop.
            QFile::remove(e.copyPath());
            // The older question is still open, so the action presses its OK itself. The button is
            // found by its text.
            for (QAbstractButton *b : box->buttons())
                if (b->text() == "OK")
                    b->click();
        };
        QTest::mouseClick(e.w.cmdend, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList({kStopQuestion, kExamOver}));
        QVERIFY(e.idle());
        QCOMPARE(e.w.Timer1Tag, 61);
        QVERIFY(opened.isEmpty());
        QCOMPARE(contents(e.copyPath()), contents(e.w.AudioRecord1->OutputPath()));
        verifyRecording(e.copyPath(), 61);
    }

    void twoRecordingsInOneRun()
    {
        Exam e;
        boxes.answers[kExamOver] = "Cancel";
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 61; ++i)
            e.second();
        QVERIFY(e.idle());
        const QString first = e.w.AudioRecord1->OutputPath();
        // Kept in memory so that the second recording can be shown to leave the first file
        // untouched, byte for byte.
        const QByteArray firstBytes = contents(first);

        advanceClock(5000);
        // A second pitch tells the recordings apart: the copy must decode to 880 Hz, so a copy
        // left over from the first exam at 440 Hz would fail.
        e.fake.setSignal(880);
        e.w.cmdbeginClick(e.w.cmdbegin);
        QVERIFY(e.recording());
        QCOMPARE(e.w.Timer1Tag, 0);
        QCOMPARE(e.w.ProgressBar1->value(), 0);
        for (int i = 0; i < 4; ++i)
            e.second();
        e.w.cmdendClick(nullptr);
        QVERIFY(e.idle());
        const QString second = e.w.AudioRecord1->OutputPath();

        QCOMPARE(first, e.folder() + "240301093005_12_abc.Mp3");
        // 61 s of exam and 5 s of waiting after 09:30:05 give 09:31:11, hence the stamp ending in
        // 093111.
        QCOMPARE(second, e.folder() + "240301093111_12_abc.Mp3");
        QCOMPARE(contents(first), firstBytes);
        QCOMPARE(contents(e.copyPath()), contents(second));
        verifyRecording(first, 61, 440);
        verifyRecording(e.copyPath(), 4, 880);
    }

    void keepingTheEarlierFileStartsNothing()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        e.second(2);
        e.w.cmdendClick(nullptr);
        const QString path = e.w.AudioRecord1->OutputPath();
        const QByteArray before = contents(path);

        setClock(kStart); // the same second: the same name
        // Answers are looked up by the full text of the box, so a change to this question's
        // wording has to be made here too.
        boxes.answers[QStringLiteral("目标文件已经存在，要覆盖吗？")] = "No";
        e.w.cmdbeginClick(e.w.cmdbegin);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].kind, BoxKind::YesNo);
        QVERIFY(e.idle());
        QCOMPARE(contents(path), before);
    }

    // "Yes" to the overwrite question for a file another recording still
    // holds: the box names that, not a busy device, and nothing starts.
    void fileHeldByAnotherRecordingIsNamedSo()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        e.second(2);
        e.w.cmdendClick(nullptr);
        const QString path = e.w.AudioRecord1->OutputPath();
        boxes.seen.clear();

        // Lives until the test returns, so the file is still held when the second recording tries
        // to take it over.
        Platform::TFileStream other(path);
        other.write("held", 4);
        setClock(kStart); // the same second: the same name
        boxes.answers[QStringLiteral("目标文件已经存在，要覆盖吗？")] = "Yes";
        e.w.cmdbeginClick(e.w.cmdbegin);
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[1].kind, BoxKind::Error);
        QVERIFY2(boxes.seen[1].text.startsWith("文件正被另一个录音程序使用（"), qPrintable(boxes.seen[1].text));
        QVERIFY2(!boxes.seen[1].text.contains("设备"), qPrintable(boxes.seen[1].text));
        QVERIFY(e.idle());
        // Only the holder's four bytes are in the file: the refused recording neither emptied it
        // nor wrote to it.
        QCOMPARE(contents(path), QByteArray("held"));
    }

    void deviceThatCannotOpenLeavesTheWindowIdle()
    {
        Exam e;
        // The failure has to be arranged before the click, because the device is opened when
        // recording starts.
        e.fake.failNextOpen(MMSYSERR_ALLOCATED, QStringLiteral("the device is busy"));
        e.w.cmdbeginClick(e.w.cmdbegin);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].kind, BoxKind::Error);
        QVERIFY2(boxes.seen[0].text.contains("无法打开录音设备"), qPrintable(boxes.seen[0].text));
        QVERIFY(e.idle());
        // The bar still has its designed maximum of 100, so a start that fails leaves the range
        // alone and does not set it to the exam's 60.
        QCOMPARE(e.w.ProgressBar1->maximum(), 100);
    }

    void closeRefusedWhileRecording()
    {
        Exam e;
        e.w.show();
        e.w.cmdbeginClick(e.w.cmdbegin);
        QVERIFY(!e.w.close());
        QVERIFY(e.w.isVisible());
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].kind, BoxKind::Plain);
        QCOMPARE(boxes.seen[0].caption, kAppTitle);
        QCOMPARE(boxes.seen[0].text, kCannotQuit);
        QVERIFY(e.recording());

        // The desktop session's log-off gets the same answer.
        QVERIFY(!e.w.QueryEndSession(true));
        QCOMPARE(boxes.texts(), QStringList({kCannotQuit, kCannotQuit}));
        // With false the session's end is refused as well, but silently: the count of boxes stays
        // at 2.
        QVERIFY(!e.w.QueryEndSession(false));
        QCOMPARE(boxes.seen.size(), 2);

        e.second();
        e.w.cmdendClick(nullptr);
        // Once the recording has stopped, both ways out are open and neither shows a box.
        QVERIFY(e.w.QueryEndSession(true));
        QVERIFY(e.w.close());
        QCOMPARE(boxes.seen.size(), 2);
    }

    void lostDeviceIsReportedBeforeTheExamOverPrompt()
    {
        Exam e;
        boxes.answers[kExamOver] = "Cancel";
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 10; ++i)
            e.second();
        e.fake.loseDevice(QStringLiteral("the source was removed"));
        pump();
        // The exam goes on by the clock without a device: 51 more ticks reach 61 and stop it,
        // while the recording keeps the 10 seconds it had.
        for (int i = 10; i < 61; ++i)
            e.second();
        QVERIFY(e.idle());
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[0].kind, BoxKind::Plain);
        QCOMPARE(boxes.seen[0].caption, kAppTitle);
        QVERIFY2(boxes.seen[0].text.startsWith("录音文件可能不完整："), qPrintable(boxes.seen[0].text));
        QVERIFY2(boxes.seen[0].text.contains("the source was removed"), qPrintable(boxes.seen[0].text));
        QCOMPARE(boxes.seen[1].text, kExamOver);
        // What was recorded before the loss is kept and copied.
        QCOMPARE(contents(e.copyPath()), contents(e.w.AudioRecord1->OutputPath()));
        verifyRecording(e.copyPath(), 10);
    }

    void failedCopyIsReported_data()
    {
        QTest::addColumn<QString>("blocker");
        QTest::addColumn<QString>("start");
        // clang-format off
        QTest::newRow("a file where the folder goes") << "mymp3" << "无法创建文件夹 ";
        // The trailing slash tells the test to make a folder with the copy's own name. Without it,
        // as in the row above, a plain file is made.
        QTest::newRow("a folder where the copy goes") << "mymp3/mp3record.mp3/" << "无法复制录音文件到 ";
        // clang-format on
    }

    void failedCopyIsReported()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, start);
        Exam e;
        if (blocker.endsWith('/')) {
            QVERIFY(QDir().mkpath(e.dir.filePath(blocker)));
        } else {
            QFile f(e.dir.filePath(blocker));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        e.w.cmdbeginClick(e.w.cmdbegin);
        e.second(3);
        QTest::mouseClick(e.w.cmdend, Qt::LeftButton);
        QVERIFY(e.idle());
        // The first box is the stop confirmation, answered OK; the failure to copy comes second.
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[1].kind, BoxKind::Plain);
        QCOMPARE(boxes.seen[1].caption, kAppTitle);
        const QString text = boxes.seen[1].text;
        QVERIFY2(text.startsWith(start + e.dir.path() + "/mymp3"), qPrintable(text));
        // A colon with text after it means the message gives a reason and not only the path.
        QVERIFY2(text.contains("：") && !text.endsWith("："), qPrintable(text));
        // The recording itself is whole.
        verifyRecording(e.w.AudioRecord1->OutputPath(), 3);
    }

    void closingTheWindowWhileRecordingKeepsTheAnswer()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 7; ++i)
            e.second();
        // Taken before the window is destroyed, since the recorder that knows the path goes with
        // it.
        const QString path = e.w.AudioRecord1->OutputPath();
        // Destroying the window has to finish the file and clear the global Recording. The test
        // uses only the path after this, not e.w.
        e.window.reset();
        QVERIFY(!Recording);
        verifyRecording(path, 7);
    }

    void terminationSignalFinishesTheRecording()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 8; ++i)
            e.second();
        e.w.terminateOnSignal();
        // The flag is read and cleared before the first check, because a failing check returns at
        // once and would leave the termination request standing for later tests.
        const bool terminating = Application::isTerminating();
        clearTermination();
        QVERIFY(terminating);
        QVERIFY(e.idle());
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(contents(e.copyPath()), contents(e.w.AudioRecord1->OutputPath()));
        verifyRecording(e.copyPath(), 8);
    }

    // A failure to report does not hold a signalled program in a box: it
    // ends all the same, with the recording finished and copied.
    void terminationSignalEndsDespiteAFailureToReport()
    {
        Exam e;
        e.w.cmdbeginClick(e.w.cmdbegin);
        for (int i = 0; i < 8; ++i)
            e.second();
        // Plants a failure on the recorder. lostDeviceIsReportedBeforeTheExamOverPrompt shows that
        // a damaged recording normally brings up a box; here the list of boxes has to stay empty.
        e.w.AudioRecord1->noteFailure(QStringLiteral("写入MP3文件失败"), QStringLiteral("No space left on device"));
        e.w.terminateOnSignal();
        const bool terminating = Application::isTerminating();
        clearTermination();
        QVERIFY(terminating);
        QVERIFY(e.idle());
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(contents(e.copyPath()), contents(e.w.AudioRecord1->OutputPath()));
        verifyRecording(e.copyPath(), 8);
    }

    void realTimerEndsTheExam()
    {
        // This test needs real time to pass, so the fixed moment set by init is given up.
        resetClock();
        Exam e;
        e.w.Timer1->setInterval(1000);
        // Three seconds at 176400 bytes each. More than that never comes, which is why the
        // recording is checked for 3 s although the clock runs past 61.
        e.fake.setAutoFill(true, 3 * 176400);
        boxes.answers[kExamOver] = "Cancel";
        e.w.show();
        QTest::mouseClick(e.w.cmdbegin, Qt::LeftButton);
        QVERIFY(e.recording());
        // Three real seconds from the end of a one-minute exam.
        advanceClock(58000);
        QTRY_VERIFY_WITH_TIMEOUT(!Recording, 10000);
        // The stop follows the clock, so the number of ticks that fit into the remaining three
        // seconds depends on when they fall. Either count is right.
        QVERIFY2(e.w.Timer1Tag == 2 || e.w.Timer1Tag == 3, qPrintable(QString::number(e.w.Timer1Tag)));
        QVERIFY(e.idle());
        // The device gave its three seconds at once and then nothing: the
        // stop names the span without sound before it asks.
        QCOMPARE(boxes.seen.size(), 2);
        QVERIFY2(boxes.seen[0].text.startsWith("录音文件可能不完整："), qPrintable(boxes.seen[0].text));
        QVERIFY2(boxes.seen[0].text.contains("秒没有声音"), qPrintable(boxes.seen[0].text));
        QCOMPARE(boxes.seen[1].text, kExamOver);
        QVERIFY2(e.w.lbltime->text().startsWith("录音 0:1:"), qPrintable(e.w.lbltime->text()));
        QCOMPARE(e.w.ProgressBar1->value(), 60);
        verifyRecording(e.copyPath(), 3);
    }

    void showingTheWindowAsksForTheCandidate_data()
    {
        QTest::addColumn<QString>("login");
        QTest::newRow("OK") << "ok";
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("already logged in") << "none";
    }

    void showingTheWindowAsksForTheCandidate()
    {
        QFETCH(QString, login);
        TForm8 w;
        // Declared after the window, so it is destroyed first. The window is its parent and would
        // otherwise delete an object that is on the stack.
        Tfrmlogin dialog(&w);
        frmlogin = &dialog;
        if (login == "none")
            w.lblname->setText("earlier");
        bool dialogShown = false;
        bool windowOnScreenMeanwhile = true;
        // Showing the window runs the login dialog and does not return until it is closed, so the
        // answers have to be queued beforehand. The timer fires in the dialog's own event loop, or
        // in pump() when no dialog comes.
        QTimer::singleShot(0, &dialog, [&] {
            dialogShown = dialog.isVisible();
            // The native window may not exist yet, hence the null check. No handle counts as not
            // on screen.
            windowOnScreenMeanwhile = w.windowHandle() && w.windowHandle()->isVisible();
            if (!dialogShown)
                return;
            dialog.txtno->setText("12");
            dialog.txtname->setText("张三");
            QTest::mouseClick(login == "ok" ? dialog.cmdok : dialog.Button1, Qt::LeftButton);
        });
        w.show();
        pump();
        QVERIFY(w.isVisible());
        if (login == "none") {
            QVERIFY(!dialogShown);
            QCOMPARE(w.lblname->text(), QString("earlier"));
            return;
        }
        QVERIFY(dialogShown);
        QVERIFY2(!windowOnScreenMeanwhile, "the exam window was on screen behind the login dialog");
        const bool terminating = Application::isTerminating();
        clearTermination();
        QCOMPARE(terminating, login == "cancel");
        QCOMPARE(w.lblname->text(), login == "ok" ? QString("张三") : QString());
        // The dialog's fields are filled in before Cancel as well, so the unchanged placeholder
        // shows that a cancelled login hands nothing over.
        QCOMPARE(w.lblno->text(), login == "ok" ? QString("12") : QString("考生考号信息"));
        QVERIFY(boxes.seen.isEmpty());
    }
};

QTEST_MAIN(TestExamWindow)
#include "tst_app_examwindow.moc"
