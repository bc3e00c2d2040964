// WinApi.h over the real Win32 API: each function is the Win32 call of the same name.
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>

#include <cwchar>

#include "platform/WinApi.h"

// T below would cut off part of a HANDLE wider than THandle, so a build where the two differ stops
// here.
static_assert(sizeof(HANDLE) == sizeof(plat::THandle), "32-bit handles");
// W recasts text pointers without converting. Where wchar_t takes four bytes, each pair of UTF-16
// units would be read as one character.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
// The time functions further down hand these records to Win32 by pointer cast, so neither side may
// be the larger one.
static_assert(sizeof(SYSTEMTIME) == sizeof(plat::TSystemTime) &&
                  sizeof(FILETIME) == sizeof(plat::TFileTime),
              "time records");

namespace plat {

namespace {

inline const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* W(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }
inline HANDLE H(THandle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
inline THandle T(HANDLE h) { return static_cast<THandle>(reinterpret_cast<uintptr_t>(h)); }

}  // namespace

// The code is kept per thread and later Win32 calls may replace it, so read it directly after the
// call that failed.
uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

// Without security attributes the handle is not inherited by child processes. Failure gives
// INVALID_HANDLE_VALUE, not 0.
THandle CreateFileW(const char16_t* name, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags) {
    return T(::CreateFileW(W(name), access, share, nullptr, disposition, flags, nullptr));
}

bool CloseHandle(THandle h) { return ::CloseHandle(H(h)) != 0; }

// With distHigh null, distLow is a signed 32-bit distance. Otherwise the two form one 64-bit
// distance and distHigh receives the upper half of the new position. A result of 0xFFFFFFFF can
// then be a valid lower half, so GetLastError has to decide.
uint32_t SetFilePointer(THandle h, int32_t distLow, int32_t* distHigh, uint32_t method) {
    return ::SetFilePointer(H(h), distLow, reinterpret_cast<PLONG>(distHigh), method);
}

// On a file, success with a count of 0 marks the end. The local count exists because Win32 needs
// somewhere to put it when there is no OVERLAPPED, while callers here may pass null.
bool ReadFile(THandle h, void* buffer, uint32_t size, uint32_t* read) {
    DWORD n = 0;
    BOOL ok = ::ReadFile(H(h), buffer, size, &n, nullptr);
    if (read) *read = n;
    return ok != 0;
}

// Takes the position from offset, so no SetFilePointer call is needed first. With an OVERLAPPED, a
// read that starts at the end of the file fails with ERROR_HANDLE_EOF instead of succeeding with 0
// bytes.
bool ReadFileAt(THandle h, void* buffer, uint32_t size, int64_t offset, uint32_t* read) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    // The offset is split into two 32-bit halves: 0x100000200 gives Offset 0x200 and OffsetHigh 1.
    // The unsigned cast keeps the shift from copying a sign bit.
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD n = 0;
    BOOL ok = ::ReadFile(H(h), buffer, size, &n, &ov);
    // A handle opened for overlapped use may return before the data is there. Waiting here makes
    // the call blocking for such handles too, and keeps ov and n, which live on this stack frame,
    // valid until the read is over.
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) ok = ::GetOverlappedResult(H(h), &ov, &n, TRUE);
    if (read) *read = n;
    return ok != 0;
}

bool WriteFile(THandle h, const void* buffer, uint32_t size, uint32_t* written) {
    DWORD n = 0;
    BOOL ok = ::WriteFile(H(h), buffer, size, &n, nullptr);
    if (written) *written = n;
    return ok != 0;
}

bool GetVolumePathNameW(const char16_t* path, char16_t* buffer, uint32_t length) {
    return ::GetVolumePathNameW(W(path), W(buffer), length) != 0;
}

// Win32 expects mountPoint to end with a backslash, as in "C:\".
bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, char16_t* buffer,
                                       uint32_t length) {
    return ::GetVolumeNameForVolumeMountPointW(W(mountPoint), W(buffer), length) != 0;
}

uint32_t GetDriveTypeW(const char16_t* root) { return ::GetDriveTypeW(W(root)); }

bool GetVolumeInformationW(const char16_t* root, char16_t* label, uint32_t labelSize,
                           uint32_t* serial, uint32_t* maxComponent, uint32_t* fsFlags,
                           char16_t* fsName, uint32_t fsNameSize) {
    // DWORD and uint32_t are different types of the same 32-bit width on Windows, so the pointers
    // can be recast and the results land directly in the caller's variables.
    return ::GetVolumeInformationW(W(root), W(label), labelSize, reinterpret_cast<LPDWORD>(serial),
                                   reinterpret_cast<LPDWORD>(maxComponent),
                                   reinterpret_cast<LPDWORD>(fsFlags), W(fsName), fsNameSize) != 0;
}

