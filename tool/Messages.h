// The program's private window messages, posted by its scan and restore threads to the dialog.
#pragma once

#include <cstdint>

constexpr uint32_t WM_MATCH_RESTORE_PROGRESS = 5171;  // wParam items to restore, lParam items done
constexpr uint32_t WM_SCAN_FINISHED = 5172;
constexpr uint32_t WM_COPY_PROGRESS = 5173;  // wParam percent
