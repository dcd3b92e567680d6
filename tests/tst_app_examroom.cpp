// The exam window in an exam room: the recording folder of the settings,
// the disk-space guard at the start, the manifest written at the start and
// completed at every kind of stop, what start-up does with a manifest a
// killed program left, and that a manifest that cannot be written is told.
// The real recorder over the fake input device and the real LAME; the MP3 is
// decoded with libmpg123 and hashed with sha256sum.

#include "ProgramVersion.h"
#include "app/ExamDuration.h"
#include "app/ExamRoom.h"
#include "app/ExamWindow.h"
#include "app/Startup.h"
#include "station/Manifest.h"
#include "station/StationSettings.h"
#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace Platform;

namespace {

// The clock is set to this moment before each test, so file names start with 261213093005 and the
// manifest's times can be compared exactly.
const QDateTime kStart(QDate(2026, 12, 13), QTime(9, 30, 5));

// Hashes with the system's tool, so the manifest's value is checked against something other than
// the program's own code. The first 64 characters of the output are the hex digest; if the tool
// cannot run, the result is empty.
QString sha256sum(const QString &path)
{
    QProcess p;
    p.start("sha256sum", {path});
    p.waitForFinished();
    return QString::fromLatin1(p.readAllStandardOutput().left(64));
}

// A file that cannot be opened or parsed gives an empty object, so a missing manifest shows up as
// a failed comparison of its values.
QJsonObject readJson(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Every box, answered at once with its first button (OK, Yes).
struct Boxes
{
    // In the order the boxes opened, since the hook appends each record before its box is
    // answered.
    QList<BoxRecord> seen;

    // The hook keeps a pointer to this object, so the object has to outlive it; cleanup() takes
    // the hook away after each test.
    void install()
    {
        Application::setBoxHook([this](QMessageBox *box, const BoxRecord &record) {
            seen << record;
            // Queued, so that the click arrives from the event loop after the hook has returned.
            // With the box as context, the call is dropped if the box is gone by then.
            QMetaObject::invokeMethod(
                box, [box] { box->buttons().first()->click(); }, Qt::QueuedConnection);
        });
    }
    // Joined with " | ", so comparing the result with a single text also proves that just one box
    // opened.
    QString texts() const
    {
        QStringList t;
        for (const BoxRecord &r : seen)
            t << r.text;
        return t.join(" | ");
    }
};

// One exam with a program folder and a recording folder of its own; the
// settings name the recording folder and the station.
struct Exam
{
    // Declared before the device and the window, so it is destroyed after them and the folders
    // still exist while the window closes down.
    QTemporaryDir dir;
    FakeWaveInBackend fake;
    std::unique_ptr<TForm8> window;

    // Sets up the folders and settings first, then the window, then what the candidate would have
    // entered. The default number holds a slash on purpose: the file name has to replace it while
    // the manifest keeps it.
    explicit Exam(int minutes = 1, const QString &number = "12/34", const QString &name = "李 明")
    {
        QDir().mkpath(programFolder());
        setProgramFolder(programFolder() + "/");
        StationSettings s;
        s.recordingFolder = recordingFolder();
        s.stationName = "考场-07";
        ExamRoom::setSettings(s);
        fake.setSignal(440);
        window = std::make_unique<TForm8>();
        ExamMinutes = minutes;
        window->lblno->setText(number);
        window->lblname->setText(name);
        // A day between ticks keeps the real timer out of the test; second() calls the handler by
        // hand instead.
        window->Timer1->setInterval(24 * 3600 * 1000);
    }
    // The settings are global, so they are put back even when a failed check returns early. This
    // body runs before the members are destroyed, so a window still open is destroyed under the
    // default settings.
    ~Exam() { ExamRoom::setSettings(StationSettings()); }

    TForm8 &w() { return *window; }
    QString programFolder() const { return dir.path() + "/program"; }
    // Neither this folder nor its parent "home" is created here: the start has to make them, and
    // one test blocks that with a file named "home".
    QString recordingFolder() const { return dir.path() + "/home/口语录音"; }
    // Asks the window's recorder, so it must not be called once the window has been reset.
    QString recording() const { return w_const().AudioRecord1->OutputPath(); }
    QString manifest() const { return Manifest::pathFor(recording()); }
    const TForm8 &w_const() const { return *window; }

    // One second of the exam. The audio is produced and its events handled before the clock moves
    // and the tick runs, so a tick that ends the exam finds that second already recorded: 61 calls
    // give 61.0 recorded seconds.
    void second()
    {
        fake.produceSeconds(1.0);
        pump();
        advanceClock(1000);
        w().Timer1Timer(w().Timer1);
    }
    // All three must agree: the global flag, the recorder itself and the start button.
    bool idle() const { return !Recording && !w_const().AudioRecord1->Active() && w_const().cmdbegin->isEnabled(); }
};

} // namespace

// Each test builds an Exam, starts it through the window's own click handler, moves time with
// second(), stops it in some way and then reads the manifest and the boxes. The recording flag,
// settings, clock and hooks are global, so init() and cleanup() reset them around each test and
// Exam restores the settings.
class TestExamRoom : public QObject
{
    Q_OBJECT

