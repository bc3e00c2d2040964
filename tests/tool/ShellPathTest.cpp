// The shell path routines against the answers Windows gives (ShellPathCases.h).
#include <gtest/gtest.h>

#include "platform/ShellPath.h"
#include "platform/Text.h"
#include "tool/ShellPathCases.h"

namespace {

using namespace shellcases;

std::string U8(const std::u16string& s) { return plat::ToUtf8(s); }

// Reduces a comparison result to -1, 0 or 1, since the cases fix only its sign: 7 gives 1 - 0 = 1.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(ShellPath, AppendAndCombineFailRatherThanCut) {
    for (const Join& c : AppendCases()) {
        // The copy below adds no terminator, so the zeroed buffer has to supply it.
        char16_t buf[plat::MAX_PATH_] = {};
        std::copy(c.a.begin(), c.a.end(), buf);
        EXPECT_EQ(plat::PathAppendW(buf, c.b.c_str()), c.ok) << U8(c.a) << " + " << U8(c.b);
        // A failed append must leave an empty string, not the old path. Long(257) plus a backslash
        // and "b" makes 259 characters and fits; "bc" makes 260 and fails.
        EXPECT_EQ(std::u16string(buf), c.result) << U8(c.a) << " + " << U8(c.b);
    }
    for (const Join& c : CombineCases()) {
        // Starts non-empty, so a failing combine passes only if it clears the buffer itself.
        char16_t buf[plat::MAX_PATH_] = {u'x'};
        char16_t* r = plat::PathCombineW(buf, c.a.c_str(), c.b.c_str());
        EXPECT_EQ(r != nullptr, c.ok) << U8(c.a) << " + " << U8(c.b);
        EXPECT_EQ(std::u16string(buf), c.result) << U8(c.a) << " + " << U8(c.b);
    }
}

TEST(ShellPath, ComponentsAndExtensions) {
    for (const Edit& c : StripPathCases()) {
        // The routine edits in place and s keeps its old size, so the result is read through
        // c_str() up to the new terminator.
        std::u16string s = c.in;
        plat::PathStripPathW(s.data());
        EXPECT_EQ(std::u16string(s.c_str()), c.out) << U8(c.in);
    }
    for (const Edit& c : ExtensionCases())
        EXPECT_EQ(std::u16string(plat::PathFindExtensionW(c.in.c_str())), c.out) << U8(c.in);
    for (const Edit& c : RemoveExtensionCases()) {
        std::u16string s = c.in;
        plat::PathRemoveExtensionW(s.data());
        EXPECT_EQ(std::u16string(s.c_str()), c.out) << U8(c.in);
    }
    for (const Spec& c : RemoveFileSpecCases()) {
        std::u16string s = c.in;
        EXPECT_EQ(plat::PathRemoveFileSpecW(s.data()), c.removed) << U8(c.in);
        EXPECT_EQ(std::u16string(s.c_str()), c.out) << U8(c.in);
    }
}

TEST(ShellPath, ComparisonsFoldOnlyAToZ) {
    for (const Find& c : StrStrICases()) {
        const char16_t* r = plat::StrStrIW(c.s.c_str(), c.find.c_str());
        EXPECT_EQ(r ? int(r - c.s.c_str()) : -1, c.offset) << U8(c.s) << " / " << U8(c.find);
    }
    // "[" (0x5B) sorts before "a" (0x61) only when letters fold to lower case; against "A" (0x41)
    // the sign would flip.
    for (const Compare& c : ICompareCases())
        EXPECT_EQ(Sign(plat::_wcsicmp(c.a.c_str(), c.b.c_str())), c.sign) << U8(c.a) << U8(c.b);
    // Letters outside A to Z keep their case, here and in the lower-casing.
    EXPECT_NE(plat::_wcsicmp(u"\u00C4", u"\u00E4"), 0);
    // Folding beyond A to Z would find a match at offset 0.
    EXPECT_EQ(plat::StrStrIW(u"\u00C4x", u"\u00E4"), nullptr);
    EXPECT_EQ(plat::LowerAZ(u"C:\\$Recycle\\\u00C4.TXT"), u"c:\\$recycle\\\u00C4.txt");
    EXPECT_EQ(plat::StrCmpW(u".", u"."), 0);
    EXPECT_NE(plat::StrCmpW(u"..", u"."), 0);
}

}  // namespace
