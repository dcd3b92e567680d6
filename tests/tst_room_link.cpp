// The room's live status through a real mosquitto of the test's own
// (scripts/mqtt-broker, with the shipped ACL): a station's publisher, a
// console's client and model, wrong passwords and certificates, the ACL, a
// broker that goes away, and a server that accepts and never answers.

#include "room/MqttClient.h"
#include "room/RoomModel.h"
#include "room/StationPublisher.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Room;

namespace {

// A private broker: its folder, ports and passwords.
struct Broker
{
    QTemporaryDir dir;
    // Filled by run("env"); until then port() gives 0 and the passwords are empty.
    QHash<QString, QString> env;

    // Runs one command of the script and waits for it. The folder is the same at each call, so
    // later commands act on the broker that "start" set up. False on a timeout or a non-zero exit
    // code, with the script's error output in the test log.
    bool run(const QString &command)
    {
        QProcess p;
        // Starts from the test's own environment, so the script keeps PATH and the rest.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("OER_MQTT_DIR", dir.path() + "/broker");
        p.setProcessEnvironment(e);
        p.start(qEnvironmentVariable("OER_SOURCE_DIR") + "/scripts/mqtt-broker", {command});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            qWarning("mqtt-broker %s: %s", qPrintable(command), p.readAllStandardError().constData());
            return false;
        }
        if (command == "env")
            for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
                // Drops the first word of the line, then splits at the first "=" only: "word
                // A=b=c" stores "b=c" under "A", so a value may itself contain "=".
                const QString assignment = line.section(' ', 1);
                env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
            }
        return true;
    }
    int port() const { return env.value("OER_MQTT_PORT").toInt(); }
};

// The stations share one password and differ in their user. The station name is given separately
// to StationPublisher, which lets a test pair one station's user with another's name.
RoomSettings stationSettings(const Broker &b, const QString &user)
{
    RoomSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = b.port();
    s.roomName = "A101";
    s.user = user;
    s.password = b.env.value("OER_MQTT_STATION_PASSWORD");
    return s;
}

// The console's side: a client subscribed to the room and a model fed by it.
struct Console
{
    std::unique_ptr<MqttClient> client;
    RoomModel model{"A101"};

    explicit Console(const Broker &b)
    {
        ClientOptions o;
        o.host = "127.0.0.1";
        o.port = b.port();
        o.user = b.env.value("OER_MQTT_CONSOLE_USER");
        o.password = b.env.value("OER_MQTT_CONSOLE_PASSWORD");
        o.clientId = "test-console";
        // "#" matches the topics at any depth below the room.
        o.subscriptions = {"oral-exam/A101/#"};
        client = std::make_unique<MqttClient>(o);
        // The model is the context object, so the handler runs in the model's thread and the
        // connection ends when the model is destroyed, which happens before the client is.
        QObject::connect(client.get(), &MqttClient::messageReceived, &model,
                         [this](const QString &topic, const QByteArray &payload) {
                             model.handleMessage(topic, payload, QDateTime::currentMSecsSinceEpoch(),
                                                 QDateTime::currentDateTime());
                         });
        // Started after the handler is connected, so what the broker sends right after the
        // subscription is not missed.
        client->start();
    }
    // Null until the model knows the station, which is why the waits test the pointer before they
    // read through it. They look the station up again at each poll instead of keeping a pointer
    // across changes to the model.
    const StationEntry *station(const QString &name) const
    {
        auto it = model.stations().find(name);
        return it == model.stations().end() ? nullptr : &*it;
    }
};

// The recorded seconds can serve as a mark that tells one state from another, as in the outage
// test.
StationState recordingState(qint64 recorded = 10)
{
    StationState s;
    s.phase = Phase::Recording;
    s.examNumber = "2026001";
    s.name = "张三";
    s.plannedSeconds = 300;
    s.recordedSeconds = recorded;
    return s;
}

} // namespace

class TestRoomLink : public QObject
{
    Q_OBJECT

