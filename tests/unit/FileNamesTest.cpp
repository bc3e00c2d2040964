// The file-name routines of restored items, the matcher under them, and the load-time state.
#include <gtest/gtest.h>

#include <vector>

#include "engine/Utils.h"
#include "platform/vcl/RegExpr.h"

using namespace delvora;

namespace {

// The unit's load-time work, as the library's start-up runs it.
class UtilsLoaded : public ::testing::Test {
protected:
    void SetUp() override { UtilsInitialize(); }
    // Unloads after each test, so tests outside this fixture can count on the unloaded state
    // whatever the order of execution.
    void TearDown() override { UtilsFinalize(); }
};

// Hands back the output argument; the routine's own return value is checked separately with "x?y".
String Repaired(const String& name) {
    String out;
    ReplaceInvalidFileNameChars(name, out);
    return out;
}

}  // namespace

TEST(RegExpr, MatchesACharacterClassAnywhere) {
    vcl::TRegExpr re;
    // After C++ unescaping, each backslash merely escapes the character behind it. The backslash
    // is therefore no member of the class, and "back\slash:colon" does not match.
    re.Expression = u"[\\/\\*\\?\"\"<>\\|\\%\\^\\,\\;]";
    EXPECT_FALSE(re.Exec(u"plain name.txt"));
    EXPECT_TRUE(re.Exec(u"a*b"));
    // Positions count from 1: the star in "a*b" is the second character.
    EXPECT_EQ(re.MatchPos(), 2);
    EXPECT_TRUE(re.Exec(u"x\""));
    EXPECT_TRUE(re.Exec(u"<"));
    EXPECT_FALSE(re.Exec(u"back\\slash:colon"));
    EXPECT_FALSE(re.Exec(u""));
    re.Expression = u"a[0-9]c";
    EXPECT_TRUE(re.Exec(u"xxa5c"));
    EXPECT_FALSE(re.Exec(u"abc"));
    re.Expression = u"[abc";
    // Assigning the unclosed class is accepted; the error is raised when the expression is first
    // used.
    EXPECT_THROW(re.Exec(u"a"), vcl::Exception);
}

TEST(FileNames, WithoutTheMatcherEveryNameIsValid) {
    // Holds only if no earlier test left the unit loaded; with a matcher present, "a*b?c" would be
    // rejected.
    ASSERT_EQ(FileNameRegExpr(), nullptr);
    EXPECT_TRUE(IsValidFileName(u"a*b?c"));
}

TEST_F(UtilsLoaded, IsValidFileNameUsesTheCheckSet) {
    ASSERT_NE(FileNameRegExpr(), nullptr);
    EXPECT_TRUE(IsValidFileName(u""));
    EXPECT_TRUE(IsValidFileName(u"report 2016.docx"));
    EXPECT_TRUE(IsValidFileName(u"c:d"));     // ":" and "\" are not in the check set
    EXPECT_TRUE(IsValidFileName(u"..\\x"));
    for (const char16_t* bad : {u"a/b", u"a*b", u"a?b", u"a\"b", u"a<b", u"a>b", u"a|b", u"a%b",
                                u"a^b", u"a,b", u"a;b"})
        EXPECT_FALSE(IsValidFileName(bad)) << vcl::String(bad).size();
    EXPECT_EQ(FileNameRegExpr()->Expression, kInvalidFileNameExpression);
    EXPECT_EQ(vcl::String(kInvalidFileNameExpression).size(), 22u);
}

TEST(FileNames, ReplaceInvalidFileNameCharsMakesOneLeafName) {
    // Each forbidden character becomes one underscore, so the length is kept: ten in, ten out.
    EXPECT_EQ(Repaired(u"\\/:*?\"%<>|"), u"__________");
    EXPECT_EQ(Repaired(u"a^b,c;d"), u"a^b,c;d");  // only in the check set: unchanged
    EXPECT_EQ(Repaired(u"plain.txt"), u"plain.txt");
    // Names never leave the destination folder.
    EXPECT_EQ(Repaired(u"..\\x"), u".._x");
    EXPECT_EQ(Repaired(u"a/b"), u"a_b");
    EXPECT_EQ(Repaired(u"c:d"), u"c_d");
    EXPECT_EQ(Repaired(u"..\\..\\Windows\\evil.dll"), u".._.._Windows_evil.dll");
    // Dots are normally kept, but "." and ".." as whole names mean the current and the parent
    // folder, so each becomes a single underscore. Three dots pass unchanged in length.
    EXPECT_EQ(Repaired(u".."), u"_");
    EXPECT_EQ(Repaired(u"."), u"_");
    EXPECT_EQ(Repaired(u""), u"_");
    EXPECT_EQ(Repaired(u"file.txt:stream"), u"file.txt_stream");
    String controls = u"a";
    // The loop starts at 0, so the name contains a null character. It must be replaced like the
    // other 31 and must not end the name early.
    for (char16_t c = 0; c < 0x20; ++c) controls += c;
    controls += u"b";
    EXPECT_EQ(Repaired(controls), u"a" + String(32, u'_') + u"b");
    EXPECT_EQ(Repaired(u"...").size(), 3u);
    String out;
    EXPECT_EQ(ReplaceInvalidFileNameChars(u"x?y", out), u"x_y");
    EXPECT_EQ(out, u"x_y");
}

TEST_F(UtilsLoaded, TheEfsTemplatesAreLoadedBoth) {
    ASSERT_NE(Efs01Template(), nullptr);
    ASSERT_NE(Efs02Template(), nullptr);
    EXPECT_EQ(Efs01Template()->Size(), 66);
    EXPECT_EQ(Efs02Template()->Size(), 42);
    std::vector<uint8_t> a(66), b(42);
    // Reading moves the stream's position, so it is set to the start first instead of relying on
    // where earlier use left it.
    Efs01Template()->Seek(0, vcl::TSeekOrigin::soBeginning);
    ASSERT_EQ(Efs01Template()->Read(a.data(), 66), 66);
    Efs02Template()->Seek(0, vcl::TSeekOrigin::soBeginning);
    ASSERT_EQ(Efs02Template()->Read(b.data(), 42), 42);
    EXPECT_EQ(a[0], 0x00);
    EXPECT_EQ(a[1], 0x01);
    EXPECT_EQ(a[4], 'R');
    // The length is stored low byte first: 0x38 and 0x02 make 0x0238, which is 568.
    EXPECT_EQ(a[50] | (a[51] << 8), 568);  // the length the export replaces
    EXPECT_EQ(a[54], 'G');
    EXPECT_EQ(b[0], 42);
    EXPECT_EQ(b[28], ':');
    EXPECT_EQ(b[40], 'A');
}

// Runs without the fixture, because the state has to be examined after finalisation and the
// fixture's TearDown would finalise once more.
TEST(FileNames, FinalisationReleasesTheState) {
    UtilsInitialize();
    UtilsFinalize();
    EXPECT_EQ(FileNameRegExpr(), nullptr);
    EXPECT_EQ(Efs01Template(), nullptr);
    EXPECT_EQ(Efs02Template(), nullptr);
}
