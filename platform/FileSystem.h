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

}  // namespace plat
