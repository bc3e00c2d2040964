// The main dialog's state table, progress texts, animation frames and list of found files.
#include "tool/DialogStates.h"

#include <gtest/gtest.h>

namespace {

// Checks the dialog's pure helpers against fixed expectations, with no window and no engine. The
// state table is compared field by field with the rows that UiRowFor returns for a state and a
// found flag. The other tests cover the texts with numbers in them, the rounded-down restore
// percentage, the three scan frames and the cleaned-up list of found files. Only the frame test
// depends on state that outlives a call, so it makes no assumption about where the animation
// stands.
constexpr Tri U = Tri::Unchanged, N = Tri::No, Y = Tri::Yes;

struct Expected {
    UiState state;
    bool found;
    Tri scanShown, scanEnabled, restoreShown, restoreEnabled, listShown, statusShown;
    const char16_t* restoreText;  // null: unchanged
    const char16_t* status;       // null: unchanged
    int height;
    bool timer;
};

// When the restore button is hidden its enabled state is expected as unchanged, so those rows hold
// U there. The found flag changes the outcome only for the scan-over state among the states listed
// with both values.
const Expected kTable[] = {
    {UI_STATE_INITIAL, false, Y, Y, N, U, N, N, nullptr, nullptr, 80, false},
    {UI_STATE_INITIAL, true, Y, Y, N, U, N, N, nullptr, nullptr, 80, false},
    {UI_STATE_SCANNING, false, Y, N, N, U, Y, Y, nullptr, u"正在全盘扫描可恢复的文件，请耐心等待 .  ", 410,
     true},
    {UI_STATE_SCAN_OVER, true, N, N, Y, Y, Y, Y, u"选择目录", u"扫描完成，请选择文件恢复的目录", 0, false},
    {UI_STATE_SCAN_OVER, false, Y, Y, N, U, Y, Y, nullptr, u"您的电脑中没有需要恢复的文件", 0, false},
    {UI_STATE_RESTORING, true, N, N, Y, N, Y, Y, nullptr, u"正全力恢复文件中，但不保证能恢复您的所有文件 0%", 0,
     false},
    {UI_STATE_DONE, true, N, N, Y, Y, Y, Y, nullptr, u"文件恢复完成!", 0, false},
};

TEST(DialogStates, EveryRowOfTheTable) {
    for (const Expected& e : kTable) {
        SCOPED_TRACE(testing::Message() << "state " << e.state << " found " << e.found);
        UiRow row = UiRowFor(e.state, e.found);
        EXPECT_EQ(row.scanButton.shown, e.scanShown);
        EXPECT_EQ(row.scanButton.enabled, e.scanEnabled);
        EXPECT_FALSE(row.scanButton.text.has_value());
        EXPECT_EQ(row.restoreButton.shown, e.restoreShown);
        EXPECT_EQ(row.restoreButton.enabled, e.restoreEnabled);
        // A null pointer in the expected row stands for an empty optional, so presence is compared
        // first and the text is dereferenced only when one is expected.
        EXPECT_EQ(row.restoreButton.text.has_value(), e.restoreText != nullptr);
        if (e.restoreText) {
            EXPECT_EQ(*row.restoreButton.text, e.restoreText);
        }
        EXPECT_EQ(row.fileList.shown, e.listShown);
        EXPECT_EQ(row.statusText.shown, e.statusShown);
        EXPECT_EQ(row.statusText.text.has_value(), e.status != nullptr);
        if (e.status) {
            EXPECT_EQ(*row.statusText.text, e.status);
        }
        EXPECT_EQ(row.windowHeight, e.height);
        EXPECT_EQ(row.startAnimation, e.timer);
        // A hidden scan button is never left enabled.
        if (row.scanButton.shown == N) {
            EXPECT_EQ(row.scanButton.enabled, N);
        }
    }
}

// The third argument is the count of files not restored: 0 keeps the plain text, and larger counts
// appear as bare digits, 1234 without a separator.
TEST(DialogStates, DoneSaysHowManyWereNotRestored) {
    EXPECT_EQ(*UiRowFor(UI_STATE_DONE, true, 0).statusText.text, u"文件恢复完成!");
    EXPECT_EQ(*UiRowFor(UI_STATE_DONE, true, 3).statusText.text, u"文件恢复完成，但有 3 个文件未能恢复。");
    EXPECT_EQ(*UiRowFor(UI_STATE_DONE, true, 1234).statusText.text,
              u"文件恢复完成，但有 1234 个文件未能恢复。");
}

TEST(DialogStates, RestoringText) {
    EXPECT_EQ(RestoringText(37), u"正全力恢复文件中，但不保证能恢复您的所有文件 37%");
    EXPECT_EQ(RestoringText(0), u"正全力恢复文件中，但不保证能恢复您的所有文件 0%");
}

TEST(DialogStates, MatchRestorePercent) {
    // The figure is (restored + copies) * 100 / (total + copies), rounded down: 7 total with 6
    // restored gives 600 / 7, so 85.
    struct Case {
        uint32_t total, restored, copies;
        uint64_t percent;
    } cases[] = {
        {12, 10, 5, 88},   // (10 + 5) * 100 / 17
        {12, 12, 5, 100},  // the last record
        {7, 7, 0, 100},
        {7, 6, 0, 85},
        {1, 1, 0, 100},
        // Counts whose product with 100 passes 32 bits still give the right figure.
        {50000000, 49999999, 0, 99},
        {4000000000u, 2000000000u, 0, 50},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 100},
        {0, 0, 0, 100},  // nothing to count is done
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchRestorePercent(c.total, c.restored, c.copies), c.percent)
            << c.total << " " << c.restored << " " << c.copies;
}

TEST(DialogStates, AnimationGoesOnFromItsFrameAcrossScans) {
    // The index is process-wide: find where it stands, then follow it round.
    const char16_t* first = NextScanFrame();
    // The frames are compared by address. Anything that is neither frame 0 nor frame 1 is taken
    // for 2, which the assertion below then confirms.
    int at = first == SCAN_FRAMES[0] ? 0 : first == SCAN_FRAMES[1] ? 1 : 2;
    ASSERT_EQ(first, SCAN_FRAMES[at]);
    // Seven ticks go round the three frames more than twice; from frame 1, tick 2 must wrap to
    // frame 0.
    for (int tick = 1; tick <= 7; ++tick) EXPECT_EQ(NextScanFrame(), SCAN_FRAMES[(at + tick) % 3]);
    for (const char16_t* frame : SCAN_FRAMES) EXPECT_EQ(std::u16string(frame).size(), 22u);
}

TEST(DialogStates, FoundFileListIsSortedAndUnique) {
    std::vector<std::u16string> paths = {
        u"d:\\b\\report.docx.wncry", u"c:\\Temp\\report.docx.WNCRYT", u"d:\\b\\report.docx.wncry",
        u"D:\\b\\report.docx.wncry", u"c:\\dir.x\\noext",            u"c:\\a b.c d",
        u"c:\\Z.wncry",
    };
    // Seven paths give six entries, because only the exact duplicate is dropped and D: and d: stay
    // apart. The order is by character code, so capitals come before small letters. Just the last
    // extension goes; a dot in a folder name, or one followed by a space, starts no extension.
    std::vector<std::u16string> expected = {
        u"D:\\b\\report.docx", u"c:\\Temp\\report.docx", u"c:\\Z", u"c:\\a b.c d",
        u"c:\\dir.x\\noext",   u"d:\\b\\report.docx",
    };
    EXPECT_EQ(FoundFileList(paths), expected);
    EXPECT_TRUE(FoundFileList({}).empty());
}

}  // namespace
