// Drives the strict integer conversion against a reference written here from
// the rule itself, the other way round: match the whole text against the
// grammar first, then compute the value with 128-bit arithmetic. Any
// disagreement aborts.

#include "platform/StrToInt.h"

#include <QString>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

bool isHex(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

int hexValue(char16_t c)
{
    if (c <= u'9')
        return c - u'0';
    if (c >= u'a')
        return c - u'a' + 10;
    return c - u'A' + 10;
}

std::optional<int32_t> reference(const std::u16string &t)
{
    size_t i = t.find_first_not_of(u' ');
    if (i == std::u16string::npos)
        return std::nullopt;
    std::u16string rest = t.substr(i);
    bool negative = false;
    if (!rest.empty() && (rest[0] == u'+' || rest[0] == u'-')) {
        negative = rest[0] == u'-';
        rest.erase(0, 1);
    }
    int base = 10;
    for (const std::u16string prefix : {u"0x", u"0X", u"$", u"x", u"X"}) {
        if (rest.rfind(prefix, 0) == 0) {
            base = 16;
            rest.erase(0, prefix.size());
            break;
        }
    }
    if (rest.empty())
        return std::nullopt;
    for (char16_t c : rest)
        if (base == 16 ? !isHex(c) : !(c >= u'0' && c <= u'9'))
            return std::nullopt;
    // Significant digits only.
    const size_t first = rest.find_first_not_of(u'0');
    const std::u16string digits = first == std::u16string::npos ? u"0" : rest.substr(first);
    if (base == 16) {
        if (digits.size() > 8)
            return std::nullopt;
        uint32_t pattern = 0;
        for (char16_t c : digits)
            pattern = pattern * 16 + uint32_t(hexValue(c));
        const __int128 v = negative ? -__int128(int32_t(pattern)) : __int128(int32_t(pattern));
        return int32_t(uint32_t(uint64_t(v))); // the negation wraps like the 32-bit pattern it is
    }
    if (digits.size() > 11)
        return std::nullopt;
    __int128 v = 0;
    for (char16_t c : digits)
        v = v * 10 + (c - u'0');
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return int32_t(v);
}

// Half of the inputs are spelled from the characters the rule cares about, so
// that valid numbers are common; the rest are raw UTF-16.
std::u16string textFrom(const uint8_t *data, size_t size)
{
    static const char16_t alphabet[] = u"0123456789abcdefABCDEFxX$+- \t.0000FFFF\u00A0\uFF10";
    std::u16string t;
    if (size == 0)
        return t;
    if (data[0] & 1) {
        for (size_t i = 1; i < size; ++i)
            t.push_back(alphabet[data[i] % (sizeof alphabet / sizeof alphabet[0] - 1)]);
    } else {
        for (size_t i = 1; i + 1 < size; i += 2)
            t.push_back(char16_t(data[i] | data[i + 1] << 8));
    }
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::u16string t = textFrom(data, size);
    // Character for character: QString::fromUtf16 would take a leading
    // U+FEFF for a byte-order mark and drop it.
    const QString text(reinterpret_cast<const QChar *>(t.data()), qsizetype(t.size()));
    int value = 0x5A5A5A5A;
    const bool ok = TryStrToInt(text, value);
    const std::optional<int32_t> expected = reference(t);
    if (ok != expected.has_value())
        std::abort();
    if (ok && value != *expected)
        std::abort();
    if (!ok && value != 0x5A5A5A5A)
        std::abort(); // a failed conversion leaves the value alone
    return 0;
}