bool GetDiskFreeSpaceW(const char16_t* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                       uint32_t* freeClusters, uint32_t* totalClusters) {
    // Free bytes are the product of the first three results and can exceed 32 bits: 8 sectors of
    // 512 bytes and 2,000,000 free clusters make 8,192,000,000. Multiply in 64 bits.
    return ::GetDiskFreeSpaceW(W(root), reinterpret_cast<LPDWORD>(sectorsPerCluster),
                               reinterpret_cast<LPDWORD>(bytesPerSector),
                               reinterpret_cast<LPDWORD>(freeClusters),
                               reinterpret_cast<LPDWORD>(totalClusters)) != 0;
}

// Returns the previous mode, which lets a caller put it back; the setting applies to the whole
// process.
uint32_t SetErrorMode(uint32_t mode) { return ::SetErrorMode(mode); }

// The caller's buffer must hold 260 characters. It is an empty string after a failure and
// null-terminated after a success.
bool GetShellDisplayName(const char16_t* path, char16_t* buffer260) {
    SHFILEINFOW info{};
    // With the icon-index flag the result is the system image list's handle, so it serves here as
    // a success flag only.
    DWORD_PTR r = ::SHGetFileInfoW(W(path), 0, &info, sizeof info,
                                   SHGFI_SYSICONINDEX | SHGFI_DISPLAYNAME | SHGFI_SMALLICON);
    buffer260[0] = 0;
    if (!r) return false;
    // Stops once the terminator has been copied; the assignment after the loop covers a name that
    // fills the whole array.
    for (int i = 0; i < 260; ++i) {
        buffer260[i] = static_cast<char16_t>(info.szDisplayName[i]);
        if (!info.szDisplayName[i]) break;
    }
    buffer260[259] = 0;
    return true;
}

// The process pseudo-handle needs no closing, but the token does, through CloseHandle. A failure
// stores INVALID_HANDLE in token.
bool OpenProcessToken(uint32_t access, THandle* token) {
    HANDLE h = nullptr;
    BOOL ok = ::OpenProcessToken(::GetCurrentProcess(), access, &h);
    if (token) *token = ok ? T(h) : INVALID_HANDLE;
    return ok != 0;
}

// A null system name means a lookup on this machine. The LUID holds until the next restart, so it
// is looked up rather than stored.
bool LookupPrivilegeValueW(const char16_t* name, TLuid* luid) {
    LUID l{};
    BOOL ok = ::LookupPrivilegeValueW(nullptr, W(name), &l);
    if (luid) *luid = TLuid{l.LowPart, l.HighPart};
    return ok != 0;
}

// Win32 also reports success when a privilege was not granted; GetLastError then gives
// ERROR_NOT_ALL_ASSIGNED, so callers have to test both. newState is read even when disableAll is
// set and must not be null.
bool AdjustTokenPrivileges(THandle token, bool disableAll, const TTokenPrivileges* newState,
                           uint32_t previousSize, TTokenPrivileges* previous,
                           uint32_t* returnLength) {
    static_assert(sizeof(TOKEN_PRIVILEGES) == sizeof(TTokenPrivileges), "one-entry block");
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = newState->PrivilegeCount;
    tp.Privileges[0].Luid.LowPart = newState->Luid.LowPart;
    tp.Privileges[0].Luid.HighPart = newState->Luid.HighPart;
    tp.Privileges[0].Attributes = newState->Attributes;
    DWORD len = 0;
    // The length pointer goes along only with a previous block, so returnLength receives 0 when
    // previous is null.
    BOOL ok = ::AdjustTokenPrivileges(H(token), disableAll, &tp, previousSize,
                                      reinterpret_cast<PTOKEN_PRIVILEGES>(previous),
                                      previous ? &len : nullptr);
    if (returnLength) *returnLength = len;
    return ok != 0;
}

// The result counts characters, 0 meaning failure. target can receive several null-terminated
// strings in a row with an extra null at the end, so it is not always one plain string.
uint32_t QueryDosDeviceW(const char16_t* device, char16_t* target, uint32_t maxChars) {
    return ::QueryDosDeviceW(W(device), W(target), maxChars);
}

bool DeviceIoControl(THandle h, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned) {
    // Callers build the query and read the answer through the library's own records, so the
    // control code, the query's size and the place of BusType must agree with the Windows headers.
    static_assert(IOCTL_STORAGE_QUERY_PROPERTY == IOCTL_STORAGE_QUERY_PROPERTY_ &&
                      sizeof(STORAGE_PROPERTY_QUERY) == sizeof(TStoragePropertyQuery) &&
                      offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) ==
                          offsetof(TStorageDeviceDescriptor, BusType),
                  "storage query records");
    DWORD n = 0;
    BOOL ok = ::DeviceIoControl(H(h), code, const_cast<void*>(in), inSize, out, outSize, &n,
                                nullptr);
    if (returned) *returned = n;
    return ok != 0;
}

// An event without a name, private to those who hold the handle. Failure gives 0 here, unlike
// CreateFileW with its INVALID_HANDLE_VALUE.
THandle CreateEventW(bool manualReset, bool initialState) {
    return T(::CreateEventW(nullptr, manualReset, initialState, nullptr));
}

