// Times, text conversion and comparison of the POSIX stand-in.
#include <iconv.h>

#include <atomic>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/WinApi.h"
#include "platform/posix/PosixDrives.h"

namespace plat {

namespace {

// Both settings are atomic because tests may change them while other threads convert; there is no
// lock here.
std::atomic<int32_t> gBiasMinutes{0};
std::atomic<uint32_t> gAnsiCodePage{936};

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;

// A FILETIME is one 64-bit count of 100 ns units split in two halves. Read as signed, a value with
// the top bit set turns negative, which FileTimeToSystemTime refuses.
int64_t Ticks(const TFileTime& t) {
    return int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}
TFileTime FromTicks(int64_t v) {
    return TFileTime{uint32_t(uint64_t(v)), uint32_t(uint64_t(v) >> 32)};
}

// Days since 1601-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at the end of the year, so month lengths need no
    // leap test. For 1601-01-01: y becomes 1600, era 4, yoe 0, doy 306, so 584388 + 306 - 719468 +
    // 134774 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468 + 134774;  // 1970 -> 1601 offset
}

// The Gregorian rule: 2000 is a leap year, 1900 is not.
bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The result depends on the process's C locale, since towupper follows its LC_CTYPE.
char16_t Fold(char16_t c) { return char16_t(std::towupper(wint_t(c))); }

// Null means that the code page is not supported; both conversions then fail with
// ERROR_INVALID_PARAMETER.
const char* IconvName(uint32_t cp) {
    switch (cp) {
        case 936: return "CP936";
        case 950: return "CP950";
        case 932: return "CP932";
        case 949: return "CP949";
        case 1252: return "CP1252";
        case 437: return "CP437";
        case 850: return "CP850";
        case 65001: return "UTF-8";
        default: return nullptr;
    }
}

}  // namespace

bool SystemTimeToFileTime(const TSystemTime* st, TFileTime* ft) {
    if (!st || !ft) return false;
    // The order matters: the month is checked before DaysInMonth uses it as an index. The day of
    // the week is not looked at, as on Windows.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return false;
    }
    int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
    int64_t ticks = days * kTicksPerDay +
                    (int64_t(st->wHour) * 3600 + st->wMinute * 60 + st->wSecond) * kTicksPerSecond +
                    int64_t(st->wMilliseconds) * 10000;
    *ft = FromTicks(ticks);
    return true;
}

