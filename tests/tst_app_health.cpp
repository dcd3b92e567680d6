// The exam window's live health with the real recorder over the fake input
// device: the level meter follows the recorded sound, the no-signal banner
// appears and clears, the very-quiet hint, the status line that shows a
// failure the moment it happens, the stop report with the spans, causes in
// plain Chinese; and, against the private sound server, the source line and
// the monitor's meter before the start.

#include "app/ExamDuration.h"
#include "app/ExamWindow.h"
#include "app/FailureText.h"
#include "app/HealthPanel.h"
#include "app/LevelMeterWidget.h"
#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/SoundServer.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace Platform;

namespace {

const QDateTime kStart(QDate(2024, 3, 1), QTime(9, 30, 5));
// The private server of the run, if any; the suite hides it from the window's
// monitor except where a test wants it.
QByteArray g_server;

// An exam on the fake device: the window logged in and shown, the clock
// fixed; time moves only when the test says.
struct Exam
{
    QTemporaryDir dir;
    FakeWaveInBackend fake;
    std::unique_ptr<TForm8> window;
    QList<BoxRecord> boxes;

    Exam()
    {
        setClock(kStart);
        setProgramFolder(dir.path() + "/");
        ExamMinutes = 5;
        fake.setSignal(440, 0.5);
        Application::setBoxHook([this](QMessageBox *box, const BoxRecord &record) {
            boxes << record;
            QMetaObject::invokeMethod(
                box,
                [box] {
                    for (QAbstractButton *b : box->buttons())
                        if (b->text() == "OK")
                            return b->click();
                },
                Qt::QueuedConnection);
        });
        window = std::make_unique<TForm8>();
        w().lblno->setText("12");
        w().lblname->setText("abc");
        w().Timer1->setInterval(24 * 3600 * 1000);
        w().show();
        pump();
    }
    ~Exam()
    {
        window.reset();
        Application::setBoxHook({});
        resetClock();
    }

    TForm8 &w() { return *window; }
    HealthPanel &panel() { return *w().HealthPanel1; }
    bool banner() { return !panel().lblbanner->isHidden(); }
    bool quietHint() { return !panel().lblquiet->isHidden(); }

    // Seconds of the exam in 50 ms pieces, as the server hands them: sound at
    // the given amplitude (0: digital silence), or none at all.
    void play(double seconds, double amplitude, bool arrives = true)
    {
        // Only the test's own frames, on its clock: the panel's timer runs
        // at real time and would take the sound between them.
        const QSignalBlocker ownFramesOnly(panel().findChild<QTimer *>(QStringLiteral("frames")));
        fake.setSignal(440, amplitude);
        for (int i = 0; i < int(std::lround(seconds * 20)); ++i) {
            if (arrives)
                fake.produceSeconds(0.05);
            pump();
            advanceClock(50);
            panel().frame();
        }
    }
};

// Record streams of this process on the sound server in PULSE_SERVER.
int ourRecordStreams()
{
    QString out;
    if (SoundServer::pactl({"list", "source-outputs"}, qEnvironmentVariable("PULSE_SERVER"), &out) != 0)
        return -1;
    const QString mine = QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    return int(out.count(mine));
}

} // namespace