bool SetEvent(THandle event) { return ::SetEvent(H(event)) != 0; }
bool ResetEvent(THandle event) { return ::ResetEvent(H(event)) != 0; }
// WAIT_OBJECT_0 means signalled and WAIT_TIMEOUT that the time ran out. A successful wait on an
// auto-reset event also resets it.
uint32_t WaitForSingleObject(THandle h, uint32_t milliseconds) {
    return ::WaitForSingleObject(H(h), milliseconds);
}

// Does not return: once the box is answered the process is terminated with exit code 0, without
// running static destructors, so anything that must be saved has to be saved before.
void ShowErrorAndTerminate(const char16_t* text) {
    // The caption AfxMessageBox gives a program without a title string: its file name.
    wchar_t caption[MAX_PATH] = {};
    DWORD n = ::GetModuleFileNameW(nullptr, caption, MAX_PATH);
    // name moves behind each backslash in turn and stops after the last: "C:\Tools\App.exe" leaves
    // it at "App.exe", and the cut below makes that "App".
    const wchar_t* name = caption;
    for (DWORD i = 0; i < n; ++i)
        if (caption[i] == L'\\') name = caption + i + 1;
    // The comparison with name keeps a dot in a folder from being cut: in "C:\v1.2\App" the last
    // dot lies before name. A file name that begins with its only dot also stays whole.
    if (wchar_t* dot = std::wcsrchr(caption, L'.'); dot && dot > name) *dot = 0;
    ::MessageBoxW(nullptr, W(text), name, MB_OK | MB_ICONEXCLAMATION);
    ::TerminateProcess(::GetCurrentProcess(), 0);
    ::ExitProcess(0);
}

bool IsWindow(THwnd wnd) { return ::IsWindow(reinterpret_cast<HWND>(wnd)) != 0; }

// True means the message was queued, not that it has been handled; use SendMessageW when the
// outcome is needed.
bool PostMessageW(THwnd wnd, uint32_t msg, TWParam wParam, TLParam lParam) {
    return ::PostMessageW(reinterpret_cast<HWND>(wnd), msg, wParam, lParam) != 0;
}

// Blocks until the window's procedure has answered, so a window whose thread is busy holds the
// caller up as well.
TLParam SendMessageW(THwnd wnd, uint32_t msg, TWParam wParam, TLParam lParam) {
    return ::SendMessageW(reinterpret_cast<HWND>(wnd), msg, wParam, lParam);
}

}  // namespace plat

namespace plat {

// The packed time stores seconds in steps of two, and no time zone is applied: local values in
// give a local file time out.
bool DosDateTimeToFileTime(uint16_t fatDate, uint16_t fatTime, TFileTime* fileTime) {
    return ::DosDateTimeToFileTime(fatDate, fatTime, reinterpret_cast<FILETIME*>(fileTime)) != 0;
}

bool SystemTimeToFileTime(const TSystemTime* systemTime, TFileTime* fileTime) {
    return ::SystemTimeToFileTime(reinterpret_cast<const SYSTEMTIME*>(systemTime),
                                  reinterpret_cast<FILETIME*>(fileTime)) != 0;
}

bool FileTimeToSystemTime(const TFileTime* fileTime, TSystemTime* systemTime) {
    return ::FileTimeToSystemTime(reinterpret_cast<const FILETIME*>(fileTime),
                                  reinterpret_cast<SYSTEMTIME*>(systemTime)) != 0;
}

// The shift uses the zone's present daylight-saving setting for any time passed in, not the one in
// force at that time.
bool LocalFileTimeToFileTime(const TFileTime* localTime, TFileTime* utcTime) {
    return ::LocalFileTimeToFileTime(reinterpret_cast<const FILETIME*>(localTime),
                                     reinterpret_cast<FILETIME*>(utcTime)) != 0;
}

bool FileTimeToLocalFileTime(const TFileTime* utcTime, TFileTime* localTime) {
    return ::FileTimeToLocalFileTime(reinterpret_cast<const FILETIME*>(utcTime),
                                     reinterpret_cast<FILETIME*>(localTime)) != 0;
}

// Gives 1, 2 or 3 for less, equal or greater and 0 for failure; subtract 2 from a nonzero result
// for the usual sign. A length of -1 means the text is null-terminated.
int CompareStringW(uint32_t locale, uint32_t flags, const char16_t* a, int lengthA,
                   const char16_t* b, int lengthB) {
    return ::CompareStringW(locale, flags, W(a), lengthA, W(b), lengthB);
}

// With dstLength 0 nothing is written and the size needed is returned. A srcLength of -1 includes
// the terminator in that count; an explicit length neither counts nor writes one.
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLength,
                        char16_t* dst, int dstLength) {
    return ::MultiByteToWideChar(codePage, flags, src, srcLength, W(dst), dstLength);
}

// The two nulls leave the replacement for unmappable characters to the system, and UTF-8
// conversion requires them to be null.
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* src, int srcLength,
                        char* dst, int dstLength) {
    return ::WideCharToMultiByte(codePage, flags, W(src), srcLength, dst, dstLength, nullptr,
                                 nullptr);
}

// Mind the sense: true means that part of the range cannot be read.
bool IsBadReadPtr(const void* p, uintptr_t size) { return ::IsBadReadPtr(p, size) != 0; }

}  // namespace plat
