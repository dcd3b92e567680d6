/*
 * Parses in one forward pass: blanks, sign, prefix, then digits up to the end of the text.
 * Hexadecimal digits fill a 32-bit pattern, while decimal digits build a 64-bit magnitude that is
 * range-checked after the sign is applied.
 */
#include "platform/StrToInt.h"

#include <cstdint>

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

bool TryStrToInt(const QString &text, int &value)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == QChar(u' '))
        ++i;

    bool negative = false;
    if (i < n && (text[i] == QChar(u'+') || text[i] == QChar(u'-'))) {
        negative = text[i] == QChar(u'-');
        ++i;
    }

    bool hex = false;
    if (i < n && (text[i] == QChar(u'$') || text[i] == QChar(u'x') || text[i] == QChar(u'X'))) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == QChar(u'0') && (text[i + 1] == QChar(u'x') || text[i + 1] == QChar(u'X'))) {
        hex = true;
        i += 2;
    }

    if (i >= n)
        return false; // empty, blanks only, a sign or a prefix alone

    if (hex) {
        // Stops before the last digit, so "$0" still has one to read.
        while (i < n - 1 && text[i] == QChar(u'0'))
            ++i; // leading zeros do not count towards the eight digits
        if (n - i > 8)
            return false;
        uint32_t pattern = 0;
        for (; i < n; ++i) {
            const int d = hexDigit(text[i]);
            if (d < 0)
                return false;
            pattern = (pattern << 4) | uint32_t(d);
        }
        // The top bit acts as the sign: "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1.
        const int32_t v = int32_t(pattern);
        // Negating the pattern is two's-complement arithmetic, done unsigned
        // so that "-$80000000" stays defined.
        value = negative ? int32_t(0u - pattern) : v;
        return true;
    }

    int64_t magnitude = 0;
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < u'0' || u > u'9')
            return false;
        magnitude = magnitude * 10 + (u - u'0');
        // Checking after each digit keeps the 64-bit value from overflowing on long input. The
        // extra 1 admits 2147483648, which is valid only with a minus sign; the check after the
        // loop rejects it without one.
        if (magnitude > int64_t(INT32_MAX) + 1)
            return false;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT32_MAX || signedValue < INT32_MIN)
        return false;
    value = int(signedValue);
    return true;
}
