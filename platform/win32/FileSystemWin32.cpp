// FileSystem.h over the real Win32 API.
#include <windows.h>
#include <shlwapi.h>

#include "platform/FileSystem.h"

namespace plat {

namespace {
inline const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline HANDLE H(THandle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
}  // namespace

uint32_t GetFileAttributesW(const char16_t* path) { return ::GetFileAttributesW(W(path)); }

bool SetFileAttributesW(const char16_t* path, uint32_t attributes) {
    return ::SetFileAttributesW(W(path), attributes) != 0;
}

bool CreateDirectoryW(const char16_t* path) { return ::CreateDirectoryW(W(path), nullptr) != 0; }
bool RemoveDirectoryW(const char16_t* path) { return ::RemoveDirectoryW(W(path)) != 0; }
bool DeleteFileW(const char16_t* path) { return ::DeleteFileW(W(path)) != 0; }
bool PathFileExistsW(const char16_t* path) { return ::PathFileExistsW(W(path)) != 0; }

bool SetFileTime(THandle h, const TFileTime* creation, const TFileTime* lastAccess,
                 const TFileTime* lastWrite) {
    return ::SetFileTime(H(h), reinterpret_cast<const FILETIME*>(creation),
                         reinterpret_cast<const FILETIME*>(lastAccess),
                         reinterpret_cast<const FILETIME*>(lastWrite)) != 0;
}

bool GetFileTime(THandle h, TFileTime* creation, TFileTime* lastAccess, TFileTime* lastWrite) {
    return ::GetFileTime(H(h), reinterpret_cast<FILETIME*>(creation),
                         reinterpret_cast<FILETIME*>(lastAccess),
                         reinterpret_cast<FILETIME*>(lastWrite)) != 0;
}

bool SetEndOfFile(THandle h) { return ::SetEndOfFile(H(h)) != 0; }

bool GetFileSizeEx(THandle h, int64_t* size) {
    LARGE_INTEGER li{};
    BOOL ok = ::GetFileSizeEx(H(h), &li);
    if (size) *size = li.QuadPart;
    return ok != 0;
}

}  // namespace plat
