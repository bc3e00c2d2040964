// TEMPORARY stand-ins (see PendingLogic.h): a restore that writes nothing.
#include "tool/app/PendingLogic.h"

#include "tool/Messages.h"

uint32_t RestoreThreadProc(void* request) {
    delete static_cast<RestoreRequest*>(request);
    return 0;
}

bool IsUsbDestination(const char16_t* path) { return path[0] != u'c' && path[0] != u'C'; }

uint32_t CopiesNotRestored() { return 0; }
