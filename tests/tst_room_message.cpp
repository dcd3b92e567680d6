// The room's state message as the console reads it back from a station, the
// tile's severity, and the station's [room] settings.

#include "room/RoomSettings.h"
#include "room/Severity.h"
#include "room/StateMessage.h"
#include "room/StationPublisher.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Room;

Q_DECLARE_METATYPE(Room::StationState)
Q_DECLARE_METATYPE(Room::StationView)

namespace {

StationState recording()
{
    StationState s;
    s.station = QStringLiteral("A101-07");
    s.programVersion = QStringLiteral("1.0.0");
    s.phase = Phase::Recording;
    s.examNumber = QStringLiteral("2026001");
    s.name = QStringLiteral("张三");
    s.plannedSeconds = 300;
    s.recordedSeconds = 42.4;
    s.startTime = QDateTime(QDate(2026, 6, 1), QTime(9, 0, 0), Qt::OffsetFromUTC, 8 * 3600);
    s.sourceDescription = QStringLiteral("USB 麦克风");
    s.diskMinutes = 900;
    s.freeBytes = 3'000'000'000;
    s.sent = QDateTime(QDate(2026, 6, 1), QTime(9, 0, 42, 123), Qt::OffsetFromUTC, 8 * 3600);
    s.sequence = 17;
    return s;
}

QByteArray withKey(const QByteArray &message, const QString &key, const QJsonValue &value)
{
    QJsonObject o = QJsonDocument::fromJson(message).object();
    if (value.isUndefined())
        o.remove(key);
    else
        o.insert(key, value);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

class TestRoomMessage : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<StationState>("state");
        StationState s = recording();
        QTest::newRow("recording") << s;
        for (const Phase p :
             {Phase::Idle, Phase::LoginShown, Phase::LoggedIn, Phase::Paused, Phase::Stopped, Phase::Delivering}) {
            StationState t = s;
            t.phase = p;
            QTest::newRow(qPrintable(phaseName(p))) << t;
        }
        StationState silent = s;
        silent.alarm = Alarm::NoSignal;
        silent.alarmSince = s.sent.addSecs(-3);
        QTest::newRow("no signal") << silent;
        StationState quiet = s;
        quiet.alarm = Alarm::VeryQuiet;
        quiet.alarmSince = s.sent.addSecs(-30);
        QTest::newRow("very quiet") << quiet;
        StationState pending = s;
        pending.phase = Phase::Delivering;
        pending.delivery = Delivery::Pending;
        pending.deliveryAttempts = 3;
        pending.deliveryError = QStringLiteral("用户名或密码错误（HTTP 401）");
        pending.lastFile = QStringLiteral("20260601090000_2026001_张三.Mp3");
        QTest::newRow("delivery pending") << pending;
        StationState verified = pending;
        verified.phase = Phase::Stopped;
        verified.delivery = Delivery::Verified;
        verified.deliveryError.clear();
        QTest::newRow("delivery verified") << verified;
        StationState failing = s;
        failing.failure = QStringLiteral("磁盘已满（No space left on device）");
        failing.gapCount = 2;
        failing.gapSeconds = 3.5;
        failing.sourceIsMonitor = true;
        QTest::newRow("failure, gaps, monitor") << failing;
        StationState odd = s;
        odd.name = QStringLiteral("\"引号\" \\ 和\n换行");
        QTest::newRow("name with quotes and a line break") << odd;
    }

    void roundTrip()
    {
        QFETCH(StationState, state);
        const QByteArray message = encode(state);
        QVERIFY(message.size() < 2048);
        QString why;
        const std::optional<StationState> back = decode(message, &why);
        QVERIFY2(back, qPrintable(why));
        QVERIFY(back->sameReport(state));
        QCOMPARE(back->sent, state.sent);
        QCOMPARE(back->sequence, state.sequence);
        QCOMPARE(back->recordedSeconds, state.recordedSeconds);
        QCOMPARE(back->alarmSince, state.alarmSince);
        QCOMPARE(back->startTime.offsetFromUtc(), state.startTime.offsetFromUtc());
    }

