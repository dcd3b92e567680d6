// The exam duration taken from the command line.

#include "../app/ExamDuration.h"

#include <QTest>

// Table-driven check of examDurationFromArgument, comparing the minutes and the display text of
// each row. Refused arguments give 5 and "5"; usable ones keep their own spelling as display text,
// so "$1E" counts as 30 but is still shown as "$1E".
class TestDuration : public QObject
{
    Q_OBJECT

private slots:
    void rule_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("display");

        QTest::newRow("absent") << QString() << 5 << "5";
        QTest::newRow("seven") << "7" << 7 << "7";
        QTest::newRow("zero") << "0" << 5 << "5";
        QTest::newRow("double zero") << "00" << 5 << "5";
        QTest::newRow("minus zero") << "-0" << 5 << "5";
        QTest::newRow("hex zero") << "$0" << 5 << "5";
        QTest::newRow("plus seven keeps its text") << "+7" << 7 << "+7";
        QTest::newRow("dollar hex keeps its text") << "$1E" << 30 << "$1E";
        QTest::newRow("x hex") << "x1E" << 30 << "x1E";
        QTest::newRow("0x hex") << "0x1E" << 30 << "0x1E";
        // A blank before the number is accepted and kept; the row "7 " below shows that one after
        // it is refused.
        QTest::newRow("leading blank kept") << " 7" << 7 << " 7";
        QTest::newRow("decimal point") << "7.5" << 5 << "5";
        QTest::newRow("trailing blank") << "7 " << 5 << "5";
        QTest::newRow("letters") << "abc" << 5 << "5";
        QTest::newRow("out of range") << "2147483648" << 5 << "5";
        // Unusable values that the original stored unchanged.
        QTest::newRow("negative") << "-3" << 5 << "5";
        QTest::newRow("hex negative") << "$FFFFFFFF" << 5 << "5";
        // The limit comes from counting seconds in 32 bits: 35791394 * 60 = 2147483640 still fits
        // below 2147483647, while 35791395 * 60 = 2147483700 does not.
        QTest::newRow("longest usable") << "35791394" << 35791394 << "35791394";
        QTest::newRow("seconds overflow") << "35791395" << 5 << "5";
        QTest::newRow("max int") << "2147483647" << 5 << "5";
    }

    void rule()
    {
        QFETCH(QString, argument);
        QFETCH(int, minutes);
        QFETCH(QString, display);
        const DurationResult r = examDurationFromArgument(argument);
        QCOMPARE(r.minutes, minutes);
        QCOMPARE(r.display, display);
    }

    void onlyTheFirstArgumentCounts()
    {
        // The program's own name comes first in the list and is skipped. With nothing after it the
        // result is empty, which the "absent" row above turns into 5 minutes.
        QCOMPARE(firstArgument({"prog", "3", "9"}), QString("3"));
        QCOMPARE(firstArgument({"prog"}), QString());
    }
};

QTEST_APPLESS_MAIN(TestDuration)
#include "tst_app_duration.moc"
