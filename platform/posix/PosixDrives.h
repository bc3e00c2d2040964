// Set-up of the POSIX stand-in for Windows: drives, privileges and windows.
//
// A drive c: to z: is a folder (its root, what "x:\..." paths resolve to) and
// optionally a raw image file (its volume, what "\\.\X:" and the volume GUID
// path read). Nothing is configured at start except what the environment
// variable DELVORA_DRIVES names:
//
//   DELVORA_DRIVES="x=/path/to/root|/path/to/image|fixed;y=/other/root"
//
// one entry per drive, fields separated by '|': the root folder, the image
// (optional) and the drive type (fixed, removable, remote, cdrom, ramdisk;
// default fixed). Tests call SetDrive instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/WinApi.h"

namespace plat::posix {

struct DriveSpec {
    std::string root;   // folder that is the drive's root; must exist for the drive to exist
    std::string image;  // raw volume image; empty: the drive has no readable volume
    uint32_t driveType = DRIVE_FIXED_;
    uint32_t busType = 11;                // STORAGE_BUS_TYPE (11 = SATA, 7 = USB)
    std::u16string dosDevice;             // QueryDosDeviceW's target; empty: \Device\HarddiskVolumeN
    bool dosDeviceFails = false;          // QueryDosDeviceW fails (as for Wine's image drives)
    bool deviceOpens = true;              // "\\.\X:" opens for READ_CONTROL (no volume needed)
    bool storageQueryFails = false;       // the storage-property query fails with error 50
    uint32_t sectorSize = 512;            // reads of the volume must be aligned to it
    std::u16string label;                 // volume label
    std::u16string fileSystemName;        // empty: read from the image's boot sector
    uint32_t serial = 0;
    std::u16string displayName;           // empty: "<label> (X:)" as the shell shows it
    uint32_t sectorsPerCluster = 8, bytesPerSector = 512, freeClusters = 0, totalClusters = 0;
};

void SetDrive(char16_t letter, const DriveSpec& spec);
void RemoveDrive(char16_t letter);
void ClearDrives();
// Re-reads DELVORA_DRIVES (it is read once on first use otherwise).
void LoadDrivesFromEnvironment();

// The host path of a drive path "x:\a\b" (below drive x:'s root); empty when unmapped.
std::string HostPath(const std::u16string& path);

// Whether AdjustTokenPrivileges succeeds (default true, as for an administrator).
void SetPrivilegesAvailable(bool available);

// What GetTempPathW answers, e.g. u"c:\\temp\\"; empty (the default): GetTempPathW fails.
void SetTempPath(const std::u16string& path);

// Time zone: UTC = local time + bias minutes (as Windows' Bias; China is -480). Default 0.
void SetTimeZoneBias(int32_t minutes);
// The ANSI code page of CP_ACP_ (default 936, simplified Chinese GBK).
void SetAnsiCodePage(uint32_t codePage);

// Window handles are in-process message queues.
struct Message {
    uint32_t msg = 0;
    TWParam wParam = 0;
    TLParam lParam = 0;
};
THwnd CreateWindowQueue();
void DestroyWindowQueue(THwnd wnd);
// Takes the oldest message; false when none arrives within the timeout.
bool GetQueuedMessage(THwnd wnd, Message* out, std::chrono::milliseconds timeout);
// Handler run by SendMessageW on the sender's thread; without one the message is queued.
void SetSendHandler(THwnd wnd, std::function<TLParam(const Message&)> handler);

// ---- Fault injection, as SQLite's test VFS does it: failure paths are tested against real
// images without damaging copies of them. Faults stay until ResetFaults or RestoreDrivesAndFaults.

// A read of a drive's volume (through "\\.\X:" or its volume GUID path) that touches
// [offset, offset + length) of the volume: Fail answers false with ERROR_CRC and nothing read;
// Short answers true with only the bytes before the range read. Several ranges may be set.
enum class ReadFault { Fail, Short };
void AddBadRange(char16_t letter, int64_t offset, int64_t length, ReadFault fault = ReadFault::Fail);

// Writes to a file fail with ERROR_DISK_FULL once `bytes` more bytes have been written: the
// write that crosses the limit writes what still fits and reports that count. The bytes that
// CopyFileW writes count as well (a copy that does not fit fails and leaves no target), and so
// does the growth of a file by SetEndOfFile (growth that does not fit fails, the size stays);
// nothing gives bytes back. With a drive path
// ("x:\a\b.txt", resolved now) the limit holds for that file only, counted over every handle;
// with an empty path it is one budget shared by all files. A negative count removes the limit.
void SetWriteLimit(std::u16string_view path, int64_t bytes);

// Called before every read of a drive's volume with the drive letter, offset and size, on the
// reading thread and outside the stand-in's lock, so a test may block or slow a scan there.
using VolumeReadHook = std::function<void(char16_t letter, int64_t offset, uint32_t size)>;
void SetVolumeReadHook(VolumeReadHook hook);

// How many volume reads a bad range has refused or cut short since the last ResetFaults.
uint64_t FaultedReads();
// Removes every bad range, write limit and read hook and clears the count.
void ResetFaults();

// A copy of the drive map and of every injected fault (bad ranges, write limits with what is
// left of them, the read hook, the count of faulted reads), taken now. RestoreDrivesAndFaults
// puts the stand-in back as the copy saw it: drives mapped since are removed, drives removed
// or changed since are mapped again. Open handles and files are left as they are.
struct SavedDrivesAndFaults;
std::shared_ptr<const SavedDrivesAndFaults> SaveDrivesAndFaults();
void RestoreDrivesAndFaults(const SavedDrivesAndFaults& saved);

}  // namespace plat::posix
