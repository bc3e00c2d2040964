// A small program that the process-stopping tests copy under the names they need.
//   ProcHelper sleep                  sleeps (bounded, so a forgotten copy ends by itself)
//   ProcHelper parent IMAGE...        starts each IMAGE with "sleep", then sleeps
//   ProcHelper stop IMAGE             starts IMAGE with "sleep", runs StopRansomProcesses and
//                                     answers 7 when it returns (the program was not stopped)
//   ProcHelper relay IMAGE ARGS...    runs IMAGE with ARGS and answers its exit code
#include <windows.h>

#include <string>

#include "tests/tool/win32/helper/HelperReady.h"
#include "tool/win32/ProcessStop.h"

namespace {

constexpr DWORD kSleepMs = 60000;

// Starts `image` and waits until it has announced itself; answers its process handle.
HANDLE Start(const wchar_t* image, const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + std::wstring(image) + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(image, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return nullptr;
    }
    CloseHandle(info.hThread);
    WaitForHelperReady(info.dwProcessId, 10000);
    return info.hProcess;
}

bool StartSleeper(const wchar_t* image) {
    HANDLE process = Start(image, L"sleep");
    if (process) CloseHandle(process);
    return process != nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    AnnounceHelperReady();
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
    if (mode == L"relay" && argc >= 3) {
        std::wstring arguments;
        for (int i = 3; i < argc; ++i) arguments += std::wstring(i > 3 ? L" " : L"") + L"\"" + argv[i] + L"\"";
        HANDLE process = Start(argv[2], arguments);
        if (!process) return 3;
        WaitForSingleObject(process, kSleepMs);
        DWORD code = 3;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        return static_cast<int>(code);
    }
    return 2;
}
