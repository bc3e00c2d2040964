// The Windows services the engine and the program call, in one portable interface.
//
// win32/ forwards each function to the real Win32 call with the same name and
// arguments; posix/ is a small stand-in for Windows on Linux (drives c: to z:
// configured by tests, window handles as in-process message queues). Strings
// are UTF-16 (char16_t); handles are 32-bit as in the 32-bit product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The calling convention of the Windows API, for functions that Windows calls back.
#if defined(_WIN32)
#define PLAT_WINAPI __stdcall
#else
#define PLAT_WINAPI
#endif

namespace plat {

using THandle = uint32_t;  // a kernel handle (volume, file, token)
using THwnd = uintptr_t;   // a window handle; 0 = none
using TWParam = uintptr_t;
using TLParam = intptr_t;

constexpr THandle INVALID_HANDLE = 0xFFFFFFFFu;
constexpr uint32_t INVALID_SET_FILE_POINTER_ = 0xFFFFFFFFu;

// Access, sharing and disposition values of CreateFileW.
constexpr uint32_t GENERIC_READ_ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE_ = 0x40000000u;
constexpr uint32_t FILE_SHARE_READ_ = 1;
constexpr uint32_t FILE_SHARE_WRITE_ = 2;
constexpr uint32_t CREATE_ALWAYS_ = 2;
constexpr uint32_t OPEN_EXISTING_ = 3;
constexpr uint32_t FILE_BEGIN_ = 0;

// Error codes the engine looks at.
constexpr uint32_t ERROR_SUCCESS_ = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND_ = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND_ = 3;
constexpr uint32_t ERROR_ACCESS_DENIED_ = 5;
constexpr uint32_t ERROR_INVALID_HANDLE_ = 6;
constexpr uint32_t ERROR_HANDLE_EOF_ = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED_ = 50;
constexpr uint32_t ERROR_INVALID_PARAMETER_ = 87;
constexpr uint32_t ERROR_DISK_FULL_ = 112;
constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED_ = 120;

// GetDriveTypeW results.
constexpr uint32_t DRIVE_UNKNOWN_ = 0;
constexpr uint32_t DRIVE_NO_ROOT_DIR_ = 1;
constexpr uint32_t DRIVE_REMOVABLE_ = 2;
constexpr uint32_t DRIVE_FIXED_ = 3;
constexpr uint32_t DRIVE_REMOTE_ = 4;
constexpr uint32_t DRIVE_CDROM_ = 5;
constexpr uint32_t DRIVE_RAMDISK_ = 6;

constexpr uint32_t SEM_FAILCRITICALERRORS_ = 1;

// Token access rights and privilege attributes.
constexpr uint32_t TOKEN_ADJUST_PRIVILEGES_ = 0x0020;
constexpr uint32_t TOKEN_QUERY_ = 0x0008;
constexpr uint32_t SE_PRIVILEGE_ENABLED_ = 0x0002;

// Devices: the storage-property query of a drive's device ("\\.\X:" opened for READ_CONTROL_).
constexpr uint32_t READ_CONTROL_ = 0x00020000;
constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY_ = 0x002D1400;
constexpr uint32_t StorageDeviceProperty_ = 0;
constexpr uint32_t PropertyStandardQuery_ = 0;
constexpr uint32_t BusType1394_ = 4;
constexpr uint32_t BusTypeUsb_ = 7;
struct TStoragePropertyQuery {
    uint32_t PropertyId = StorageDeviceProperty_;
    uint32_t QueryType = PropertyStandardQuery_;
    uint8_t AdditionalParameters[4] = {};
};
static_assert(sizeof(TStoragePropertyQuery) == 12, "STORAGE_PROPERTY_QUERY");
struct TStorageDeviceDescriptor {
    uint32_t Version;
    uint32_t Size;
    uint8_t DeviceType;
    uint8_t DeviceTypeModifier;
    uint8_t RemovableMedia;
    uint8_t CommandQueueing;
    uint32_t VendorIdOffset;
    uint32_t ProductIdOffset;
    uint32_t ProductRevisionOffset;
    uint32_t SerialNumberOffset;
    uint32_t BusType;  // STORAGE_BUS_TYPE
    uint32_t RawPropertiesLength;
    uint8_t RawDeviceProperties[4];
};
static_assert(sizeof(TStorageDeviceDescriptor) == 40 &&
                  offsetof(TStorageDeviceDescriptor, BusType) == 28,
              "STORAGE_DEVICE_DESCRIPTOR");

// Waits.
constexpr uint32_t INFINITE_ = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0_ = 0;
constexpr uint32_t WAIT_TIMEOUT_ = 258;
constexpr uint32_t WAIT_FAILED_ = 0xFFFFFFFFu;

// FILETIME: 100-ns intervals since 1601-01-01, as two 32-bit words.
struct TFileTime {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

struct TSystemTime {
    uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// CompareStringW.
constexpr uint32_t LOCALE_USER_DEFAULT_ = 0x0400;
constexpr uint32_t NORM_IGNORECASE_ = 0x0001;
constexpr int CSTR_LESS_THAN_ = 1;
constexpr int CSTR_EQUAL_ = 2;
constexpr int CSTR_GREATER_THAN_ = 3;

// Code pages of MultiByteToWideChar.
constexpr uint32_t CP_ACP_ = 0;
constexpr uint32_t CP_OEMCP_ = 1;
// WideCharToMultiByte: a character the code page lacks becomes "?", never a look-alike.
constexpr uint32_t WC_NO_BEST_FIT_CHARS_ = 0x400;

struct TLuid {
    uint32_t LowPart = 0;
    int32_t HighPart = 0;
};

// TOKEN_PRIVILEGES with one entry (16 bytes, as on Windows).
struct TTokenPrivileges {
    uint32_t PrivilegeCount = 0;
    TLuid Luid;
    uint32_t Attributes = 0;
};
static_assert(sizeof(TTokenPrivileges) == 16, "TOKEN_PRIVILEGES with one entry");

// ---- errors
uint32_t GetLastError();
void SetLastError(uint32_t code);

// ---- files and volumes
THandle CreateFileW(const char16_t* name, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags);
bool CloseHandle(THandle h);
// Moves the file pointer; distHigh may be null. Answers the new low 32 bits or
// INVALID_SET_FILE_POINTER_ (then GetLastError tells whether it failed).
uint32_t SetFilePointer(THandle h, int32_t distLow, int32_t* distHigh, uint32_t method);
// Reads at the file pointer; *read gets the bytes read.
bool ReadFile(THandle h, void* buffer, uint32_t size, uint32_t* read);
// Reads at a 64-bit byte offset given in an OVERLAPPED record, waiting for the result.
bool ReadFileAt(THandle h, void* buffer, uint32_t size, int64_t offset, uint32_t* read);
bool WriteFile(THandle h, const void* buffer, uint32_t size, uint32_t* written);

bool GetVolumePathNameW(const char16_t* path, char16_t* buffer, uint32_t length);
bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, char16_t* buffer,
                                       uint32_t length);
uint32_t GetDriveTypeW(const char16_t* root);
bool GetVolumeInformationW(const char16_t* root, char16_t* label, uint32_t labelSize,
                           uint32_t* serial, uint32_t* maxComponent, uint32_t* fsFlags,
                           char16_t* fsName, uint32_t fsNameSize);
bool GetDiskFreeSpaceW(const char16_t* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                       uint32_t* freeClusters, uint32_t* totalClusters);
uint32_t SetErrorMode(uint32_t mode);
// SHGetFileInfoW(root, 0, ..., SHGFI_SYSICONINDEX | SHGFI_DISPLAYNAME | SHGFI_SMALLICON):
// the shell's display name of a path into a 260-unit buffer; false when the call fails.
bool GetShellDisplayName(const char16_t* path, char16_t* buffer260);

// ---- devices
// The MS-DOS device name's target ("c:" -> "\Device\HarddiskVolume1") as a list of strings ending
// in an empty one; answers the characters stored, 0 on failure.
uint32_t QueryDosDeviceW(const char16_t* device, char16_t* target, uint32_t maxChars);
// A control code to a device handle; *returned gets the bytes of output.
bool DeviceIoControl(THandle h, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned);

// ---- times (local time is the platform's time zone)
bool DosDateTimeToFileTime(uint16_t fatDate, uint16_t fatTime, TFileTime* fileTime);
bool SystemTimeToFileTime(const TSystemTime* systemTime, TFileTime* fileTime);
bool FileTimeToSystemTime(const TFileTime* fileTime, TSystemTime* systemTime);
bool LocalFileTimeToFileTime(const TFileTime* localTime, TFileTime* utcTime);
bool FileTimeToLocalFileTime(const TFileTime* utcTime, TFileTime* localTime);

// ---- text
// Compares two strings for a locale; a length of -1 means NUL-terminated. Answers
// CSTR_LESS_THAN_, CSTR_EQUAL_ or CSTR_GREATER_THAN_, or 0 on failure.
int CompareStringW(uint32_t locale, uint32_t flags, const char16_t* a, int lengthA,
                   const char16_t* b, int lengthB);
// Converts text of a code page (CP_ACP_: the system's ANSI code page) to UTF-16; answers
// the units written (or needed, when dstLength is 0), 0 on failure.
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLength,
                        char16_t* dst, int dstLength);
// Converts UTF-16 text to a code page (CP_ACP_: the system's ANSI code page), a character
// that the code page lacks as "?"; answers the bytes written (or needed, when dstLength is
// 0), 0 on failure.
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* src, int srcLength,
                        char* dst, int dstLength);