    Broker m_broker;

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("mosquitto", {"/usr/sbin", "/usr/bin"}).isEmpty())
            QFAIL("mosquitto is not installed (scripts/install-deps)");
        QVERIFY(m_broker.run("start"));
        // Must follow "start" and precede the tests, which take ports and passwords from env.
        QVERIFY(m_broker.run("env"));
        QVERIFY(m_broker.port() > 0);
    }

    void cleanupTestCase() { m_broker.run("stop"); }

    void stationShowsUpWithStateLevelAndPresence()
    {
        Console console(m_broker);
        StationPublisher station(stationSettings(m_broker, "st01"), "st01");
        station.update(recordingState());
        // Waits for the state as well as the entry, since an entry alone does not show that a
        // state has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(console.station("st01") && console.station("st01")->view.haveState, 10000);
        const StationEntry *e = console.station("st01");
        QCOMPARE(e->view.state.phase, Phase::Recording);
        QCOMPARE(e->view.state.name, QStringLiteral("张三"));
        QVERIFY(e->view.online);
        // Sent only once the state has arrived and the link is thus known to be up; a level given
        // without a link is dropped, not kept for later.
        station.level({-12.0, -20.0});
        QTRY_COMPARE_WITH_TIMEOUT(console.station("st01")->level.peakDb, -12.0, 10000);
        // A change goes out at once, with the next sequence number.
        const qint64 seq = e->view.state.sequence;
        StationState silent = recordingState();
        silent.alarm = Alarm::NoSignal;
        station.update(silent);
        QTRY_COMPARE_WITH_TIMEOUT(console.station("st01")->view.state.alarm, Alarm::NoSignal, 10000);
        QVERIFY(console.station("st01")->view.state.sequence > seq);
        QVERIFY(console.model.latencies().size() >= 2);
    }

    void aStationThatEndsSaysOffline()
    {
        Console console(m_broker);
        std::vector<std::unique_ptr<StationPublisher>> stations;
        for (const char *name : {"st10", "st11", "st12"}) {
            stations.push_back(std::make_unique<StationPublisher>(stationSettings(m_broker, name), name));
            stations.back()->update(recordingState());
        }
        // The stations must be known to the console first; the offline check below reads their
        // entries without testing for null.
        for (const char *name : {"st10", "st11", "st12"})
            QTRY_VERIFY_WITH_TIMEOUT(console.station(name) && console.station(name)->view.haveState, 10000);
        // Destroys the three publishers one after another; their destructors are what has to
        // announce the end.
        stations.clear();
        for (const char *name : {"st10", "st11", "st12"})
            QTRY_VERIFY_WITH_TIMEOUT(!console.station(name)->view.online, 10000);
    }

    void namesLeftOutWhenTheSettingsSaySo()
    {
        Console console(m_broker);
        RoomSettings s = stationSettings(m_broker, "st02");
        s.names = false;
        StationPublisher station(s, "st02");
        station.update(recordingState());
        QTRY_VERIFY_WITH_TIMEOUT(console.station("st02") && console.station("st02")->view.haveState, 10000);
        QCOMPARE(console.station("st02")->view.state.name, QString());
        // The exam number still goes out, so the console can tell who is being recorded without
        // the name.
        QCOMPARE(console.station("st02")->view.state.examNumber, QStringLiteral("2026001"));
    }

    void aStationCannotPoseAsAnother()
    {
        Console console(m_broker);
        StationPublisher honest(stationSettings(m_broker, "st03"), "st03");
        honest.update(recordingState());
        QTRY_VERIFY_WITH_TIMEOUT(console.station("st03") && console.station("st03")->view.haveState, 10000);
        // st04's user writes under st03's name and then under its own; the
        // broker keeps the order of one client, so once its own arrives the
        // forged one would have too.
        StationPublisher forger(stationSettings(m_broker, "st04"), "st03");
        StationState forged = recordingState();
        // A name the honest station never sends, so its appearance under st03 would show that the
        // forged state got through.
        forged.name = "冒名";
        forger.update(forged);
        // Waits until the forged state has been sent, so that it goes out before st04's own.
        QTRY_VERIFY_WITH_TIMEOUT(forger.client()->sentLatest() >= 1, 10000);
        // Its arrival also shows that st04's login works, so the forged state was not held back by
        // a bad password.
        StationPublisher own(stationSettings(m_broker, "st04"), "st04");
        own.update(recordingState());
        QTRY_VERIFY_WITH_TIMEOUT(console.station("st04") && console.station("st04")->view.haveState, 10000);
        // A second console that gets only what is retained sees st03 as itself.
        Console late(m_broker);
        QTRY_VERIFY_WITH_TIMEOUT(late.station("st03") && late.station("st03")->view.haveState, 10000);
        QCOMPARE(console.station("st03")->view.state.name, QStringLiteral("张三"));
        QCOMPARE(late.station("st03")->view.state.name, QStringLiteral("张三"));
    }

    void wrongPasswordIsToldAndTriedAgain()
    {
        RoomSettings s = stationSettings(m_broker, "st05");
        s.password = "wrong";
        StationPublisher station(s, "st05");
        QSignalSpy spy(station.client(), &MqttClient::linkChanged);
        // Two refusals, not one: the second shows that the client tried again after the first. The
        // predicate is evaluated at each poll, so it counts signals that arrive during the wait.
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(spy.cbegin(), spy.cend(),
                                               [](const QList<QVariant> &a) {
                                                   return a[0].value<MqttClient::Link>() == MqttClient::Link::Refused;
                                               }) >= 2,
                                 20000);
        QVERIFY(station.linkProblem().contains(QStringLiteral("用户名或密码错误")));
        // The text is meant for display and must not repeat the password that was tried.
        QVERIFY(!station.linkProblem().contains("wrong"));
    }

    void tls_data()
    {
        QTest::addColumn<QString>("caFile");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("the broker's CA") << "ca.crt" << true;
        QTest::newRow("another CA") << "other-ca.crt" << false;
    }

    void tls()
    {
        QFETCH(QString, caFile);
        QFETCH(bool, trusted);
        RoomSettings s = stationSettings(m_broker, "st06");
        s.tls = true;
        // Only the station uses the TLS port. The console stays on the plain one, so its view does
        // not depend on the certificate under test.
        s.port = m_broker.env.value("OER_MQTT_TLS_PORT").toInt();
        // The same "/broker" folder that run() hands to the script.
        s.caFile = m_broker.dir.path() + "/broker/certs/" + caFile;
        Console console(m_broker);
        StationPublisher station(s, "st06");
        QSignalSpy spy(station.client(), &MqttClient::linkChanged);
        station.update(recordingState());
        if (trusted) {
            QTRY_VERIFY_WITH_TIMEOUT(console.station("st06") && console.station("st06")->view.haveState, 15000);
            return;
        }
        // Counted afresh at each call, so the wait below sees new signals as they come.
        const auto refusals = [&spy] {
            return std::count_if(spy.cbegin(), spy.cend(), [](const QList<QVariant> &a) {
                return a[0].value<MqttClient::Link>() == MqttClient::Link::BadCertificate;
            });
        };
        // The second refusal shows that a bad certificate does not end the attempts.
        QTRY_VERIFY_WITH_TIMEOUT(refusals() >= 2, 20000);
        QVERIFY(station.linkProblem().contains(QStringLiteral("证书不受信任")));
    }

    void brokerAwayKeepsOnlyTheNewestStateAndReconnects()
    {
        Console console(m_broker);
        StationPublisher station(stationSettings(m_broker, "st07"), "st07");
        station.update(recordingState(1));
        QTRY_VERIFY_WITH_TIMEOUT(console.station("st07") && console.station("st07")->view.haveState, 10000);
        QVERIFY(m_broker.run("down"));
        // The client has to notice the loss before the counters are read; until then it could
        // still count a level as sent instead of dropped.
        QTRY_VERIFY_WITH_TIMEOUT(station.client()->link() != MqttClient::Link::Connected, 20000);
        const quint64 sentBefore = station.client()->sentLatest();
        const quint64 droppedBefore = station.client()->droppedTransient();
        // From 2 to 200 makes 199 rounds. Each replaces the waiting state and drops one level,
        // hence the 199 expected below.
        for (int i = 2; i <= 200; ++i) {
            station.update(recordingState(i));
            station.level({-10.0, -20.0});
        }
        QCOMPARE(station.client()->droppedTransient() - droppedBefore, quint64(199));
        QVERIFY(m_broker.run("up"));
        // 200 is the last state of the loop; an older one arriving first would not end the wait.
        QTRY_COMPARE_WITH_TIMEOUT(console.station("st07")->view.state.recordedSeconds, 199.0 + 1, 20000);
        // One state went out after the outage, not the two hundred made during it
        // (a heartbeat may add one).
        QVERIFY2(station.client()->sentLatest() - sentBefore <= 2,
                 qPrintable(QString::number(station.client()->sentLatest() - sentBefore)));
    }

    void levelsAtTheirPaceAllGoOutInOrder()
    {
        // Levels handed over five times a second, each a message of its own:
        // none may be lost or replaced on the way, and one after a pause of
        // the caller's goes out as well.
        Console console(m_broker);
        QList<double> received;
        QObject::connect(console.client.get(), &MqttClient::messageReceived, &console.model,
                         [&received](const QString &topic, const QByteArray &payload) {
                             if (topic.endsWith("/st09/level"))
                                 if (const auto l = decodeLevel(payload))
                                     received.append(l->peakDb);
                         });
        StationPublisher station(stationSettings(m_broker, "st09"), "st09");
        station.update(recordingState());
        QTRY_VERIFY_WITH_TIMEOUT(console.station("st09") && console.station("st09")->view.haveState, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(station.client()->link(), MqttClient::Link::Connected, 10000);

        QList<double> sent;
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        pace.setInterval(1000 / StationPublisher::kLevelsPerSecond);
        QObject::connect(&pace, &QTimer::timeout, [&] {
            const double peak = -1.0 - double(sent.size());
            sent.append(peak);
            station.level({peak, peak - 10});
            if (sent.size() == 15)
                pace.stop();
        });
        pace.start();
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 15, 20000);
        QCOMPARE(received, sent);

        // A pause of three intervals, then one more.
        QTimer::singleShot(3 * pace.interval(), [&] {
            sent.append(-40.0);
            station.level({-40.0, -50.0});
        });
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 16, 20000);
        QCOMPARE(received, sent);
        QCOMPARE(station.client()->droppedTransient(), quint64(0));
    }

    void aServerThatNeverAnswersHoldsNothing()
    {
        // Accepts the connection and reads nothing: no CONNACK ever comes.
        QTcpServer server;
        // No port is given, so the system picks a free one, which the settings take over below.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> held;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            // Runs in this thread's event loop, so the list stays empty until the waits further
            // down. The sockets are kept open and unread; they belong to the server and are
            // deleted with it.
            while (QTcpSocket *s = server.nextPendingConnection())
                held.append(s);
        });
        RoomSettings s = stationSettings(m_broker, "st08");
        s.port = server.serverPort();
        QElapsedTimer made;
        made.start();
        StationPublisher station(s, "st08");
        QSignalSpy spy(station.client(), &MqttClient::linkChanged);
        QElapsedTimer calls;
        qint64 longest = 0;
        for (int i = 0; i < 500; ++i) {
            // Restarted each round, so longest holds the slowest single pair of calls, not the sum
            // of the 500.
            calls.restart();
            station.update(recordingState(i));
            station.level({-10.0, -20.0});
            longest = std::max(longest, calls.elapsed());
        }
        // Nothing in the calls waits for the network (a generous bound for a
        // loaded machine; a wait for the server would take seconds).
        QVERIFY2(longest < 1000, qPrintable(QString::number(longest)));
        QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty(), 10000);
        // The client itself has to give up on the silent server; nothing here closes the
        // connection.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(spy.cbegin(), spy.cend(),
                                             [](const QList<QVariant> &a) {
                                                 return a[0].value<MqttClient::Link>() == MqttClient::Link::NoAnswer;
                                             }),
                                 30000);
        // Without a CONNACK no state may count as sent, though the TCP connection was made.
        QCOMPARE(station.client()->sentLatest(), quint64(0));
        // One level per round was dropped, none queued up for a link that never came.
        QCOMPARE(station.client()->droppedTransient(), quint64(500));
        // The station hears of the link by a queued signal.
        QTRY_VERIFY_WITH_TIMEOUT(station.linkProblem().contains(QStringLiteral("没有响应")), 30000);
        // The destructor joins the network thread within its bounds.
    }
};

QTEST_GUILESS_MAIN(TestRoomLink)
#include "tst_room_link.moc"
