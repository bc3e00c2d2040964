// TEMPORARY: the names of the program's logic that the dialog and the start-up call, standing
// in until the search, the restore thread and process stopping land in tool/. This file and
// PendingLogic.cpp are deleted then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/WinApi.h"

struct TempCopy {
    std::u16string source;
    std::u16string name;
};
extern std::vector<TempCopy*>& g_tempCopies;

uint32_t ScanThreadProc(void* dialogWindow);

struct RestoreRequest {
    std::u16string destination;
    plat::THwnd notifyWnd;
};
uint32_t RestoreThreadProc(void* request);
bool IsUsbDestination(const char16_t* path);
uint32_t NotRestoredCount();

void StopRansomProcesses();
