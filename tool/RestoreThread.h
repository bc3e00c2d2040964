// The restore: the destination test and the restore thread, which copies the ransomware's
// temporary copies into the chosen folder under the attacked files' names and then has the
// engine restore the matched deleted files there.
#pragma once

#include <cstdint>
#include <string>

#include "platform/WinApi.h"

// Made on the heap by the dialog's restore command; RestoreThreadProc owns and deletes it.
struct RestoreRequest {
    std::u16string destination;  // the chosen folder, as the shell returned it
    plat::THwnd notifyWnd;       // the dialog, receiver of WM_COPY_PROGRESS
};

// Thread procedure (worker-thread form): the request as its parameter; answers 0. Copies
// every temporary copy (a taken name becomes "%d_%s" with the run's rising clash count until a
// free name is found), posting WM_COPY_PROGRESS (100 * i / total) after every tenth copy and
// after the copy that is the last item of the whole restore; then restores the matches
// through the engine bridge, which posts WM_MATCH_RESTORE_PROGRESS. Nothing escapes: a run that
// breaks off with an exception counts every item it had not finished in ItemsNotRestored and
// posts WM_COPY_PROGRESS with 100 as its last message, so the restore always ends.
uint32_t RestoreThreadProc(void* request);

// The items of the most recent restore run that the thread itself could not restore: the
// temporary copies that were not copied (a target that does not fit 260 characters, no free
// numbered name, a failed copy) and, when the run broke off, every copy and match it had not
// finished. Reset when a run starts, final once the run has posted its last progress message.
// The dialog adds the WM_ENGINE_RESTORE_ERROR (5143) posts it received during the run to get
// the number of items that were not restored.
uint32_t ItemsNotRestored();

// Whether a folder may receive the restored files: its drive is on a USB disk, or the
// storage-property query of its drive fails. A SUBST, network or optical drive and a drive
// that cannot be opened are refused. Asks afresh at every call.
bool IsUsbDestination(const char16_t* path);