// ---- memory: whether a block can be read (the POSIX side can only test for null)
bool IsBadReadPtr(const void* p, uintptr_t size);

// ---- token privileges (of the current process)
bool OpenProcessToken(uint32_t access, THandle* token);
bool LookupPrivilegeValueW(const char16_t* name, TLuid* luid);
bool AdjustTokenPrivileges(THandle token, bool disableAll, const TTokenPrivileges* newState,
                           uint32_t previousSize, TTokenPrivileges* previous,
                           uint32_t* returnLength);

// ---- process
// A message box with text and an OK button (no owner, the program's name as caption); once it
// is closed, the whole process ends at once with exit code 0 (TerminateProcess). The POSIX
// side writes the text to standard error instead of showing it.
[[noreturn]] void ShowErrorAndTerminate(const char16_t* text);

// ---- events (no security attributes, no name); 0 when none could be made
THandle CreateEventW(bool manualReset, bool initialState);
bool SetEvent(THandle event);
bool ResetEvent(THandle event);
// WAIT_OBJECT_0_ once signalled, WAIT_TIMEOUT_ after milliseconds (INFINITE_: never), else
// WAIT_FAILED_.
uint32_t WaitForSingleObject(THandle h, uint32_t milliseconds);

// ---- window notifications
bool IsWindow(THwnd wnd);
bool PostMessageW(THwnd wnd, uint32_t msg, TWParam wParam, TLParam lParam);
TLParam SendMessageW(THwnd wnd, uint32_t msg, TWParam wParam, TLParam lParam);

}  // namespace plat
