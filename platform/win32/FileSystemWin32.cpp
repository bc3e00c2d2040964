// FileSystem.h over the real Win32 API.
#include <windows.h>
#include <shlwapi.h>

#include "platform/FileSystem.h"

// Thin adapters that give the plat file calls their Win32 behaviour: arguments are cast to the
// Windows types, the call is forwarded, and a BOOL result becomes bool. Failure details stay in
// GetLastError. Find data is filled in place through a pointer cast, so this check stops the build
// if the two records differ in size; it does not compare field order.
static_assert(sizeof(WIN32_FIND_DATAW) == sizeof(plat::TWin32FindData), "find data layout");

namespace plat {

namespace {
// The casts rely on wchar_t being 16 bits wide on Windows, as char16_t is.
inline const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* W(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }
inline HANDLE H(THandle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
inline THandle T(HANDLE h) { return static_cast<THandle>(reinterpret_cast<uintptr_t>(h)); }
inline WIN32_FIND_DATAW* F(TWin32FindData* d) { return reinterpret_cast<WIN32_FIND_DATAW*>(d); }
}  // namespace

// The leading :: is needed: inside plat the bare name finds this wrapper. Failure comes back as
// INVALID_FILE_ATTRIBUTES, not 0.
uint32_t GetFileAttributesW(const char16_t* path) { return ::GetFileAttributesW(W(path)); }

bool SetFileAttributesW(const char16_t* path, uint32_t attributes) {
    return ::SetFileAttributesW(W(path), attributes) != 0;
}

// Creates one level only; a missing parent or an existing folder gives false.
bool CreateDirectoryW(const char16_t* path) { return ::CreateDirectoryW(W(path), nullptr) != 0; }
bool RemoveDirectoryW(const char16_t* path) { return ::RemoveDirectoryW(W(path)) != 0; }
bool DeleteFileW(const char16_t* path) { return ::DeleteFileW(W(path)) != 0; }
bool PathFileExistsW(const char16_t* path) { return ::PathFileExistsW(W(path)) != 0; }

// A null time pointer stays null through the cast, and Windows then leaves that time unchanged.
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

// Cuts or extends the file at its current file pointer, so seek first.
bool SetEndOfFile(THandle h) { return ::SetEndOfFile(H(h)) != 0; }

bool GetFileSizeEx(THandle h, int64_t* size) {
    LARGE_INTEGER li{};
    BOOL ok = ::GetFileSizeEx(H(h), &li);
    // li starts at zero, so a failed query stores 0; only the result tells that from an empty
    // file.
    if (size) *size = li.QuadPart;
    return ok != 0;
}

// Failure is the converted INVALID_HANDLE_VALUE, so testing for 0 misses it.
THandle FindFirstFileW(const char16_t* pattern, TWin32FindData* data) {
    return T(::FindFirstFileW(W(pattern), F(data)));
}

// False means either no more entries or an error; GetLastError tells them apart.
bool FindNextFileW(THandle find, TWin32FindData* data) {
    return ::FindNextFileW(H(find), F(data)) != 0;
}

bool FindClose(THandle find) { return ::FindClose(H(find)) != 0; }

bool CopyFileW(const char16_t* source, const char16_t* target, bool failIfExists) {
    return ::CopyFileW(W(source), W(target), failIfExists ? TRUE : FALSE) != 0;
}

// Sizes count characters. A result larger than size is the length needed, terminator included; 0
// is failure.
uint32_t GetTempPathW(uint32_t size, char16_t* buffer) { return ::GetTempPathW(size, W(buffer)); }

uint32_t GetLongPathNameW(const char16_t* shortPath, char16_t* longPath, uint32_t size) {
    return ::GetLongPathNameW(W(shortPath), W(longPath), size);
}

}  // namespace plat
