// The times in a state message read as the local clock did at the instant,
// with its offset, also across the zone's changes of clock. Runs in a zone
// that moves its clock by half an hour on a half hour of UTC, the case where
// a cached offset is most easily wrong.

#include "room/StateMessage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>
#include <cstdlib>
#include <ctime>

using namespace Room;

namespace {

constexpr const char *kZone = "Australia/Lord_Howe";

// What Qt's own local time makes of the instant.
QString reference(qint64 ms)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace

class TestRoomTime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QTimeZone::systemTimeZone().hasDaylightTime())
            QFAIL("no time zone data for the test's zone (tzdata, scripts/install-deps)");
    }

    void aroundEachChangeOfClock_data()
    {
        QTest::addColumn<qint64>("ms");
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const auto changes = zone.transitions(QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC),
                                              QDateTime(QDate(2027, 12, 31), QTime(0, 0), Qt::UTC));
        QVERIFY(changes.size() >= 4);
        // In time order, so the cache is taken across each change as a
        // station's clock would take it.
        for (const QTimeZone::OffsetData &change : changes) {
            const qint64 at = change.atUtc.toMSecsSinceEpoch();
            for (qint64 d : {-16 * 60'000LL, -1LL, 0LL, 1LL, 14 * 60'000LL, 29 * 60'000LL + 59'999, 31 * 60'000LL})
                QTest::addRow("%s%+lld ms", qPrintable(change.atUtc.toString(Qt::ISODate)), d) << at + d;
        }
    }

    void aroundEachChangeOfClock()
    {
        QFETCH(qint64, ms);
        const QString expected = reference(ms);
        QCOMPARE(withLocalOffset(ms).toString(Qt::ISODateWithMs), expected);
        QCOMPARE(withLocalOffset(ms).toMSecsSinceEpoch(), ms);

        // A local time, as the window's clock gives it, written into a message.
        StationState s;
        s.startTime = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
        s.alarmSince = withLocalOffset(ms);
        s.sent = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
        const QJsonObject o = QJsonDocument::fromJson(encode(s)).object();
        QCOMPARE(o.value("startTime").toString(), expected);
        QCOMPARE(o.value("alarm").toObject().value("since").toString(), expected);
        // A time with an offset of its own keeps it.
        QCOMPARE(o.value("sent").toString(), s.sent.toString(Qt::ISODateWithMs));
    }
};

int main(int argc, char *argv[])
{
    // Before anything reads the zone.
    qputenv("TZ", kZone);
    tzset();
    QCoreApplication app(argc, argv);
    TestRoomTime test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_room_time.moc"