    Boxes boxes;

private slots:
    void initTestCase() { initializeApplication(); }

    void init()
    {
        // Assigning a fresh value empties the list but keeps the member's address, which is what
        // the hook captures.
        boxes = Boxes();
        boxes.install();
        setShellOpenHook([](const QString &) { return true; });
        setClock(kStart);
        // A test that failed in the middle of a recording would otherwise leave the flag set for
        // the next one.
        Recording = false;
    }

    void cleanup()
    {
        Application::setBoxHook({});
        setShellOpenHook({});
        setProgramFolder(QString());
        resetClock();
        // Clears Qt's "quit now" state that a termination request leaves.
        Application::resetTermination();
        // The exit is scheduled before the loop starts, so exec() returns as soon as the zero
        // timer fires instead of blocking.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }

    // Follows a one-minute exam from start to automatic stop and checks the manifest at both ends.
    void recordsIntoTheSettingsFolderWithAManifest()
    {
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY2(Recording, qPrintable(boxes.texts()));
        // The slash of "12/34" becomes an underscore here, while the manifest below still holds
        // the number as entered.
        QCOMPARE(e.recording(), e.recordingFolder() + "/261213093005_12_34_李 明.Mp3");

        // At the start: who and when, in the state "recording".
        QJsonObject m = readJson(e.manifest());
        QCOMPARE(m["state"].toString(), "recording");
        QCOMPARE(m["ending"].toString(), "");
        QCOMPARE(m["stopTime"].toString(), "");
        QCOMPARE(m["examNumber"].toString(), "12/34");
        QCOMPARE(m["name"].toString(), "李 明");

        // A plan of 60 seconds stops on the 61st tick, hence the stop time of kStart plus 61 and
        // the 61.0 recorded seconds below.
        for (int i = 0; i < 61; ++i)
            e.second();
        QVERIFY(e.idle());
        QVERIFY2(boxes.texts() == "录音考试结束，需要打开录音文件检查吗？", qPrintable(boxes.texts()));

        m = readJson(e.manifest());
        QCOMPARE(m["schema"].toString(), "oral-exam-recording");
        QCOMPARE(m["state"].toString(), "complete");
        QCOMPARE(m["file"].toString(), "261213093005_12_34_李 明.Mp3");
        QCOMPARE(m["size"].toInteger(), QFileInfo(e.recording()).size());
        QCOMPARE(m["sha256"].toString(), sha256sum(e.recording()));
        QCOMPARE(m["station"].toString(), "考场-07");
        QCOMPARE(m["programVersion"].toString(), OER_PROGRAM_VERSION);
        QCOMPARE(QDateTime::fromString(m["startTime"].toString(), Qt::ISODate), kStart);
        QCOMPARE(QDateTime::fromString(m["stopTime"].toString(), Qt::ISODate), kStart.addSecs(61));
        QCOMPARE(m["plannedSeconds"].toInt(), 60);
        QCOMPARE(m["ending"].toString(), "time-up");
        QCOMPARE(m["failures"].toArray(), QJsonArray());
        QCOMPARE(m["gaps"].toArray(), QJsonArray());
        QCOMPARE(m["noSignal"].toArray(), QJsonArray());
        // The expected source follows the environment, so the test also passes on a machine where
        // PULSE_SOURCE is set.
        QCOMPARE(m["source"].toObject()["name"].toString(), qEnvironmentVariableIsEmpty("PULSE_SOURCE")
                                                                ? QString("default")
                                                                : qEnvironmentVariable("PULSE_SOURCE"));
        QCOMPARE(m["capture"].toObject(), QJsonObject({{"sampleRate", 44100}, {"channels", 2}, {"bitsPerSample", 16}}));
        QCOMPARE(m["mp3"].toObject()["bitRate"].toInt(), 32);
        // The default of true makes a missing "vbr" entry fail the comparison instead of passing
        // as false.
        QCOMPARE(m["mp3"].toObject()["vbr"].toBool(true), false);
        // Counted from samples, and within what the encoder adds of what a decoder reads.
        QCOMPARE(m["recordedSeconds"].toDouble(), 61.0);
        const DecodedMp3 d = decodeMp3File(e.recording());
        QVERIFY2(d.ok, qPrintable(d.error));
        // An MP3 frame of 1152 samples at 44100 Hz lasts about 0.026 s, so 0.1 s leaves room for a
        // little under four frames of padding.
        QVERIFY2(qAbs(d.seconds() - m["recordedSeconds"].toDouble()) < 0.1, qPrintable(QString::number(d.seconds())));

        // The fixed-path copy lies under the recording folder; the program's
        // folder stays as it was.
        QCOMPARE(QFile(e.recordingFolder() + "/mymp3/mp3record.mp3").size(), QFileInfo(e.recording()).size());
        QCOMPARE(QDir(e.programFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void eachEndingIsNamed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("ending");
        QTest::newRow("stop button") << "button"
                                     << "stop-button";
        QTest::newRow("automatic stop without a sender") << "nosender"
                                                         << "time-up";
        QTest::newRow("termination signal") << "signal"
                                            << "signal";
        QTest::newRow("window gone while recording") << "destroy"
                                                     << "error";
    }

    // Stops the same recording in four ways; each has to clear the flag and complete the manifest
    // with its own ending.
    void eachEndingIsNamed()
    {
        QFETCH(QString, how);
        QFETCH(QString, ending);
        // Five minutes planned, so the three seconds recorded cannot reach the end of the exam and
        // set the ending by themselves.
        Exam e(5);
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(Recording);
        for (int i = 0; i < 3; ++i)
            e.second();
        // Both paths are fetched before the stop because the "destroy" case deletes the window
        // they are read from.
        const QString manifest = e.manifest();
        const QString recording = e.recording();
        // With the button as sender the stop is confirmed in a box, which the hook answers with
        // OK; without a sender it counts as the exam's time running out.
        if (how == "button")
            e.w().cmdendClick(e.w().cmdend);
        else if (how == "nosender")
            e.w().cmdendClick(nullptr);
        else if (how == "signal")
            e.w().terminateOnSignal();
        else
            e.window.reset();
        QVERIFY(!Recording);
        const QJsonObject m = readJson(manifest);
        QCOMPARE(m["state"].toString(), "complete");
        QCOMPARE(m["ending"].toString(), ending);
        QCOMPARE(m["recordedSeconds"].toDouble(), 3.0);
        QCOMPARE(m["sha256"].toString(), sha256sum(recording));
    }

    // Loses the device after one good second, then lets another second pass, and expects the same
    // first failure in the recorder's list, the manifest and the box shown at the stop.
    void failuresAndGapsOfTheRecordingAreListed()
    {
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        e.second();
        e.fake.loseDevice("Connection terminated");
        pump();
        e.second();
        e.w().cmdendClick(nullptr);
        const QJsonObject m = readJson(e.manifest());
        const QJsonArray failures = m["failures"].toArray();
        QVERIFY2(!failures.isEmpty(), qPrintable(QJsonDocument(m).toJson()));
        QCOMPARE(failures.first().toString(), e.w().AudioRecord1->Failures().first());
        // The stop told the same.
        QVERIFY2(boxes.texts().contains(failures.first().toString()), qPrintable(boxes.texts()));
    }

    // This is the longest duration the command line accepts. At the 32 kbit/s of the MP3, 35791394
    // minutes are 2147483640 s * 4000 bytes, about 8.6 TB.
    void startRefusedWhenTheExamDoesNotFit()
    {
        // More minutes than any disk here holds.
        Exam e(35791394);
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(e.idle());
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().kind, BoxKind::Error);
        QVERIFY2(boxes.texts().startsWith("磁盘空间不足，不能开始录音") && boxes.texts().contains("MB 可用空间"),
                 qPrintable(boxes.texts()));
        QVERIFY(boxes.texts().contains(QDir::toNativeSeparators(e.recordingFolder())));
        // Holds whether or not the folder itself was made, since listing a folder that does not
        // exist also gives an empty list.
        QCOMPARE(QDir(e.recordingFolder()).entryList(QDir::Files), QStringList());
        QVERIFY(!e.w().Timer1->isActive());
    }

    void startRefusedWhenTheFolderCannotBeMade()
    {
        Exam e;
        // A plain file where the parent folder belongs, so no folder can be created beneath it.
        QFile blocker(e.dir.path() + "/home");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(e.idle());
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().kind, BoxKind::Error);
        QVERIFY2(boxes.texts().startsWith("无法创建录音文件夹 " + e.recordingFolder()), qPrintable(boxes.texts()));
    }

    void startRefusedWhenTheManifestNameWouldNotFit_data()
    {
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<bool>("starts");
        // "261213093005_12_34_" + name + ".Mp3.json": 19 + n + 9 bytes.
        QTest::newRow("manifest name of 255 bytes") << 227 << true;
        // The recording alone would fit with 19 + 228 + 4 = 251 bytes, but ".json" brings its
        // manifest to 256, one over the 255 a file name may have. The start has to check the
        // longer name.
        QTest::newRow("manifest name of 256 bytes, recording's 251") << 228 << false;
    }

    void startRefusedWhenTheManifestNameWouldNotFit()
    {
        QFETCH(int, nameLength);
        QFETCH(bool, starts);
        // A one-byte letter, so that the length in characters equals the length in bytes.
        Exam e(1, "12/34", QString(nameLength, 'n'));
        e.w().cmdbeginClick(e.w().cmdbegin);
        QCOMPARE(bool(Recording), starts);
        if (starts) {
            e.second();
            e.w().cmdendClick(nullptr);
            QCOMPARE(readJson(e.manifest())["state"].toString(), "complete");
            return;
        }
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().kind, BoxKind::Error);
        // The cause in Chinese first, then the system's own words.
        QVERIFY2(boxes.texts().startsWith(QStringLiteral("文件名太长（Cannot create file"))
                     && boxes.texts().contains("File name too long"),
                 qPrintable(boxes.texts()));
        // Hidden files are listed too, so a leftover whose name starts with a dot would also show.
        QCOMPARE(QDir(e.recordingFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A manifest that fails must not cost the candidate the audio: the recording runs to its stop,
    // the failure is told there and the MP3 still decodes.
    void manifestThatCannotBeWrittenIsTold()
    {
        Exam e;
        // A folder where the manifest would go: the rename onto it fails.
        QDir().mkpath(e.recordingFolder() + "/261213093005_12_34_李 明.Mp3.json");
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(Recording);
        // The recording goes on; its failure list says it.
        QVERIFY(e.w().AudioRecord1->Failures().value(0).startsWith("无法写入录音记录"));
        for (int i = 0; i < 2; ++i)
            e.second();
        e.w().cmdendClick(nullptr);
        QVERIFY(boxes.texts().contains("录音文件可能不完整：无法写入录音记录"));
        // The separator in front shows that the message also opens a box of its own, after the one
        // calling the recording incomplete.
        QVERIFY(boxes.texts().contains(" | 无法写入录音记录"));
        QVERIFY(decodeMp3File(e.recording()).ok);
    }

    // Imitates a killed program within one process: the manifest of the start is saved, the
    // recorder closed, the saved bytes written back, and then the start-up step runs on what lies
    // in the folder.
    void startUpCompletesWhatAKilledProgramLeft()
    {
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        for (int i = 0; i < 7; ++i)
            e.second();
        const QString recording = e.recording();
        const QString manifest = e.manifest();
        QCOMPARE(readJson(manifest)["state"].toString(), "recording");
        // What a kill leaves: the file as written so far and the manifest of
        // the start. (Closing the recorder releases its lock on the file.)
        const QByteArray leftManifest = [&] {
            QFile f(manifest);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        // Comes after the manifest was read and before it is written back, so whatever closing
        // does to that file is overwritten with the state "recording".
        e.w().AudioRecord1->Close();
        QFile f(manifest);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(leftManifest);
        f.close();
        boxes.seen.clear();

        ExamRoom::prepareStation();
        QCOMPARE(boxes.seen.size(), 1);
        QVERIFY2(boxes.texts().contains("上次的录音没有正常结束") &&
                     boxes.texts().contains(QFileInfo(recording).fileName()),
                 qPrintable(boxes.texts()));
        const QJsonObject m = readJson(manifest);
        QCOMPARE(m["state"].toString(), "complete");
        QCOMPARE(m["ending"].toString(), "interrupted");
        QCOMPARE(m["sha256"].toString(), sha256sum(recording));
        // A second start finds nothing left to do.
        boxes.seen.clear();
        // The manifest is "complete" by now, so the candidate is not told twice about the same
        // recording.
        ExamRoom::prepareStation();
        QCOMPARE(boxes.seen.size(), 0);
    }

    // The folder is empty, so the only box that can be expected is the one for the settings
    // problem, with its text unchanged.
    void startUpShowsWhatIsWrongWithTheSettings()
    {
        QTemporaryDir dir;
        StationSettings s;
        s.recordingFolder = dir.path();
        s.problems = {"设置文件 /etc/xdg/x.ini 中 [recording] folder 的值“rec”无法使用：不是绝对路径。这个值已忽略。"};
        ExamRoom::setSettings(s);
        ExamRoom::prepareStation();
        // Restored before the checks, because a failed QCOMPARE returns at once and would leave
        // these settings to the next test.
        ExamRoom::setSettings(StationSettings());
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().kind, BoxKind::Error);
        QCOMPARE(boxes.seen.first().text, s.problems.first());
    }
};

QTEST_MAIN(TestExamRoom)
#include "tst_app_examroom.moc"
