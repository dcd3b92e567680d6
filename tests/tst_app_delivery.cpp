// The exam window's delivery: a recording stopped in the window is queued
// and delivered to a real WebDAV server (scripts/webdav-server) without a
// box, what an earlier run left is picked up at start-up, and the label
// under the buttons tells the last recording's state in Chinese.

#include "app/DeliveryStatus.h"
#include "app/ExamDuration.h"
#include "app/ExamWindow.h"
#include "app/Startup.h"
#include "delivery/DeliverCommand.h"
#include "delivery/Queue.h"
#include "fixtures/Collection.h"
#include "fixtures/DeliveringStation.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Platform;

class TestAppDelivery : public QObject
{
    Q_OBJECT

    DeliveringStation station;
    WebDavServer &server = station.server;
    QStringList &boxes = station.boxes;

    void writeSettings(const QString &target, const QString &password)
    {
        QVERIFY(station.writeSettings(target, password));
    }

private slots:
    void initTestCase()
    {
        // Before the first settings object: where settings are read from is
        // fixed then.
        QString error;
        QVERIFY2(station.start(&error), qPrintable(error));
        initializeApplication();
        setShellOpenHook([](const QString &) { return true; });
        // The window hands what is left to a detached run when it goes; not
        // from a test (e2e_delivery_later checks that run).
        Delivery::setDeliverProgram(QString());
    }

    void cleanupTestCase()
    {
        Application::setBoxHook({});
        setShellOpenHook({});
        setProgramFolder(QString());
    }

    // A one-minute exam over the fake device, stopped by its time: the file
    // goes to the server, the label says so, and no box speaks of it.
    void stoppedRecordingIsDelivered()
    {
        writeSettings(server.url, server.password);
        QTemporaryDir dir;
        setProgramFolder(dir.path() + "/");
        FakeWaveInBackend fake;
        fake.setSignal(440);
        fake.setAutoFill(false);
        boxes.clear();
        TForm8 w;
        auto *label = w.findChild<QLabel *>("lbldelivery");
        QVERIFY(label);
        QVERIFY(label->isHidden());
        ExamMinutes = 1;
        w.lblno->setText("3001");
        w.lblname->setText("陈静");
        w.Timer1->setInterval(24 * 3600 * 1000);
        w.cmdbeginClick(w.cmdbegin);
        QVERIFY(Recording);
        for (int i = 0; i < 5; ++i) {
            fake.produceSeconds(1);
            pump();
        }
        w.cmdendClick(nullptr);
        const QString recording = w.AudioRecord1->OutputPath();
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("已上传并校验"), 20000);
        QVERIFY(label->isVisibleTo(&w));
        const QString day = QDate::currentDate().toString("yyyy-MM-dd");
        QString arrived;
        for (const QString &d : QDir(server.root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString candidate = QDir(server.root).filePath(d + "/window/" + QFileInfo(recording).fileName());
            if (QFileInfo::exists(candidate))
                arrived = candidate;
        }
        QVERIFY2(!arrived.isEmpty(), qPrintable(day));
        QCOMPARE(sha256Hex(arrived), sha256Hex(recording));
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(" | ")));
    }

    // What an earlier run left is picked up at start-up; while it cannot go,
    // the label names the attempts and the reason in Chinese and the
    // recording stays queued, without a box.
    void waitingRecordingShowsWhy_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("words");
        QTest::newRow("wrong password") << true << "not-the-password" << "用户名或密码错误";
        QTest::newRow("no server") << false << "" << "无法连接服务器";
    }
    void waitingRecordingShowsWhy()
    {
        QFETCH(bool, reachable);
        QFETCH(QString, password);
        QFETCH(QString, words);
        writeSettings(reachable ? server.url : QStringLiteral("http://127.0.0.1:9/collect/"), password);
        QTemporaryDir dir;
        setProgramFolder(dir.path() + "/");
        const QString recording = dir.filePath("261213093005_3002_林峰.Mp3");
        QVERIFY(writeBytes(recording, 50000, 5));
        {
            QFile f(recording); // written by a run before this one
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        boxes.clear();
        TForm8 w;
        auto *label = w.findChild<QLabel *>("lbldelivery");
        QTRY_VERIFY_WITH_TIMEOUT(label->text().contains(words), 20000);
        QVERIFY2(label->text().startsWith("等待上传，已尝试 1 次："), qPrintable(label->text()));
        QVERIFY(!label->text().contains(password.isEmpty() ? "\x01" : password));
        const QList<DeliveryJob> pending = DeliveryQueue(dir.path()).pending();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(pending[0].file, QFileInfo(recording).fileName());
        QVERIFY(boxes.isEmpty());
    }

    void labelWords_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("queued") << "pending" << 0 << "" << "等待上传";
        QTest::newRow("retrying") << "pending" << 4 << "服务器空间不足（HTTP 507）"
                                  << "等待上传，已尝试 4 次：服务器空间不足（HTTP 507）";
        QTest::newRow("verified") << "verified" << 2 << "" << "已上传并校验";
        QTest::newRow("mismatch") << "mismatch" << 1 << "本地录音与录音清单的校验值不符"
                                  << "已上传，但本地录音与录音清单的校验值不符";
    }
    void labelWords()
    {
        QFETCH(QString, state);
        QFETCH(int, attempts);
        QFETCH(QString, error);
        QFETCH(QString, text);
        DeliveryJob job;
        job.state = state;
        job.attempts = attempts;
        job.lastError = error;
        QCOMPARE(DeliveryStatus::text(job), text);
    }
};

QTEST_MAIN(TestAppDelivery)
#include "tst_app_delivery.moc"
