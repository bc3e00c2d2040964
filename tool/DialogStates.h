// The main dialog's states as data: which controls each state shows, enables and says, the
// window height and the animation timer; the status texts of the scan animation and of the
// restore's progress. The dialog applies these rows; nothing here touches a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum UiState {
    UI_STATE_INITIAL = 0,
    UI_STATE_SCANNING = 1,
    UI_STATE_SCAN_OVER = 2,
    UI_STATE_RESTORING = 3,
    UI_STATE_DONE = 4,
};

constexpr unsigned IDT_SCAN_ANIMATION = 1;
constexpr unsigned SCAN_ANIMATION_MS = 500;
constexpr int INITIAL_WINDOW_HEIGHT = 80;
constexpr int WORKING_WINDOW_HEIGHT = 410;

// A property a row sets or leaves as it is.
enum class Tri : uint8_t { Unchanged, No, Yes };

struct ControlRow {
    Tri shown = Tri::Unchanged;
    Tri enabled = Tri::Unchanged;
    std::optional<std::u16string> text;  // none: the text stays
};

struct UiRow {
    ControlRow scanButton;
    ControlRow restoreButton;
    ControlRow fileList;
    ControlRow statusText;
    int windowHeight = 0;         // 0: the height stays
    bool startAnimation = false;  // IDT_SCAN_ANIMATION at SCAN_ANIMATION_MS
};

// The row of a state. "found" is whether the scan found a temporary copy or a match;
// notRestored, for UI_STATE_DONE, the number of items of the last restore that could not be
// restored (then the final text says how many).
UiRow UiRowFor(UiState state, bool found, uint32_t notRestored = 0);

// The status text of a restore at percent (0 to 99).
std::u16string RestoringText(uint32_t percent);
// The final text when count items could not be restored.
std::u16string NotRestoredText(uint32_t count);

// Per cent done of a restore whose temporary copies (tempCopies of them) are all done and of
// whose total matched records restored of them are done; in 64 bits, truncating; 100 when
// there is nothing to count.
uint64_t MatchRestorePercent(uint32_t total, uint32_t restored, uint32_t tempCopies);

// The scan animation's next frame: the frames 0, 1, 2 in turn; the index is process-wide and
// never reset, so a later scan goes on from the frame where the last one stopped.
const char16_t* NextScanFrame();
extern const char16_t* const SCAN_FRAMES[3];

// The list of found files: every path given, its last extension removed, sorted by UTF-16 code
// units (case-sensitive) and without repeats.
std::vector<std::u16string> FoundFileList(const std::vector<std::u16string>& paths);
