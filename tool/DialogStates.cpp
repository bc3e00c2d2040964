/*
 * Turns a dialog state into a row of control settings, texts and window height, without touching a
 * window itself. UiRowFor fills in what the state decides and leaves the other fields at their
 * defaults, with the progress and result texts built by the helpers. The percentage and the list
 * of found names are computed separately from plain values. The scan animation is the one part
 * that keeps state between calls: its index is shared by all callers and has no lock.
 */
#include "tool/DialogStates.h"

#include <set>

#include "platform/ShellPath.h"

namespace {

const char16_t SCAN_OVER_FOUND_TEXT[] = u"扫描完成，请选择文件恢复的目录";
const char16_t NOTHING_FOUND_TEXT[] = u"您的电脑中没有需要恢复的文件";
const char16_t DONE_TEXT[] = u"文件恢复完成!";
const char16_t RESTORE_BUTTON_TEXT[] = u"选择目录";

// Sets both visibility and the enabled flag, while ShownOnly and Hidden leave the enabled flag as
// it was.
ControlRow Shown(bool enabled) { return {Tri::Yes, enabled ? Tri::Yes : Tri::No, {}}; }
ControlRow ShownOnly() { return {Tri::Yes, Tri::Unchanged, {}}; }
ControlRow Hidden() { return {Tri::No, Tri::Unchanged, {}}; }
ControlRow HiddenDisabled() { return {Tri::No, Tri::No, {}}; }
ControlRow ShownWithText(std::u16string text) { return {Tri::Yes, Tri::Unchanged, std::move(text)}; }

std::u16string Decimal(uint64_t value) {
    std::u16string digits;
    // The body runs before the test, so 0 gives "0" and not an empty text. Digits come lowest
    // first and go in at the front: 105 grows as "5", "05", "105".
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

int g_scanFrameIndex = 0;

}  // namespace

const char16_t* const SCAN_FRAMES[3] = {
    u"正在全盘扫描可恢复的文件，请耐心等待 .  ",
    u"正在全盘扫描可恢复的文件，请耐心等待 .. ",
    u"正在全盘扫描可恢复的文件，请耐心等待 ...",
};

std::u16string RestoringText(uint32_t percent) {
    return u"正全力恢复文件中，但不保证能恢复您的所有文件 " + Decimal(percent) + u"%";
}

std::u16string NotRestoredText(uint32_t count) {
    return u"文件恢复完成，但有 " + Decimal(count) + u" 个文件未能恢复。";
}

// found matters only when the scan is over, and notRestored only when the restore is done. The
// window height is set in the first two states alone.
UiRow UiRowFor(UiState state, bool found, uint32_t notRestored) {
    UiRow row;
    switch (state) {
    case UI_STATE_INITIAL:
        row.scanButton = Shown(true);
        row.restoreButton = Hidden();
        row.fileList = Hidden();
        row.statusText = Hidden();
        row.windowHeight = INITIAL_WINDOW_HEIGHT;
        break;
    case UI_STATE_SCANNING:
        row.scanButton = Shown(false);
        row.restoreButton = Hidden();
        row.fileList = ShownOnly();
        row.statusText = ShownWithText(SCAN_FRAMES[0]);
        row.windowHeight = WORKING_WINDOW_HEIGHT;
        row.startAnimation = true;
        break;
    case UI_STATE_SCAN_OVER:
        row.fileList = ShownOnly();
        if (found) {
            row.scanButton = HiddenDisabled();
            row.restoreButton = {Tri::Yes, Tri::Yes, std::u16string(RESTORE_BUTTON_TEXT)};
            row.statusText = ShownWithText(SCAN_OVER_FOUND_TEXT);
        } else {
            row.scanButton = Shown(true);
            row.restoreButton = Hidden();
            row.statusText = ShownWithText(NOTHING_FOUND_TEXT);
        }
        break;
    case UI_STATE_RESTORING:
        row.scanButton = HiddenDisabled();
        row.restoreButton = Shown(false);
        row.fileList = ShownOnly();
        row.statusText = ShownWithText(RestoringText(0));
        break;
    case UI_STATE_DONE:
        row.scanButton = HiddenDisabled();
        row.restoreButton = Shown(true);
        row.fileList = ShownOnly();
        row.statusText = ShownWithText(notRestored == 0 ? std::u16string(DONE_TEXT)
                                                        : NotRestoredText(notRestored));
        break;
    }
    return row;
}

// Temporary copies count as finished work on both sides: 8 files, 3 restored and 2 copies give (3
// + 2) * 100 / 10 = 50. Division rounds down, so 100 is not shown early. Widening to 64 bits comes
// first, so neither sum nor product overflows.
uint64_t MatchRestorePercent(uint32_t total, uint32_t restored, uint32_t tempCopies) {
    uint64_t denominator = uint64_t(total) + tempCopies;
    // With no work at all the result is 100, which also avoids dividing by zero.
    if (denominator == 0) return 100;
    return (uint64_t(restored) + tempCopies) * 100 / denominator;
}

const char16_t* NextScanFrame() {
    // Wraps before the index is used, so the calls give frames 0, 1, 2 and then 0 again.
    if (g_scanFrameIndex >= 3) g_scanFrameIndex = 0;
    return SCAN_FRAMES[g_scanFrameIndex++];
}

std::vector<std::u16string> FoundFileList(const std::vector<std::u16string>& paths) {
    // The set sorts by code unit, not by language rules, and merges duplicates: paths that differ
    // only in their extension become one entry.
    std::set<std::u16string> sorted;
    for (const std::u16string& path : paths)
        sorted.insert(path.substr(0, plat::PathFindExtensionW(path.c_str()) - path.c_str()));
    return {sorted.begin(), sorted.end()};
}
