// The strict integer conversion and the exam-duration rule built on it.

#include "platform/StrToInt.h"

#include <QTest>

// Checks TryStrToInt against a table of texts: whether a text is accepted, the int it gives, and
// that a refused text leaves the caller's variable alone. conversion_data fills the rows and Qt
// Test runs conversion once per row, so a new case needs just a new row. Accepted and refused
// texts go through the same two comparisons, because a refused row names the starting value of the
// result as its expected value.
class TestStrToInt : public QObject
{
    Q_OBJECT

private slots:
    void conversion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");

        // Must equal the value conversion() gives result before the call. A refused row then
        // passes only if the call wrote nothing.
        const int untouched = 12345;
        QTest::newRow("plain") << "7" << true << 7;
        QTest::newRow("plus") << "+7" << true << 7;
        QTest::newRow("minus") << "-7" << true << -7;
        QTest::newRow("zero") << "0" << true << 0;
        QTest::newRow("double zero") << "00" << true << 0;
        QTest::newRow("minus zero") << "-0" << true << 0;
        QTest::newRow("leading blank") << " 7" << true << 7;
        QTest::newRow("leading blanks then sign") << "   -12" << true << -12;
        QTest::newRow("max") << "2147483647" << true << 2147483647;
        // Written as a subtraction because 2147483648 does not fit an int, so the literal with a
        // minus in front would have a wider type.
        QTest::newRow("min") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("leading zeros decimal") << "0000000000007" << true << 7;
        QTest::newRow("dollar hex") << "$1E" << true << 30;
        QTest::newRow("x hex") << "x1E" << true << 30;
        QTest::newRow("X hex") << "X1e" << true << 30;
        QTest::newRow("0x hex") << "0x1E" << true << 30;
        QTest::newRow("0X hex") << "0X1e" << true << 30;
        QTest::newRow("dollar zero") << "$0" << true << 0;
        // Hex digits give a 32-bit pattern, so FFFFFFFF is -1 here, although the same number in
        // decimal would be above the maximum.
        QTest::newRow("hex all ones") << "$FFFFFFFF" << true << -1;
        QTest::newRow("hex sign bit") << "$80000000" << true << int(-2147483647 - 1);
        QTest::newRow("hex negated") << "-$10" << true << -16;
        // Negating the lowest int modulo 2^32 gives the same pattern again, so the minus changes
        // nothing and the text is still accepted.
        QTest::newRow("hex negated min") << "-$80000000" << true << int(-2147483647 - 1);
        // Leading zeros do not count towards the size: these 18 digits pass, while the nine
        // significant ones of $100000000 are refused.
        QTest::newRow("hex leading zeros") << "$0000000000FFFFFFFF" << true << -1;
        QTest::newRow("hex plus") << "+$7FFFFFFF" << true << 2147483647;

        QTest::newRow("empty") << "" << false << untouched;
        QTest::newRow("blanks only") << "   " << false << untouched;
        QTest::newRow("plus alone") << "+" << false << untouched;
        QTest::newRow("minus alone") << "-" << false << untouched;
        QTest::newRow("dollar alone") << "$" << false << untouched;
        QTest::newRow("0x alone") << "0x" << false << untouched;
        QTest::newRow("x alone") << "x" << false << untouched;
        QTest::newRow("above max") << "2147483648" << false << untouched;
        QTest::newRow("below min") << "-2147483649" << false << untouched;
        QTest::newRow("huge") << "99999999999999999999999" << false << untouched;
        QTest::newRow("hex nine digits") << "$100000000" << false << untouched;
        // Leading blanks are skipped, but a tab is not a blank here.
        QTest::newRow("tab") << "\t7" << false << untouched;
        QTest::newRow("trailing blank") << "7 " << false << untouched;
        QTest::newRow("two signs") << "+-1" << false << untouched;
        QTest::newRow("decimal point") << "7.5" << false << untouched;
        QTest::newRow("letters") << "abc" << false << untouched;
        QTest::newRow("trailing letter") << "7a" << false << untouched;
        QTest::newRow("bad hex digit") << "$1G" << false << untouched;
        QTest::newRow("blank after sign") << "- 7" << false << untouched;
        QTest::newRow("blank after prefix") << "$ 1" << false << untouched;
        // Unicode classes this and the next character as digits, so a conversion built on QChar's
        // digit test would accept them.
        QTest::newRow("full-width digits") << QStringLiteral("\uFF17") << false << untouched;
        QTest::newRow("arabic-indic digit") << QStringLiteral("\u0667") << false << untouched;
        QTest::newRow("no-break space") << QStringLiteral("\u00A07") << false << untouched;
        // The length of 3 keeps the NUL and the 8 in the text. Without it the string would end at
        // the NUL and be an acceptable 7.
        QTest::newRow("nul inside") << QString::fromUtf16(u"7\u00008", 3) << false << untouched;
    }

    void conversion()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        int result = 12345;
        QCOMPARE(TryStrToInt(text, result), ok);
        QCOMPARE(result, value);
    }
};

QTEST_APPLESS_MAIN(TestStrToInt)
#include "tst_strtoint.moc"