class TestHealth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The window's own monitor must not reach a real server here; the
        // tests that want one set it themselves.
        g_server = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/oer-no-server");
    }

    void meterFollowsTheRecordedSound()
    {
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(Recording);
        e.play(0.5, 0.5);
        QVERIFY2(std::fabs(e.panel().meter->peakDb() - -6.02) < 0.2,
                 qPrintable(QString::number(e.panel().meter->peakDb())));
        QVERIFY(!e.panel().meter->clipped());
        // Full scale lights the clip mark.
        e.play(0.1, 1.0);
        QVERIFY(e.panel().meter->clipped());
        // Once nothing arrives the bar falls back 20 dB in 1.7 s.
        e.play(0.05, 0.0, false);
        const double top = e.panel().meter->peakDb();
        e.play(1.7, 0.0, false);
        QVERIFY2(std::fabs(top - e.panel().meter->peakDb() - 20.0) < 0.5,
                 qPrintable(QString::number(e.panel().meter->peakDb())));
        QVERIFY(!e.banner());
        e.w().cmdendClick(nullptr);
    }

    // A muted source (digital silence) for 3 s raises the banner; sound
    // clears it within half a second; the stop lists the span.
    void bannerAppearsAndClears_data()
    {
        QTest::addColumn<bool>("arrives"); // zeros arrive, or nothing at all
        QTest::addColumn<double>("raisedAfter");
        QTest::newRow("muted source") << true << 3.0;
        QTest::newRow("no sound arriving") << false << 2.0;
    }
    void bannerAppearsAndClears()
    {
        QFETCH(bool, arrives);
        QFETCH(double, raisedAfter);
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        e.play(10, 0.5);
        QVERIFY(!e.banner());
        e.play(raisedAfter - 0.1, 0.0, arrives);
        QVERIFY(!e.banner());
        e.play(0.2, 0.0, arrives);
        QVERIFY(e.banner());
        QCOMPARE(e.panel().lblbanner->text(), QString("没有声音，请检查麦克风"));
        // The banner takes no focus and opens no box.
        QVERIFY(e.boxes.isEmpty());
        QVERIFY(!e.panel().lblbanner->hasFocus());
        e.play(5 - raisedAfter - 0.1, 0.0, arrives);
        QVERIFY(e.banner());
        e.play(0.5, 0.5);
        QVERIFY(!e.banner());
        e.play(3, 0.5);
        e.w().cmdendClick(nullptr);
        QCOMPARE(e.boxes.size(), 1);
        QCOMPARE(e.boxes[0].text, QString("录音文件可能不完整：0:10 起 5.0 秒没有声音"));
    }

    // Setting the machine's date or time mid-exam is no time that passed:
    // forward, it raises no banner for the hour nobody lived; back, the
    // banner still rises 2 s after the sound stops coming.
    void dateChangesMoveNoAlarm_data()
    {
        QTest::addColumn<int>("shiftSeconds");
        QTest::newRow("an hour forward") << 3600;
        QTest::newRow("an hour back") << -3600;
    }
    void dateChangesMoveNoAlarm()
    {
        QFETCH(int, shiftSeconds);
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        e.play(5, 0.5);
        setClock(NowDateTime().addSecs(shiftSeconds));
        e.play(3, 0.5);
        QVERIFY(!e.banner());
        e.play(2.2, 0.0, false);
        QVERIFY(e.banner());
        e.play(1, 0.5);
        e.w().cmdendClick(nullptr);
        QCOMPARE(e.boxes.size(), 1);
        QCOMPARE(e.boxes[0].text, QString("录音文件可能不完整：0:08 起 2.2 秒没有声音"));
    }

    // Room noise far above digital silence but below -55 dBFS RMS for 30 s
    // gives only the amber hint, and the stop reports nothing.
    void veryQuietIsOnlyAHint()
    {
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        // A sine at -60 dBFS: peak -60, RMS -63.
        e.play(29, 0.001);
        QVERIFY(!e.quietHint());
        e.play(2, 0.001);
        QVERIFY(e.quietHint());
        QVERIFY(!e.banner());
        e.play(0.1, 0.5);
        QVERIFY(!e.quietHint());
        e.w().cmdendClick(nullptr);
        QVERIFY(e.boxes.isEmpty());
    }

    // A write failure shows in the status line, in Chinese words first, at
    // the moment the recorder notes it; it stays until the stop, whose box
    // lists it.
    void statusLineShowsAWriteFailureAtOnce()
    {
        TAudioRecord::setFileStreamFactory([](const QString &) { return std::make_unique<ShortWriteStream>(4000); });
        const auto restore = qScopeGuard([] { TAudioRecord::setFileStreamFactory({}); });
        // Outlives the window, whose last data event may come at its end.
        QString seenAtOnce;
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(e.panel().lblstatus->text().isEmpty());
        e.play(5.9, 0.5);
        QVERIFY(e.panel().lblstatus->text().isEmpty());
        // The sixth second ends a batch: the write fails within this block.
        e.w().AudioRecord1->setOnData([&](void *, int32_t) { seenAtOnce = e.panel().lblstatus->text(); });
        e.fake.produceSeconds(0.1);
        pump();
        // The cause first, then the recorder's words with the time it began.
        QVERIFY2(seenAtOnce.startsWith("磁盘空间已满（0:06 起写入MP3文件失败"), qPrintable(seenAtOnce));
        QVERIFY(seenAtOnce.contains("No space left on device"));
        QVERIFY(e.boxes.isEmpty());
        e.play(2, 0.5);
        QVERIFY(!e.panel().lblstatus->text().isEmpty());
        e.w().cmdendClick(nullptr);
        TAudioRecord::setFileStreamFactory({});
        QVERIFY(e.panel().lblstatus->text().isEmpty());
        // (The file lived in memory, so the copy's own box follows.)
        QVERIFY(!e.boxes.isEmpty());
        QVERIFY2(e.boxes[0].text.startsWith("录音文件可能不完整：磁盘空间已满（0:06 起写入MP3文件失败"),
                 qPrintable(e.boxes[0].text));
    }

    // Every failure of the recording reaches the stop box, in order, with a
    // lost device, the spans after them.
    void stopListsEveryFailureAndSpan()
    {
        Exam e;
        e.w().cmdbeginClick(e.w().cmdbegin);
        e.play(2, 0.5);
        e.w().AudioRecord1->noteFailure(QStringLiteral("磁盘空间即将用完"), QStringLiteral("剩余 80 MB"));
        QCOMPARE(e.panel().lblstatus->text(), QString("磁盘空间即将用完: 剩余 80 MB"));
        e.fake.loseDevice(QStringLiteral("Connection to the sound server lost: Connection terminated"));
        e.play(3, 0.0, false);
        QVERIFY(e.banner());
        QVERIFY2(e.panel().lblstatus->text().contains("共 2 个问题"), qPrintable(e.panel().lblstatus->text()));
        e.w().cmdendClick(nullptr);
        QCOMPARE(e.boxes.size(), 1);
        const QStringList parts = e.boxes[0].text.mid(QString("录音文件可能不完整：").size()).split("；");
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts[0], QString("磁盘空间即将用完: 剩余 80 MB"));
        QVERIFY2(parts[1].startsWith("与声音服务的连接已断开（录音设备中断: Connection to the sound server lost"),
                 qPrintable(parts[1]));
        QCOMPARE(parts[2], QString("0:02 起 3.0 秒没有声音"));
    }

    void plainCauses_data()
    {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("cause");
        QTest::newRow("full disk") << "写入MP3文件失败: No space left on device"
                                   << "磁盘空间已满";
        QTest::newRow("permission") << "Cannot create file \"/x/a.Mp3\". Permission denied"
                                    << "没有写入权限";
        QTest::newRow("read-only") << "Cannot create file \"/x/a.Mp3\". Read-only file system"
                                   << "磁盘是只读的，不能写入";
        QTest::newRow("long name") << "Cannot create file \"/x/aaaa.Mp3\". File name too long"
                                   << "文件名太长";
        QTest::newRow("no such file") << "Cannot create file \"/gone/a.Mp3\". No such file or directory"
                                      << "文件或文件夹不存在";
        QTest::newRow("no server") << "无法打开录音设备：No driver: Connection refused"
                                   << "声音服务没有运行";
        QTest::newRow("server lost") << "录音设备中断: Connection to the sound server lost: Connection terminated"
                                     << "与声音服务的连接已断开";
        QTest::newRow("no such source") << "无法打开录音设备：Bad device ID: No such entity"
                                        << "找不到录音设备（声音来源）";
        QTest::newRow("busy") << "Cannot create file \"/x/a.Mp3\". Resource temporarily unavailable"
                              << "设备暂时不可用，请稍后再试";
        QTest::newRow("held by another recording")
            << "Cannot create file \"/x/a.Mp3\". Held open by another recording program"
            << "文件正被另一个录音程序使用";
        QTest::newRow("bad device id alone") << "无法打开录音设备：Bad device ID"
                                             << "录音设备不存在";
        QTest::newRow("unknown stays as it is") << "录音数据处理失败"
                                                << "";
    }
    void plainCauses()
    {
        QFETCH(QString, system);
        QFETCH(QString, cause);
        QCOMPARE(FailureText::plainCause(system), cause);
        const QString told = FailureText::explain(system);
        if (cause.isEmpty())
            QCOMPARE(told, system);
        else
            QCOMPARE(told, cause + "（" + system + "）");
    }

    // A start that cannot create its file says why in Chinese, then the
    // system's text.
    void startErrorBoxGivesTheCause()
    {
        Exam e;
        e.w().lblname->setText(QString(300, 'a'));
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(!Recording);
        QCOMPARE(e.boxes.size(), 1);
        QCOMPARE(e.boxes[0].kind, BoxKind::Error);
        QVERIFY2(e.boxes[0].text.startsWith("文件名太长（Cannot create file"), qPrintable(e.boxes[0].text));
    }

    // With the real sound server: before the start the source line names the
    // source (the test server records a sink's monitor, so it says it is no
    // microphone) and the meter moves with the server's tone.
    void sourceLineAndMonitorBeforeTheStart()
    {
        if (g_server.isEmpty())
            QFAIL(SoundServer::missingServerMessage());
        ScopedEnv server("PULSE_SERVER", g_server);
        Exam e;
        QTRY_VERIFY_WITH_TIMEOUT(e.panel().lblsource->text().contains("不是麦克风"), 5000);
        QVERIFY2(e.panel().lblsource->text().startsWith("麦克风："), qPrintable(e.panel().lblsource->text()));
        QVERIFY(e.panel().source().isMonitor);
        QVERIFY(!e.panel().source().name.isEmpty());
        // The monitor's peaks reach the meter (the clock is fixed; the
        // frames run on the real timer).
        QTRY_VERIFY_WITH_TIMEOUT(e.panel().meter->peakDb() > -40.0, 5000);

        // The monitor is this process's one record stream on the server; it
        // goes when the recording starts (here on the fake device) and comes
        // back after the stop.
        QCOMPARE(ourRecordStreams(), 1);
        e.w().cmdbeginClick(e.w().cmdbegin);
        QVERIFY(Recording);
        QCOMPARE(ourRecordStreams(), 0);
        e.play(1, 0.5);
        e.w().cmdendClick(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(ourRecordStreams(), 1, 5000);
    }

    // A source that does not exist: the line says so in Chinese.
    void missingSourceIsNamed()
    {
        if (g_server.isEmpty())
            QFAIL(SoundServer::missingServerMessage());
        ScopedEnv server("PULSE_SERVER", g_server);
        ScopedEnv source("PULSE_SOURCE", "oer_no_such_source");
        Exam e;
        QTRY_VERIFY_WITH_TIMEOUT(e.panel().lblsource->text().contains("找不到录音设备"), 5000);
    }

    void noServerIsNamed()
    {
        Exam e;
        QTRY_VERIFY_WITH_TIMEOUT(e.panel().lblsource->text().contains("声音服务"), 5000);
        QVERIFY2(e.panel().lblsource->text().startsWith("麦克风："), qPrintable(e.panel().lblsource->text()));
    }
};

QTEST_MAIN(TestHealth)
#include "tst_app_health.moc"
