// A small program that the process-stopping tests copy under the names they need.
//   ProcHelper sleep                  sleeps (bounded, so a forgotten copy ends by itself)
//   ProcHelper parent IMAGE...        starts each IMAGE with "sleep", then sleeps
//   ProcHelper stop IMAGE             starts IMAGE with "sleep", runs StopRansomProcesses and
//                                     answers 7 when it returns (the program was not stopped)
#include <windows.h>

#include <string>

#include "tool/win32/ProcessStop.h"

namespace {

constexpr DWORD kSleepMs = 60000;

bool StartSleeper(const wchar_t* image) {
    std::wstring commandLine = L"\"" + std::wstring(image) + L"\" sleep";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(image, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"sleep") {
        Sleep(kSleepMs);
        return 0;
    }
    if (mode == L"parent") {
        for (int i = 2; i < argc; ++i) {
            if (!StartSleeper(argv[i])) return 3;
        }
        Sleep(kSleepMs);
        return 0;
    }
    if (mode == L"stop" && argc == 3) {
        if (!StartSleeper(argv[2])) return 3;
        StopRansomProcesses();
        return 7;
    }
    return 2;
}
