// Time conversion and text services: the same answers from the Win32 side (under Wine)
// and from the POSIX stand-in.
#include <gtest/gtest.h>

#include "platform/WinApi.h"

using namespace plat;

namespace {
// Joins the two halves into one count of 100-nanosecond units since 1601. The high half is widened
// before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const TFileTime& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
}  // namespace

// A DOS date packs years since 1980, month and day as 7, 4 and 5 bits; a time packs hour, minute
// and seconds halved as 5, 6 and 5. So 18604 is 36, 5, 12 and 28079 is 13, 45, 15, the last
// meaning 30 seconds.
TEST(PlatformTime, DosDateTimeTable) {
    const struct {
        uint16_t date, time;
        bool ok;
        uint64_t ticks;
    } cases[] = {
        {18604, 28079, true, 131075343300000000ull},  // 2016-05-12 13:45:30
        {(0 << 9) | (1 << 5) | 1, 0, true, 119600064000000000ull},  // 1980-01-01 00:00:00
        {(36 << 9) | (0 << 5) | 12, 0, false, 0},   // month 0
        {(36 << 9) | (13 << 5) | 12, 0, false, 0},  // month 13
        {(36 << 9) | (2 << 5) | 30, 0, false, 0},   // 30 February
        {18604, (24 << 11), false, 0},              // hour 24
    };
    for (const auto& c : cases) {
        TFileTime ft{};
        EXPECT_EQ(DosDateTimeToFileTime(c.date, c.time, &ft), c.ok) << c.date << " " << c.time;
        if (c.ok) {
            EXPECT_EQ(Ticks(ft), c.ticks);
        }
    }
}

TEST(PlatformTime, SystemTimeRoundTrip) {
    // The third field is the weekday, given here as 0 although the date is a Thursday; the way
    // back must derive 4 from the date.
    TSystemTime st{2024, 2, 0, 29, 23, 59, 58, 999};
    TFileTime ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    TSystemTime back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, 2024);
    EXPECT_EQ(back.wMonth, 2);
    EXPECT_EQ(back.wDay, 29);
    EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
    EXPECT_EQ(back.wHour, 23);
    EXPECT_EQ(back.wSecond, 58);
    EXPECT_EQ(back.wMilliseconds, 999);
}

TEST(PlatformText, CompareAndConvert) {
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT_, NORM_IGNORECASE_, u"Report.DOC", -1,
                             u"report.doc", -1),
              CSTR_EQUAL_);
    EXPECT_NE(CompareStringW(LOCALE_USER_DEFAULT_, 0, u"Report.DOC", -1, u"report.doc", -1),
              CSTR_EQUAL_);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT_, 0, u"ab", 2, u"abc", 3), CSTR_LESS_THAN_);

    const char gbk[] = "\xb1\xa8\xb8\xe6.TXT";
    char16_t out[16] = {};
    // The length leaves out the terminator, so none is converted and n is 6: two double-byte
    // characters and four ASCII ones.
    int n = MultiByteToWideChar(936, 0, gbk, int(sizeof gbk - 1), out, 16);
    EXPECT_EQ(std::u16string(out, size_t(n)), u"报告.TXT");

    // Back to a code page: a character it lacks becomes "?", not a look-alike (U+FF0F, the
    // full-width solidus, is no "/").
    char ansi[16] = {};
    // Code page 936 has its own full-width solidus, A3 AF, so nothing is replaced here.
    n = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS_, u"报告\uFF0F.txt", -1, ansi, 16);
    EXPECT_EQ(std::string(ansi), "\xb1\xa8\xb8\xe6\xa3\xaf.txt");
    n = WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS_, u"a\uFF0Fb\u4E00", -1, ansi, 16);
    // Four characters plus the terminator, which counts because the input length was -1.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(ansi), "a?b?");
}
