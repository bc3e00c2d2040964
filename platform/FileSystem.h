// File and folder services of the engine's restore and of the program, Win32-shaped.
// On the POSIX side "x:\..." paths lie below drive x:'s root folder (PosixDrives.h);
// attributes and creation times that Linux cannot keep are held by the stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "platform/WinApi.h"

namespace plat {

constexpr uint32_t INVALID_FILE_ATTRIBUTES_ = 0xFFFFFFFFu;
constexpr uint32_t FILE_ATTRIBUTE_READONLY_ = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN_ = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM_ = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY_ = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE_ = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL_ = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT_ = 0x400;

// CreateFileW dispositions and access rights besides those of WinApi.h.
constexpr uint32_t CREATE_NEW_ = 1;
constexpr uint32_t OPEN_ALWAYS_ = 4;
constexpr uint32_t FILE_WRITE_ATTRIBUTES_ = 0x0100;
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS_ = 0x02000000;

uint32_t GetFileAttributesW(const char16_t* path);
bool SetFileAttributesW(const char16_t* path, uint32_t attributes);
bool CreateDirectoryW(const char16_t* path);
bool RemoveDirectoryW(const char16_t* path);
bool DeleteFileW(const char16_t* path);
bool PathFileExistsW(const char16_t* path);
// Null times are left as they are.
bool SetFileTime(THandle h, const TFileTime* creation, const TFileTime* lastAccess,
                 const TFileTime* lastWrite);
bool GetFileTime(THandle h, TFileTime* creation, TFileTime* lastAccess, TFileTime* lastWrite);
// Cuts or extends the file at its file pointer.
bool SetEndOfFile(THandle h);
bool GetFileSizeEx(THandle h, int64_t* size);

// ---- folder listing, copies, temporary folder

constexpr uint32_t ERROR_FILE_EXISTS_ = 80;
constexpr uint32_t ERROR_NO_MORE_FILES_ = 18;

// WIN32_FIND_DATAW, field for field (592 bytes).
struct TWin32FindData {
    uint32_t dwFileAttributes;
    TFileTime ftCreationTime;
    TFileTime ftLastAccessTime;
    TFileTime ftLastWriteTime;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    uint32_t dwReserved0;
    uint32_t dwReserved1;
    char16_t cFileName[260];
    char16_t cAlternateFileName[14];
};
static_assert(sizeof(TWin32FindData) == 592, "WIN32_FIND_DATAW layout");

// Lists the folder of a pattern "folder\*" (the POSIX side takes only this form): the first
// entry into data, or INVALID_HANDLE when the folder cannot be listed. Entries come as
// Windows gives them: "." and ".." below a drive's root, attributes, the three times, the
// size in halves; a symbolic link to a folder is FILE_ATTRIBUTE_DIRECTORY |
// FILE_ATTRIBUTE_REPARSE_POINT, one to a file FILE_ATTRIBUTE_REPARSE_POINT of size 0.
THandle FindFirstFileW(const char16_t* pattern, TWin32FindData* data);
// The next entry; false (ERROR_NO_MORE_FILES_) at the end.
bool FindNextFileW(THandle find, TWin32FindData* data);
bool FindClose(THandle find);
// Copies a file with its last-write time and attributes; with failIfExists an existing
// target fails with ERROR_FILE_EXISTS_.
bool CopyFileW(const char16_t* source, const char16_t* target, bool failIfExists);
// The temporary folder with its trailing backslash: its length when it fits size (with the
// terminator), else the size it needs; 0 on failure.
uint32_t GetTempPathW(uint32_t size, char16_t* buffer);
// The long form of an existing path, with the same answers as GetTempPathW; 0 when the
// path does not exist.
uint32_t GetLongPathNameW(const char16_t* shortPath, char16_t* longPath, uint32_t size);

}  // namespace plat
