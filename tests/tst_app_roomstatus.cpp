// What the window tells the room about the last recording's delivery and the
// disk: read from the delivery queue and the file system away from the
// window's thread, it still reaches the state within seconds of the queue's
// change, and belongs to the recording the window shows.

#include "app/ExamDuration.h"
#include "app/ExamRoom.h"
#include "app/ExamWindow.h"
#include "app/RoomStatus.h"
#include "app/Startup.h"
#include "delivery/DeliverCommand.h"
#include "fixtures/DeliveringStation.h"
#include "fixtures/FakeWaveIn.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"
#include "room/RoomSettings.h"
#include "station/StationSettings.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace Platform;

class TestAppRoomStatus : public QObject
{
    Q_OBJECT

    DeliveringStation station;
    QStringList &boxes = station.boxes;

    // A broker that is nowhere: the publisher keeps trying; the state is
    // sampled all the same.
    static Room::RoomSettings nowhere()
    {
        Room::RoomSettings s;
        s.enabled = true;
        s.host = QStringLiteral("127.0.0.1");
        s.port = 1; // tcpmux: nothing listens there
        s.roomName = QStringLiteral("test");
        s.user = QStringLiteral("st01");
        return s;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(station.start(&error), qPrintable(error));
        initializeApplication();
        QVERIFY(station.writeSettings(station.server.url, station.server.password));
        // As the program does before its window.
        ExamRoom::setSettings(StationSettingsFile::read());
        QVERIFY(!ExamRoom::settings().collection.target.isEmpty());
        Delivery::setDeliverProgram(QString());
    }

    void cleanupTestCase()
    {
        Application::setBoxHook({});
        setProgramFolder(QString());
        ExamRoom::setSettings(StationSettings());
    }

    void deliveryAndDiskReachTheState()
    {
        QTemporaryDir dir;
        setProgramFolder(dir.path() + "/");
        FakeWaveInBackend fake;
        fake.setSignal(440);
        fake.setAutoFill(false);
        TForm8 w;
        RoomStatus status(w, nowhere());
        QVERIFY(status.publishing());
        // The disk is read before any recording.
        QTRY_VERIFY_WITH_TIMEOUT(status.sample().freeBytes > 0, 10000);
        QCOMPARE(status.sample().delivery, Room::Delivery::None);

        ExamMinutes = 1;
        w.lblno->setText("3002");
        w.lblname->setText("李娜");
        w.Timer1->setInterval(24 * 3600 * 1000);
        w.cmdbeginClick(w.cmdbegin);
        QVERIFY(Recording);
        QTRY_COMPARE_WITH_TIMEOUT(status.sample().phase, Room::Phase::Recording, 10000);
        QVERIFY(status.sample().diskMinutes > 0);
        for (int i = 0; i < 3; ++i) {
            fake.produceSeconds(1);
            pump();
        }
        w.cmdendClick(nullptr);
        const QString file = QFileInfo(w.AudioRecord1->OutputPath()).fileName();
        auto *label = w.findChild<QLabel *>("lbldelivery");
        QVERIFY(label);
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("已上传并校验"), 20000);
        // The queue said so; the room hears it at its next read.
        QTRY_COMPARE_WITH_TIMEOUT(status.sample().delivery, Room::Delivery::Verified, 10000);
        const Room::StationState s = status.sample();
        QCOMPARE(s.lastFile, file);
        QCOMPARE(s.phase, Room::Phase::Stopped);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(" | ")));
    }
};

QTEST_MAIN(TestAppRoomStatus)
#include "tst_app_roomstatus.moc"
