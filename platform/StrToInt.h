#pragma once

#include <QString>

// Strict conversion of text to a signed 32-bit integer: leading U+0020 blanks,
// one optional sign, then a decimal number in range or a hexadecimal 32-bit
// pattern introduced by "$", "x", "X", "0x" or "0X"; nothing may follow the
// digits. Returns true and sets value on success; on failure returns false
// and leaves value untouched.
bool TryStrToInt(const QString &text, int &value);
