// UTF-16 <-> UTF-8 conversion for portable code and tests.
#pragma once

#include <string>
#include <string_view>

namespace plat {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

// Length of a NUL-terminated UTF-16 string.
inline size_t StrLen16(const char16_t* s) {
    size_t n = 0;
    if (s) {
        while (s[n]) ++n;
    }
    return n;
}

}  // namespace plat