    void missingKeysTakeDefaults_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("phase") << "phase";
        QTest::newRow("alarm") << "alarm";
        QTest::newRow("delivery") << "delivery";
        QTest::newRow("disk") << "disk";
        QTest::newRow("gaps") << "gaps";
        QTest::newRow("startTime") << "startTime";
        QTest::newRow("seq") << "seq";
    }

    void missingKeysTakeDefaults()
    {
        QFETCH(QString, key);
        QString why;
        const std::optional<StationState> s = decode(withKey(encode(recording()), key, QJsonValue::Undefined), &why);
        QVERIFY2(s, qPrintable(why));
        const StationState defaults;
        if (key == "phase")
            QCOMPARE(s->phase, Phase::Idle);
        if (key == "alarm")
            QCOMPARE(s->alarm, Alarm::None);
        if (key == "delivery")
            QCOMPARE(s->delivery, Delivery::None);
        if (key == "disk")
            QCOMPARE(s->diskMinutes, -1.0); // unknown, never "no space"
        if (key == "gaps")
            QCOMPARE(s->gapCount, 0);
        if (key == "startTime")
            QVERIFY(!s->startTime.isValid());
        if (key == "seq")
            QCOMPARE(s->sequence, 0);
        QCOMPARE(s->examNumber, recording().examNumber);
    }

    void unusableMessagesAreIgnoredWithAReason_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("reason");
        const QByteArray good = encode(recording());
        QTest::newRow("newer schema") << withKey(good, "schema", 2) << "schema version 2";
        QTest::newRow("no schema") << withKey(good, "schema", QJsonValue::Undefined) << "no schema";
        QTest::newRow("schema as text") << withKey(good, "schema", "1") << "no schema";
        QTest::newRow("unknown phase") << withKey(good, "phase", "dancing") << "unknown phase";
        QTest::newRow("truncated") << good.left(good.size() / 2) << "not JSON";
        QTest::newRow("empty") << QByteArray() << "not JSON";
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe{", 4) << "not JSON";
        QTest::newRow("array") << QByteArray("[1,2]") << "not a JSON object";
        QTest::newRow("oversize") << QByteArray(kMaxMessageBytes + 1, ' ') << "more than";
        QByteArray padded = withKey(good, "padding", QString(kMaxMessageBytes, QLatin1Char('x')));
        QTest::newRow("oversize but valid JSON") << padded << "more than";
    }

    void unusableMessagesAreIgnoredWithAReason()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, reason);
        QString why;
        QVERIFY(!decode(message, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    void oddValuesNeverBreakTheReader()
    {
        // Wrong types and absurd numbers read as defaults, never as a crash
        // or a NaN on a tile.
        QByteArray m = encode(recording());
        m = withKey(m, "recordedSeconds", "lots");
        m = withKey(m, "gaps", QJsonArray{1, 2});
        m = withKey(m, "disk", QJsonObject{{"minutes", "many"}});
        m = withKey(m, "delivery", QJsonObject{{"state", "teleported"}});
        m = withKey(m, "alarm", QJsonObject{{"kind", "fire"}});
        QString why;
        const std::optional<StationState> s = decode(m, &why);
        QVERIFY2(s, qPrintable(why));
        QCOMPARE(s->recordedSeconds, 0.0);
        QCOMPARE(s->gapCount, 0);
        QCOMPARE(s->diskMinutes, -1.0);
        // Unknown words from a newer station: shown as worth a look.
        QCOMPARE(s->delivery, Delivery::Pending);
        QCOMPARE(s->alarm, Alarm::VeryQuiet);
    }

    void levels()
    {
        const std::optional<Level> l = decodeLevel(encodeLevel({-12.34, -20.0}));
        QVERIFY(l);
        QCOMPARE(l->peakDb, -12.3);
        QCOMPARE(l->rmsDb, -20.0);
        QCOMPARE(decodeLevel(encodeLevel({-qInf(), qQNaN()}))->peakDb, -200.0);
        QVERIFY(!decodeLevel("nonsense"));
        QVERIFY(!decodeLevel(QByteArray(1000, '{')));
    }

    void levelTexts_data()
    {
        QTest::addColumn<double>("peak");
        QTest::addColumn<double>("rms");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("tenths") << -12.34 << -20.0 << QByteArray(R"({"peak":-12.3,"rms":-20.0})");
        QTest::newRow("rounded up") << -0.96 << -9.95 << QByteArray(R"({"peak":-1.0,"rms":-10.0})");
        QTest::newRow("no minus zero") << -0.04 << 0.04 << QByteArray(R"({"peak":0.0,"rms":0.0})");
        QTest::newRow("above full scale") << 3.25 << 99.0 << QByteArray(R"({"peak":3.3,"rms":20.0})");
        QTest::newRow("silence") << -qInf() << qQNaN() << QByteArray(R"({"peak":-200.0,"rms":-200.0})");
        QTest::newRow("below the floor") << -1e300 << -199.96 << QByteArray(R"({"peak":-200.0,"rms":-200.0})");
    }

    // Written by hand five times a second: exact, JSON, and read back.
    void levelTexts()
    {
        QFETCH(double, peak);
        QFETCH(double, rms);
        QFETCH(QByteArray, text);
        const QByteArray written = encodeLevel({peak, rms});
        QCOMPARE(written, text);
        QJsonParseError error;
        QVERIFY(QJsonDocument::fromJson(written, &error).isObject());
        const std::optional<Level> back = decodeLevel(written);
        QVERIFY(back);
        QCOMPARE(QByteArray::number(back->peakDb, 'f', 1), text.mid(8, text.indexOf(',') - 8));
    }

    void stateChanged_data()
    {
        QTest::addColumn<StationState>("now");
        QTest::addColumn<StationState>("sent");
        QTest::addColumn<double>("secondsSince");
        QTest::addColumn<bool>("changed");
        const StationState sent = recording();
        const auto recorded = [&sent](double seconds) {
            StationState s = sent;
            s.recordedSeconds = seconds;
            return s;
        };
        QTest::newRow("the same") << sent << sent << 0.2 << false;
        QTest::newRow("recorded with the clock") << recorded(sent.recordedSeconds + 4) << sent << 4.1 << false;
        QTest::newRow("recorded a little behind") << recorded(sent.recordedSeconds + 3) << sent << 4.0 << false;
        QTest::newRow("recorded stopped moving") << sent << sent << 2.0 << true;
        QTest::newRow("recorded jumped ahead") << recorded(sent.recordedSeconds + 11) << sent << 1.0 << true;
        StationState paused = recorded(sent.recordedSeconds + 1);
        paused.phase = Phase::Paused;
        QTest::newRow("paused") << paused << sent << 1.0 << true;
        QTest::newRow("paused, nothing moves") << paused << paused << 3.0 << false;
        QTest::newRow("recording again") << recorded(sent.recordedSeconds + 5) << paused << 4.0 << true;
        StationState alarm = recorded(sent.recordedSeconds + 1);
        alarm.alarm = Alarm::NoSignal;
        QTest::newRow("alarm, with the clock") << alarm << sent << 1.0 << true;
        StationState gap = recorded(sent.recordedSeconds + 1);
        gap.gapCount = 1;
        QTest::newRow("gap") << gap << sent << 1.0 << true;
        const auto disk = [&sent](double minutes) {
            StationState s = sent;
            s.diskMinutes = minutes;
            return s;
        };
        QTest::newRow("disk, less than a minute") << disk(29.4) << disk(30.2) << 0.2 << false;
        QTest::newRow("disk, a minute") << disk(29.1) << disk(30.2) << 0.2 << true;
        QTest::newRow("disk, less than 1 %") << disk(2395) << disk(2400) << 0.2 << false;
        QTest::newRow("disk, 1 %") << disk(2375) << disk(2400) << 0.2 << true;
        QTest::newRow("disk, now known") << disk(2400) << disk(-1) << 0.2 << true;
    }

    // The recorded seconds moving on with the clock send nothing: the
    // console counts them itself; anything else is a change.
    void stateChanged()
    {
        QFETCH(StationState, now);
        QFETCH(StationState, sent);
        QFETCH(double, secondsSince);
        QFETCH(bool, changed);
        QCOMPARE(StationPublisher::changedSince(now, sent, secondsSince), changed);
    }

    void severity_data()
    {
        QTest::addColumn<StationView>("view");
        QTest::addColumn<Severity>("expected");
        const auto view = [](const StationState &s) {
            StationView v;
            v.state = s;
            v.haveState = true;
            return v;
        };
        StationState idle = recording();
        idle.phase = Phase::LoggedIn;
        idle.recordedSeconds = 0;
        QTest::newRow("recording well") << view(recording()) << Severity::Neutral;
        QTest::newRow("logged in") << view(idle) << Severity::Neutral;
        QTest::newRow("nothing heard yet") << StationView{} << Severity::Neutral;

        StationState s = recording();
        s.alarm = Alarm::NoSignal;
        QTest::newRow("no signal") << view(s) << Severity::Red;
        s.phase = Phase::Paused;
        QTest::newRow("no signal while paused") << view(s) << Severity::Red;
        s.phase = Phase::LoggedIn;
        QTest::newRow("no signal before the start: the meter only") << view(s) << Severity::Neutral;
        s = recording();
        s.failure = QStringLiteral("磁盘已满");
        QTest::newRow("failure") << view(s) << Severity::Red;
        s.alarm = Alarm::VeryQuiet;
        QTest::newRow("failure beats very quiet") << view(s) << Severity::Red;

        StationView dead = view(recording());
        dead.online = false;
        QTest::newRow("offline during the exam") << dead << Severity::Red;
        dead.online = true;
        dead.unresponsive = true;
        QTest::newRow("unresponsive during the exam") << dead << Severity::Red;
        StationView gone = view(idle);
        gone.online = false;
        QTest::newRow("offline, no exam") << gone << Severity::Offline;
        StationView never;
        never.online = false;
        QTest::newRow("offline, never heard") << never << Severity::Offline;

        s = recording();
        s.alarm = Alarm::VeryQuiet;
        QTest::newRow("very quiet") << view(s) << Severity::Amber;
        s = recording();
        s.gapCount = 1;
        QTest::newRow("a gap") << view(s) << Severity::Amber;
        s = recording();
        s.diskMinutes = 4; // 4.3 minutes still to record
        QTest::newRow("disk short of the rest") << view(s) << Severity::Amber;
        s.diskMinutes = 5;
        QTest::newRow("disk enough for the rest") << view(s) << Severity::Neutral;
        s = idle;
        s.diskMinutes = 4.9;
        QTest::newRow("disk short of the whole exam") << view(s) << Severity::Amber;
        s.diskMinutes = -1;
        QTest::newRow("disk unknown") << view(s) << Severity::Neutral;

        StationState done = recording();
        done.phase = Phase::Delivering;
        done.delivery = Delivery::Pending;
        QTest::newRow("delivering, first try") << view(done) << Severity::Neutral;
        done.deliveryAttempts = 2;
        done.deliveryError = QStringLiteral("无法连接服务器");
        QTest::newRow("delivery failing") << view(done) << Severity::Amber;
        done.phase = Phase::Stopped;
        done.delivery = Delivery::Verified;
        done.deliveryAttempts = 3;
        done.deliveryError.clear();
        QTest::newRow("delivered and verified") << view(done) << Severity::Good;
        done.gapCount = 1;
        QTest::newRow("verified, but with a gap") << view(done) << Severity::Amber;
    }

    void severity()
    {
        QFETCH(StationView, view);
        QFETCH(Severity, expected);
        QCOMPARE(Room::severity(view), expected);
    }

    void settings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("where"); // host:port, tls or plain
        QTest::addColumn<QString>("problem");
        const QString room = "[room]\nname=A101\n";
        QTest::newRow("no group") << "[station]\nname=x\n"
                                  << false << ""
                                  << "";
        QTest::newRow("mqtt, default port") << room + "broker=mqtt://broker.example\n"
                                            << true << "broker.example:1883 plain"
                                            << "";
        QTest::newRow("mqtts, default port") << room + "broker=mqtts://broker.example\n"
                                             << true << "broker.example:8883 tls"
                                             << "";
        QTest::newRow("port") << room + "broker=mqtt://10.0.0.5:11883\n"
                              << true << "10.0.0.5:11883 plain"
                              << "";
        QTest::newRow("http") << room + "broker=http://broker.example\n"
                              << false << ""
                              << "[room] broker";
        QTest::newRow("no scheme") << room + "broker=broker.example\n"
                                   << false << ""
                                   << "[room] broker";
        QTest::newRow("credentials in the address") << room + "broker=mqtt://u:secret@broker.example\n"
                                                    << false << ""
                                                    << "[room] broker";
        QTest::newRow("no broker") << room << false << ""
                                   << "broker";
        QTest::newRow("room with a slash") << "[room]\nbroker=mqtt://b\nname=A/1\n"
                                           << false << ""
                                           << "[room] name";
        QTest::newRow("room with a wildcard") << "[room]\nbroker=mqtt://b\nname=A#\n"
                                              << false << ""
                                              << "[room] name";
        QTest::newRow("no room name") << "[room]\nbroker=mqtt://b\n"
                                      << false << ""
                                      << "name";
        QTest::newRow("names maybe") << room + "broker=mqtt://b\nnames=maybe\n"
                                     << true << "b:1883 plain"
                                     << "[room] names";
        QTest::newRow("relative cafile") << room + "broker=mqtts://b\ncafile=ca.pem\n"
                                         << true << "b:8883 tls"
                                         << "[room] cafile";
        QTest::newRow("unquoted comma in the password") << room + "broker=mqtt://b\npassword=a,b\n"
                                                        << true << "b:1883 plain"
                                                        << "[room] password";
    }

    void settings()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        QFETCH(QString, where);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        const QString path = dir.filePath("oral-exam-recorder.ini");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        f.close();
        const RoomSettings s = readRoomSettings({path});
        QCOMPARE(s.enabled, enabled);
        if (enabled)
            QCOMPARE(QStringLiteral("%1:%2 %3").arg(s.host).arg(s.port).arg(s.tls ? "tls" : "plain"), where);
        if (problem.isEmpty()) {
            QVERIFY2(s.problems.isEmpty(), qPrintable(s.problems.join('\n')));
        } else {
            // A bad broker or room name is followed by the line that nothing is sent.
            QVERIFY(!s.problems.isEmpty() && s.problems.size() <= 2);
            QVERIFY2(s.problems.first().contains(problem), qPrintable(s.problems.first()));
            if (!s.problems.first().contains(QStringLiteral("没有可用")))
                QVERIFY2(s.problems.first().contains(QDir::toNativeSeparators(path)), qPrintable(s.problems.first()));
        }
        // A password is never quoted back, nor one written into the address.
        for (const QString &p : s.problems)
            QVERIFY2(!p.contains("secret") && !p.contains("a,b"), qPrintable(p));
    }

    void userFileWinsKeyByKey()
    {
        QTemporaryDir dir;
        const auto write = [&dir](const QString &name, const QByteArray &text) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        write("user.ini", "[room]\nuser=A101-07\npassword=\"p,w\"\nnames=no\n");
        write("system.ini", "[room]\nbroker=mqtts://broker.school:8883\nname=A101\nuser=nobody\ncafile=/etc/ca.pem\n");
        const RoomSettings s = readRoomSettings({dir.filePath("user.ini"), dir.filePath("system.ini")});
        QVERIFY2(s.problems.isEmpty(), qPrintable(s.problems.join('\n')));
        QVERIFY(s.enabled);
        QCOMPARE(s.user, "A101-07");
        QCOMPARE(s.password, "p,w");
        QCOMPARE(s.names, false);
        QCOMPARE(s.caFile, "/etc/ca.pem");
        QCOMPARE(s.roomName, "A101");
    }

    void topicLevels_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("level");
        QTest::newRow("plain") << "A101-07"
                               << "A101-07";
        QTest::newRow("chinese") << "考场1-07"
                                 << "考场1-07";
        QTest::newRow("wildcards") << "a+b#c"
                                   << "a_b_c";
        QTest::newRow("slash") << "a/b"
                               << "a_b";
        QTest::newRow("control") << "a\tb"
                                 << "a_b";
        QTest::newRow("empty") << ""
                               << "_";
    }

    void topicLevels()
    {
        QFETCH(QString, text);
        QFETCH(QString, level);
        QCOMPARE(topicLevel(text), level);
    }
};

QTEST_GUILESS_MAIN(TestRoomMessage)
#include "tst_room_message.moc"
