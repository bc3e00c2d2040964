// Stopping the ransomware's decryptor processes (see ProcessStop.h).
#include "tool/win32/ProcessStop.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cwchar>
#include <string>

#include "platform/ShellPath.h"

namespace {

// The images that are never stopped as a decryptor's parent.
const wchar_t* const kProtectedImages[] = {
    L"smss.exe",    L"wininit.exe",  L"services.exe", L"winlogon.exe",
    L"svchost.exe", L"userinit.exe", L"explorer.exe",
};

constexpr ULONG kProcessImageFileName = 27;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr DWORD kNameBufferBytes = 2088;

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

NtQueryInformationProcessFn LookUpNtQueryInformationProcess() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return nullptr;
    FARPROC proc = GetProcAddress(ntdll, "NtQueryInformationProcess");
    return reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void*>(proc));
}

// The image path held by a ProcessImageFileName answer of `size` bytes at `block`; empty when the
// string does not lie inside the answer (its length is taken from the record, not from a NUL).
std::wstring ImagePathOf(const BYTE* block, ULONG size) {
    if (size < sizeof(UNICODE_STRING)) return {};
    UNICODE_STRING text;
    memcpy(&text, block, sizeof text);
    const BYTE* begin = reinterpret_cast<const BYTE*>(text.Buffer);
    if (!begin || text.Length == 0 || begin < block || begin > block + size ||
        text.Length > static_cast<size_t>(block + size - begin)) {
        return {};
    }
    return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
}

process_stop::OpenProcessCall gOpenProcess = &OpenProcess;

HANDLE Open(DWORD access, DWORD id) { return gOpenProcess(access, FALSE, id); }

const char16_t* U(const wchar_t* s) { return reinterpret_cast<const char16_t*>(s); }
char16_t* U(wchar_t* s) { return reinterpret_cast<char16_t*>(s); }

bool IsProtectedImage(const wchar_t* name) {
    for (const wchar_t* image : kProtectedImages) {
        if (plat::_wcsicmp(U(name), U(image)) == 0) return true;
    }
    return false;
}

// The system time from the precise clock where Windows has one (8 and later), so that it is
// never behind a creation time stamped before it; the ticking clock elsewhere, as process
// creation times are stamped there.
FILETIME TimeNow() {
    using PreciseFn = VOID(WINAPI*)(LPFILETIME);
    static const PreciseFn precise = reinterpret_cast<PreciseFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now;
    if (precise) {
        precise(&now);
    } else {
        GetSystemTimeAsFileTime(&now);
    }
    return now;
}

bool CreationTimeOf(HANDLE process, FILETIME* created) {
    FILETIME exited, kernel, user;
    return GetProcessTimes(process, created, &exited, &kernel, &user) != 0;
}

// Opens the parent of a decryptor created at `childCreated` for stopping: not the program itself,
// created no later than the child, and not a system process. Null when it does not qualify.
HANDLE OpenQualifyingParent(DWORD id, const FILETIME& childCreated) {
    if (id == GetCurrentProcessId()) return nullptr;
    HANDLE parent = Open(PROCESS_ALL_ACCESS, id);
    if (!parent) return nullptr;
    FILETIME created;
    // The open handle keeps the identifier on this process, so IsNotSystemProcess queries it too.
    if (CreationTimeOf(parent, &created) &&
        process_stop::CreatedNoLaterThan(created, childCreated) && IsNotSystemProcess(id)) {
        return parent;
    }
    CloseHandle(parent);
    return nullptr;
}

// Appends the parent of a decryptor that the snapshot listed (when it qualifies) and then the
// decryptor (when it can be opened for stopping). Its creation time needs only the query right;
// while that handle is open the identifier stays with the process the snapshot saw.
void AppendDecryptor(const PROCESSENTRY32W& entry, const FILETIME& snapshotTime,
                     std::vector<RansomProcess>& list) {
    HANDLE query = Open(PROCESS_QUERY_LIMITED_INFORMATION, entry.th32ProcessID);
    if (!query) return;
    FILETIME created;
    if (CreationTimeOf(query, &created) && process_stop::CreatedNoLaterThan(created, snapshotTime)) {
        if (HANDLE parent = OpenQualifyingParent(entry.th32ParentProcessID, created)) {
            list.push_back({entry.th32ParentProcessID, parent});
        }
        if (HANDLE decryptor = Open(PROCESS_ALL_ACCESS, entry.th32ProcessID)) {
            list.push_back({entry.th32ProcessID, decryptor});
        }
    }
    CloseHandle(query);
}

}  // namespace