bool FileTimeToSystemTime(const TFileTime* ft, TSystemTime* st) {
    if (!ft || !st) return false;
    int64_t ticks = Ticks(*ft);
    if (ticks < 0) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return false;
    }
    // Whole days give the date and the remainder gives the time of day; ticks is not negative
    // here, so both are plain divisions.
    int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    // Civil date from days since 1970 (Howard Hinnant's algorithm).
    int64_t z = days - 134774 + 719468;
    // The reverse of DaysFromCivil. For day 0, z is 584694, era 4, doe 306, yoe 0, doy 306 and mp
    // 10, which gives day 1, month 1 and, after the January correction, year 1601.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    st->wYear = uint16_t(y);
    st->wMonth = uint16_t(m);
    st->wDay = uint16_t(d);
    // Sunday is 0, so day 0, a Monday, must give 1.
    st->wDayOfWeek = uint16_t((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = uint16_t(rest / (3600 * kTicksPerSecond));
    st->wMinute = uint16_t(rest / (60 * kTicksPerSecond) % 60);
    st->wSecond = uint16_t(rest / kTicksPerSecond % 60);
    st->wMilliseconds = uint16_t(rest / 10000 % 1000);
    return true;
}

// Unpacks the FAT bit fields: date 0x5A21 is year 45 + 1980 = 2025, month 1, day 1, and time
// 0x6B2F is 13:25:30, as seconds are stored halved. A zero date has month 0 and is refused by
// SystemTimeToFileTime.
bool DosDateTimeToFileTime(uint16_t fatDate, uint16_t fatTime, TFileTime* ft) {
    TSystemTime st{};
    st.wYear = uint16_t(1980 + (fatDate >> 9));
    st.wMonth = uint16_t((fatDate >> 5) & 0x0F);
    st.wDay = uint16_t(fatDate & 0x1F);
    st.wHour = uint16_t(fatTime >> 11);
    st.wMinute = uint16_t((fatTime >> 5) & 0x3F);
    st.wSecond = uint16_t((fatTime & 0x1F) * 2);
    return SystemTimeToFileTime(&st, ft);
}

// Adds the bias: with -480, local 08:00 becomes 00:00 UTC. The one bias holds for all dates; there
// is no daylight saving.
bool LocalFileTimeToFileTime(const TFileTime* local, TFileTime* utc) {
    if (!local || !utc) return false;
    *utc = FromTicks(Ticks(*local) + int64_t(gBiasMinutes.load()) * 60 * kTicksPerSecond);
    return true;
}

bool FileTimeToLocalFileTime(const TFileTime* utc, TFileTime* local) {
    if (!utc || !local) return false;
    *local = FromTicks(Ticks(*utc) - int64_t(gBiasMinutes.load()) * 60 * kTicksPerSecond);
    return true;
}

// Compares UTF-16 units one by one, not by language rules. A negative length means
// null-terminated. When one text is a prefix of the other the shorter is less; 0 is kept for
// failure.
int CompareStringW(uint32_t /*locale*/, uint32_t flags, const char16_t* a, int lengthA,
                   const char16_t* b, int lengthB) {
    if (!a || !b) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    size_t na = lengthA < 0 ? std::char_traits<char16_t>::length(a) : size_t(lengthA);
    size_t nb = lengthB < 0 ? std::char_traits<char16_t>::length(b) : size_t(lengthB);
    bool fold = flags & NORM_IGNORECASE_;
    for (size_t i = 0; i < na && i < nb; ++i) {
        char16_t x = fold ? Fold(a[i]) : a[i];
        char16_t y = fold ? Fold(b[i]) : b[i];
        if (x != y) return x < y ? CSTR_LESS_THAN_ : CSTR_GREATER_THAN_;
    }
    if (na == nb) return CSTR_EQUAL_;
    return na < nb ? CSTR_LESS_THAN_ : CSTR_GREATER_THAN_;
}

int MultiByteToWideChar(uint32_t codePage, uint32_t /*flags*/, const char* src, int srcLength,
                        char16_t* dst, int dstLength) {
    if (!src || dstLength < 0) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    // A negative length takes the terminator along, so "AB" with -1 yields 3 units, the last of
    // them zero.
    size_t n = srcLength < 0 ? std::char_traits<char>::length(src) + 1 : size_t(srcLength);
    uint32_t cp = codePage == CP_ACP_ ? gAnsiCodePage.load() : codePage == CP_OEMCP_ ? 437 : codePage;
    const char* name = IconvName(cp);
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    iconv_t cd = iconv_open("UTF-16LE", name);
    if (cd == iconv_t(-1)) return 0;
    // Four bytes of output for each input byte are more than these code pages need, so iconv does
    // not run out of room.
    std::vector<char> out(n * 4 + 4);
    char* in = const_cast<char*>(src);
    size_t inLeft = n;
    char* o = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        // iconv stops at the first byte it cannot convert and leaves the pointers there, so the
        // loop can replace that byte and go on behind it. A character cut off at the end of the
        // input is handled in the same way.
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == size_t(-1)) {
            // An invalid byte becomes U+003F ("?"), as Windows' default character.
            ++in;
            --inLeft;
            if (outLeft >= 2) {
                *o++ = '?';
                *o++ = 0;
                outLeft -= 2;
            }
        }
    }
    iconv_close(cd);
    int units = int((out.size() - outLeft) / 2);
    // A zero size asks for the length needed, so the conversion has run in full before this point
    // and dst is not touched.
    if (dstLength == 0) return units;
    if (units > dstLength) {
        SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    for (int i = 0; i < units; ++i)
        dst[i] = char16_t(uint8_t(out[size_t(2 * i)]) | (uint8_t(out[size_t(2 * i + 1)]) << 8));
    return units;
}

int WideCharToMultiByte(uint32_t codePage, uint32_t /*flags*/, const char16_t* src, int srcLength,
                        char* dst, int dstLength) {
    if (!src || dstLength < 0) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    // As in MultiByteToWideChar, a negative length converts the terminator too and counts it in
    // the answer.
    size_t n = srcLength < 0 ? std::char_traits<char16_t>::length(src) + 1 : size_t(srcLength);
    uint32_t cp = codePage == CP_ACP_ ? gAnsiCodePage.load() : codePage == CP_OEMCP_ ? 437 : codePage;
    const char* name = IconvName(cp);
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER_);
        return 0;
    }
    iconv_t cd = iconv_open(name, "UTF-16LE");
    if (cd == iconv_t(-1)) return 0;
    // The units are laid out as little-endian bytes by hand, so the result does not depend on the
    // host's byte order.
    std::vector<char> in(n * 2);
    for (size_t i = 0; i < n; ++i) {
        in[2 * i] = char(src[i] & 0xFF);
        in[2 * i + 1] = char(src[i] >> 8);
    }
    std::vector<char> out(n * 4 + 4);
    char* ip = in.data();
    size_t inLeft = in.size();
    char* o = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd, &ip, &inLeft, &o, &outLeft) == size_t(-1)) {
            // A unit the code page lacks becomes "?", as Windows' default character.
            ip += 2;
            inLeft = inLeft >= 2 ? inLeft - 2 : 0;
            if (outLeft >= 1) {
                *o++ = '?';
                --outLeft;
            }
        }
    }
    iconv_close(cd);
    int bytes = int(out.size() - outLeft);
    // Zero asks for the size. A buffer that is too small gets nothing at all rather than a cut
    // text, which could end inside a character.
    if (dstLength == 0) return bytes;
    if (bytes > dstLength) {
        SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    std::memcpy(dst, out.data(), size_t(bytes));
    return bytes;
}

// Tests for null alone; a size of zero is never bad.
bool IsBadReadPtr(const void* p, uintptr_t size) { return size != 0 && p == nullptr; }

namespace posix {

void SetTimeZoneBias(int32_t minutes) { gBiasMinutes = minutes; }
void SetAnsiCodePage(uint32_t codePage) { gAnsiCodePage = codePage; }

}  // namespace posix

}  // namespace plat
