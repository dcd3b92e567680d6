// What the console makes of a room's messages, with the clock moved by hand:
// a station that stops sending is unresponsive after three intervals; the
// incident list keeps an incident after it clears, with its length, the most
// severe and newest first; the roster count, with a candidate logged in at
// two stations; the time left counted on between messages.

#include "room/RoomModel.h"

#include <QRegularExpression>
#include <QTest>

using namespace Room;

namespace {

const QDateTime kT0(QDate(2026, 6, 1), QTime(9, 0, 0));

StationState state(const QString &number, Phase phase = Phase::Recording)
{
    StationState s;
    s.examNumber = number;
    s.name = "考生" + number;
    s.phase = phase;
    s.plannedSeconds = 300;
    s.recordedSeconds = 60;
    s.startTime = kT0;
    return s;
}

struct Room101
{
    RoomModel model{"A101"};
    void say(const QString &station, const StationState &s, qint64 atMs)
    {
        model.handleMessage("oral-exam/A101/" + station + "/state", encode(s), atMs, kT0.addMSecs(atMs));
    }
    void presence(const QString &station, const QByteArray &p, qint64 atMs)
    {
        model.handleMessage("oral-exam/A101/" + station + "/presence", p, atMs, kT0.addMSecs(atMs));
    }
    void tick(qint64 atMs) { model.tick(atMs, kT0.addMSecs(atMs)); }
    const StationEntry &at(const QString &station) const { return *model.stations().find(station); }
};

} // namespace

class TestRoomModel : public QObject
{
    Q_OBJECT

private slots:
    void silentStationIsUnresponsiveAfterThreeIntervals()
    {
        Room101 r;
        r.say("st01", state("1"), 0);
        r.tick(15000);
        QVERIFY(!r.at("st01").view.unresponsive);
        r.tick(15001);
        QVERIFY(r.at("st01").view.unresponsive);
        QCOMPARE(r.at("st01").severity, Severity::Red); // during an exam
        QCOMPARE(r.at("st01").offlineSince, kT0.addMSecs(15001));
        // Its next state brings it back.
        r.say("st01", state("1"), 16000);
        QVERIFY(!r.at("st01").view.unresponsive);
        QCOMPARE(r.at("st01").severity, Severity::Neutral);
        QVERIFY(!r.at("st01").offlineSince.isValid());
    }

    void lastWillTurnsTheTileOffline()
    {
        Room101 r;
        r.say("st02", state("2", Phase::LoggedIn), 0);
        r.presence("st02", "offline", 1000);
        QCOMPARE(r.at("st02").severity, Severity::Offline);
        r.presence("st02", "online", 2000);
        QCOMPARE(r.at("st02").severity, Severity::Neutral);
    }

    void incidentsStayAfterTheyClearAndSortBySeverityThenTime()
    {
        Room101 r;
        StationState quiet = state("3");
        quiet.alarm = Alarm::VeryQuiet;
        r.say("st03", quiet, 4000); // the newest, but only amber
        StationState silent = state("4");
        silent.alarm = Alarm::NoSignal;
        r.say("st04", silent, 2000);
        r.say("st04", state("4"), 9500); // sound is back after 7.5 s
        StationState silentToo = state("5");
        silentToo.alarm = Alarm::NoSignal;
        r.say("st05", silentToo, 3000);

        const QList<Incident> list = r.model.incidents();
        QCOMPARE(list.size(), 3);
        // Red before amber; among the reds the newest first.
        QCOMPARE(list[0].station, QStringLiteral("st05"));
        QCOMPARE(list[1].station, QStringLiteral("st04"));
        QCOMPARE(list[2].station, QStringLiteral("st03"));
        QCOMPARE(list[1].kind, Incident::NoSignal);
        QCOMPARE(list[1].candidate, QStringLiteral("4 考生4"));
        QVERIFY(list[1].end.isValid());
        QCOMPARE(list[1].lengthSeconds(kT0.addSecs(100)), 7.5);
        QVERIFY(!list[0].end.isValid());
        QCOMPARE(list[0].lengthSeconds(kT0.addMSecs(13000)), 10.0);
    }

    void aNewGapIsAnIncidentOfItsOwn()
    {
        Room101 r;
        r.say("st06", state("6"), 0);
        StationState gap = state("6");
        gap.gapCount = 1;
        gap.gapSeconds = 2.5;
        r.say("st06", gap, 1000);
        r.say("st06", gap, 2000); // the same gap again: no second incident
        QCOMPARE(r.model.incidents().size(), 1);
        QCOMPARE(r.model.incidents().first().kind, Incident::Gap);
        QCOMPARE(r.at("st06").severity, Severity::Amber);
    }

    void rosterCount()
    {
        Room101 r;
        r.say("st01", state("1"), 0);                  // recording
        r.say("st02", state("2", Phase::LoggedIn), 0); // logged in
        r.say("st03", state("2", Phase::LoggedIn), 0); // the same candidate at a second station
        StationState done = state("3", Phase::Stopped);
        done.delivery = Delivery::Verified;
        r.say("st04", done, 0);
        r.say("st05", state("4", Phase::Delivering), 0);
        r.say("st06", state("9", Phase::LoginShown), 0); // the login shown is nobody yet
        const RosterCount c =
            r.model.countRoster({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}, {"9", "f"}});
        QCOMPARE(c.recording, 1);
        QCOMPARE(c.loggedIn, 1);
        QCOMPARE(c.delivered, 1);
        QCOMPARE(c.finished, 1);
        QCOMPARE(c.notLoggedIn, 2);
        QCOMPARE(c.atTwoStations, QStringList{"2"});
    }

    void timeLeftCountsOnLocallyAndStopsWithThePause()
    {
        Room101 r;
        r.say("st07", state("7"), 0); // 240 s left at 0
        QCOMPARE(r.at("st07").secondsLeft(10000), 230.0);
        QCOMPARE(r.at("st07").secondsLeft(1000000), 0.0);
        r.say("st07", state("7", Phase::Paused), 20000);
        QCOMPARE(r.at("st07").secondsLeft(50000), 240.0);
        r.say("st07", state("7", Phase::Stopped), 60000);
        QCOMPARE(r.at("st07").secondsLeft(60000), -1.0);
    }

    void otherRoomsAndBadMessagesAreIgnored()
    {
        Room101 r;
        r.model.handleMessage("oral-exam/B202/st01/state", encode(state("1")), 0, kT0);
        r.model.handleMessage("oral-exam/A101/st01/extra/state", encode(state("1")), 0, kT0);
        r.model.handleMessage("elsewhere/A101/st01/state", encode(state("1")), 0, kT0);
        QVERIFY(r.model.stations().isEmpty());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ignored a state message: .*not JSON"));
        r.model.handleMessage("oral-exam/A101/st01/state", "{broken", 0, kT0);
        QCOMPARE(r.model.ignored().size(), 1);
        QVERIFY(r.model.stations().isEmpty());
        // A level of a station never heard of makes no tile.
        r.model.handleMessage("oral-exam/A101/st09/level", encodeLevel({-10, -20}), 0, kT0);
        QVERIFY(r.model.stations().isEmpty());
    }

    void stationsInNameOrderWithNumbers()
    {
        Room101 r;
        for (const char *name : {"st10", "st2", "st1", "b1", "st02a", "a"})
            r.say(name, state("1"), 0);
        QCOMPARE(r.model.stationNames(), (QStringList{"a", "b1", "st1", "st2", "st02a", "st10"}));
    }
};

QTEST_GUILESS_MAIN(TestRoomModel)
#include "tst_room_model.moc"