namespace process_stop {

OpenProcessCall SetOpenProcessCall(OpenProcessCall call) {
    OpenProcessCall previous = gOpenProcess;
    gOpenProcess = call ? call : &OpenProcess;
    return previous;
}

bool CreatedNoLaterThan(const FILETIME& created, const FILETIME& limit) {
    return CompareFileTime(&created, &limit) <= 0;
}

bool RenameEndedImage(HANDLE process, const wchar_t* imagePath, DWORD waitMs) {
    static const wchar_t kSuffix[] = L".old";
    constexpr size_t kSuffixLength = 4;
    const size_t length = wcsnlen(imagePath, MAX_PATH);
    if (length == 0 || length + kSuffixLength >= MAX_PATH) return false;
    if (WaitForSingleObject(process, waitMs) != WAIT_OBJECT_0) return false;
    wchar_t newName[MAX_PATH] = {};
    wmemcpy(newName, imagePath, length);
    wmemcpy(newName + length, kSuffix, kSuffixLength);
    SetFileAttributesW(imagePath, FILE_ATTRIBUTE_NORMAL);
    return MoveFileExW(imagePath, newName, MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace process_stop

void EnablePrivilege(const wchar_t* name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return;
    }
    TOKEN_PRIVILEGES privileges = {};
    if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    }
    CloseHandle(token);
}

BOOL IsNotSystemProcess(DWORD id) {
    HANDLE process = Open(PROCESS_QUERY_LIMITED_INFORMATION, id);
    if (!process) return TRUE;
    BOOL answer = FALSE;
    if (NtQueryInformationProcessFn query = LookUpNtQueryInformationProcess()) {
        alignas(8) BYTE buffer[kNameBufferBytes] = {};
        BYTE* block = nullptr;
        const BYTE* result = buffer;
        ULONG resultSize = sizeof buffer;
        ULONG returned = 0;
        LONG status = query(process, kProcessImageFileName, buffer, sizeof buffer, &returned);
        if (status == kStatusInfoLengthMismatch) {
            block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, returned));
            query = LookUpNtQueryInformationProcess();
            resultSize = returned;
            status = (block && query)
                         ? query(process, kProcessImageFileName, block, resultSize, &returned)
                         : kStatusInfoLengthMismatch;
            result = block;
        }
        if (status >= 0) {
            std::wstring name = ImagePathOf(result, resultSize);
            plat::PathStripPathW(U(&name[0]));
            answer = IsProtectedImage(name.c_str()) ? FALSE : TRUE;
        }
        if (block) HeapFree(GetProcessHeap(), 0, block);
    }
    CloseHandle(process);
    return answer;
}

bool CollectRansomProcesses(std::vector<RansomProcess>& list) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    // Every process that the snapshot listed was created before this moment.
    const FILETIME snapshotTime = TimeNow();
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot, &entry)) {
        CloseHandle(snapshot);
        return false;
    }
    const DWORD self = GetCurrentProcessId();
    bool found = false;
    do {
        if (entry.th32ProcessID == self) continue;
        if (!plat::StrStrIW(U(entry.szExeFile), u"wanadecryptor")) continue;
        found = true;
        AppendDecryptor(entry, snapshotTime, list);
    } while (Process32NextW(snapshot, &entry));
    CloseHandle(snapshot);
    return found;
}

int StopRansomProcesses() {
    EnablePrivilege(SE_TAKE_OWNERSHIP_NAME);
    EnablePrivilege(SE_DEBUG_NAME);
    std::vector<RansomProcess> list;
    CollectRansomProcesses(list);
    for (const RansomProcess& entry : list) {
        wchar_t imagePath[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameExW(entry.process, nullptr, imagePath, MAX_PATH);
        imagePath[MAX_PATH - 1] = L'\0';
        TerminateProcess(entry.process, 0);
        Sleep(1000);
        TerminateProcess(entry.process, 0);
        // A path that filled the buffer may be cut short; RenameEndedImage refuses it by length.
        if (length > 0) process_stop::RenameEndedImage(entry.process, imagePath, process_stop::kEndWaitMs);
        CloseHandle(entry.process);
    }
    return 0;
}
