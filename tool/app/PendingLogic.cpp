// TEMPORARY stand-ins (see PendingLogic.h): a scan that finds nothing, a restore that writes
// nothing, no processes stopped.
#include "tool/app/PendingLogic.h"

#include "tool/Messages.h"

std::vector<TempCopy*>& g_tempCopies = *new std::vector<TempCopy*>;

uint32_t ScanThreadProc(void* dialogWindow) {
    plat::PostMessageW(reinterpret_cast<plat::THwnd>(dialogWindow), WM_SCAN_FINISHED, 0, 0);
    return 0;
}

uint32_t RestoreThreadProc(void* request) {
    delete static_cast<RestoreRequest*>(request);
    return 0;
}

bool IsUsbDestination(const char16_t* path) { return path[0] != u'c' && path[0] != u'C'; }

uint32_t NotRestoredCount() { return 0; }

void StopRansomProcesses() {}
