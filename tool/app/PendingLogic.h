// TEMPORARY: the names of the restore thread that the dialog calls, standing in until it
// lands in tool/. This file and PendingLogic.cpp are deleted then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/WinApi.h"

struct RestoreRequest {
    std::u16string destination;
    plat::THwnd notifyWnd;
};
uint32_t RestoreThreadProc(void* request);
bool IsUsbDestination(const char16_t* path);
uint32_t CopiesNotRestored();
