// A helper process announces that it has started (its main function runs) through a named
// event; Wine stamps a process's creation time only when its start-up has finished, so the
// tests take their snapshots after this.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring HelperReadyEventName(DWORD id) {
    return L"ProcHelper-ready-" + std::to_wstring(id);
}

// Creates the signalled event of the current process; it lives until the process ends.
inline void AnnounceHelperReady() {
    CreateEventW(nullptr, TRUE, TRUE, HelperReadyEventName(GetCurrentProcessId()).c_str());
}

// Waits up to `timeoutMs` for the helper `id` to announce itself.
inline bool WaitForHelperReady(DWORD id, DWORD timeoutMs) {
    const std::wstring name = HelperReadyEventName(id);
    for (DWORD waited = 0; waited <= timeoutMs; waited += 10) {
        if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str())) {
            CloseHandle(event);
            return true;
        }
        Sleep(10);
    }
    return false;
}
