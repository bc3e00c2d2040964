// POSIX stand-in for the Windows services of WinApi.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/WinApi.h"
#include "platform/posix/PosixDrives.h"

namespace plat {

namespace {

// Emulates Windows file, volume, event, token and folder-listing calls on top of POSIX, with drive
// letters mapped to host folders and disk images. Windows paths become host paths through the
// drive table; opened objects become numbered handles in one process-wide State, which later calls
// look up under its lock. Reads and writes pass through injected bad ranges and write budgets,
// which the posix functions at the end set, save and restore. That lock is not recursive: helpers
// ending in Locked expect it held, and code holding it must not call a function that takes it.
// Error codes are kept per thread.
thread_local uint32_t tLastError = 0;

struct Drive {
    posix::DriveSpec spec;
};

// The kind decides which calls accept a handle: WriteFile takes File only, reads need File or
// Volume, and waits need Event. Device is a drive opened for querying only, so it has a letter but
// no descriptor.
enum class HandleKind { Volume, File, Token, Device, Event };

// A manual- or auto-reset event; waiters hold it by shared pointer, outside the state's lock.
struct EventState {
    std::mutex lock;
    // Signalled when the event is set; waiters recheck signalled under lock, so a spurious wake-up
    // does no harm.
    std::condition_variable changed;
    bool manualReset = true;
    bool signalled = false;
};

// Built by position in several places, so a new field or a changed order must be carried to each
// initializer. Copies share the same fd without owning it; CloseHandle alone closes it.
struct Handle {
    HandleKind kind = HandleKind::File;
    int fd = -1;
    // The file pointer is kept here and not in the descriptor, because reads and writes use pread
    // and pwrite with explicit offsets.
    int64_t position = 0;
    uint32_t sectorSize = 0;  // volumes: reads must be aligned to it
    std::string path;         // files: the host path
    char16_t letter = 0;      // volumes and devices: the drive, lower case
    std::shared_ptr<EventState> event;
};

// Covers the half-open range from offset to offset + length. The letter is stored in lower case
// because it is compared directly with the lower-case letter of a Handle.
struct BadRange {
    char16_t letter = 0;  // lower case
    int64_t offset = 0, length = 0;
    posix::ReadFault fault = posix::ReadFault::Fail;
};

struct State {
    std::mutex lock;
    std::array<std::optional<Drive>, 26> drives;
    // Once true, the environment is no longer consulted by lookups. Functions that change the
    // drive table set it too, so that a later lazy load cannot bring back drives a test removed or
    // replaced.
    bool envLoaded = false;
    bool privilegesAvailable = true;
    // Holds everything CloseHandle can close. Folder listings live in their own map and are ended
    // by FindClose, though both draw numbers from nextHandle.
    std::map<THandle, Handle> handles;
    THandle nextHandle = 0x100;
    uint32_t errorMode = 0;
    // What Linux does not keep: Windows attributes and creation times, by host path.
    std::map<std::string, uint32_t> attributes;
    // Keyed by the host path string that HostPathLocked builds, not by inode, so the same file
    // reached by another spelling has separate entries here and in attributes.
    std::map<std::string, TFileTime> creationTimes;
    // Open folder listings of FindFirstFileW: the entries and the next one to hand out.
    struct Listing {
        std::vector<TWin32FindData> entries;
        std::vector<uint32_t> order;  // of the entries, as NTFS lists them
        // Starts at 1 once FindFirstFileW has handed out the first entry; it indexes order, not
        // entries.
        size_t next = 0;
    };
    std::map<THandle, Listing> listings;
    // Empty until SetTempPath is called, and GetTempPathW fails as long as it is empty.
    std::u16string tempPath;
    // Injected faults.
    std::vector<BadRange> badRanges;
    // Counts reads that touched a bad range, whether they failed or were merely cut short.
    uint64_t faultedReads = 0;
    std::optional<int64_t> writeBudget;             // shared by every file
    std::map<std::string, int64_t> fileWriteBudgets;  // by host path
    std::shared_ptr<posix::VolumeReadHook> readHook;
    std::atomic<bool> readHookSet{false};  // lets reads without a hook skip the lock for it
};

State& S() {
    static State* s = new State;  // outlives every thread
    return *s;
}

// Maps a letter of either case to 0 to 25, so 'C' and 'c' both give 2. Anything else gives -1,
// which callers must check before indexing the drive table.
int DriveIndex(char16_t letter) {
    if (letter >= u'a' && letter <= u'z') return letter - u'a';
    if (letter >= u'A' && letter <= u'Z') return letter - u'A';
    return -1;
}

// An unknown word counts as a fixed drive, so a misspelt type does not stop the entry from
// loading.
uint32_t ParseDriveType(const std::string& s) {
    if (s == "removable") return DRIVE_REMOVABLE_;
    if (s == "remote") return DRIVE_REMOTE_;
    if (s == "cdrom") return DRIVE_CDROM_;
    if (s == "ramdisk") return DRIVE_RAMDISK_;
    return DRIVE_FIXED_;
}

// Reads entries such as "c=/mnt/c|/img/c.img|removable;d=/mnt/d": letter, root folder, image and
// type. Missing fields stay empty, malformed entries are skipped, and a repeated letter takes its
// last entry. Drives already in the table and not named here are left alone.
void LoadEnvLocked(State& s) {
    // Set before the variable is looked up, so an absent variable also counts as loaded and is not
    // asked for again on each drive lookup.
    s.envLoaded = true;
    const char* env = getenv("DELVORA_DRIVES");
    if (!env) return;
    std::string all = env;
    size_t pos = 0;
    // When no further semicolon is found, end is the string's size and pos becomes size + 1, which
    // ends the loop.
    while (pos <= all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(pos, end - pos);
        pos = end + 1;
        if (entry.size() < 3 || entry[1] != '=') continue;
        int idx = DriveIndex(char16_t(entry[0]));
        if (idx < 0) continue;
        posix::DriveSpec spec;
        std::string rest = entry.substr(2);
        std::array<std::string, 3> f;
        // Splits at most three fields; p may equal the size, which yields an empty last field
        // after a trailing bar. Further bars end the third field, and text after them is dropped.
        for (size_t k = 0, p = 0; k < 3 && p <= rest.size(); ++k) {
            size_t e = rest.find('|', p);
            if (e == std::string::npos) e = rest.size();
            f[k] = rest.substr(p, e - p);
            p = e + 1;
        }
        spec.root = f[0];
        spec.image = f[1];
        // An empty type keeps the default of DriveSpec instead of forcing a fixed drive.
        if (!f[2].empty()) spec.driveType = ParseDriveType(f[2]);
        s.drives[idx] = Drive{spec};
    }
}

// The drive of a letter, or null; the caller holds the lock.
Drive* DriveLocked(State& s, char16_t letter) {
    // The first lookup loads the drives lazily. The pointer returned below leads into the shared
    // table, so it must not be used after the lock is released.
    if (!s.envLoaded) LoadEnvLocked(s);
    int idx = DriveIndex(letter);
    if (idx < 0 || !s.drives[idx]) return nullptr;
    return &*s.drives[idx];
}

// An empty root is refused before stat, and stat follows symbolic links, so a link to a folder
// serves as a drive root.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "x:" followed by nothing or a backslash: the letter, else 0.
char16_t RootLetter(std::u16string_view p) {
    // Accepts exactly "c:" or "c:\" and keeps the caller's case. A longer path such as "c:\a"
    // gives 0.
    if (p.size() >= 2 && p[1] == u':' && DriveIndex(p[0]) >= 0 &&
        (p.size() == 2 || (p.size() == 3 && p[2] == u'\\')))
        return p[0];
    return 0;
}

const std::u16string kVolumePrefix = u"\\\\?\\Volume{";

// The letter named by a volume GUID path as GetVolumeNameForVolumeMountPointW makes them.
char16_t VolumeGuidLetter(std::u16string_view p) {
    // Only the prefix and the character after it are looked at, so a name is recognised with or
    // without its closing backslash. The letter is the first digit of the made-up GUID.
    if (p.size() < kVolumePrefix.size() + 1 || p.substr(0, kVolumePrefix.size()) != kVolumePrefix)
        return 0;
    char16_t c = p[kVolumePrefix.size()];
    return DriveIndex(c) >= 0 ? c : 0;
}

// Device path "\\.\X:".
char16_t DevicePathLetter(std::u16string_view p) {
    if (p.size() == 6 && p.substr(0, 4) == u"\\\\.\\" && p[5] == u':' && DriveIndex(p[4]) >= 0)
        return p[4];
    return 0;
}

// A drive path "x:\a\b" as a host path below the drive's root; empty when unmapped.
std::string HostPathLocked(State& s, std::u16string_view p) {
    if (p.size() < 2 || p[1] != u':') return {};
    Drive* d = DriveLocked(s, p[0]);
    if (!d || !IsFolder(d->spec.root)) return {};
    std::u16string rest(p.substr(2));
    std::replace(rest.begin(), rest.end(), u'\\', u'/');
    std::string host = d->spec.root;
    if (!rest.empty() && rest[0] != u'/') host += '/';
    return host + ToUtf8(rest);
}

// A handle number not given out before (file, volume, token, event and folder listing alike).
THandle NextHandleLocked(State& s) {
    // Numbers run 0x100, 0x104, 0x108 and so on and are not reused after closing, so a stale
    // handle is not mistaken for a newer object.
    THandle id = s.nextHandle;
    s.nextHandle += 4;
    return id;
}

THandle AddHandle(State& s, Handle h) {
    THandle id = NextHandleLocked(s);
    s.handles[id] = h;
    return id;
}

// Truncates silently to size - 1 characters and terminates the result; for example, "NTFS" into a
// buffer of 3 gives "NT". A null buffer or zero size is left untouched, so callers may pass
// optional outputs straight through.
void CopyOut(const std::u16string& text, char16_t* buffer, uint32_t size) {
    if (!buffer || size == 0) return;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::copy(text.begin(), text.begin() + n, buffer);
    buffer[n] = 0;
}

// "NTFS", "FAT32", "FAT" or empty, from the image's boot sector, as Windows reports it.
std::u16string FileSystemOfImage(const std::string& image) {
    int fd = open(image.c_str(), O_RDONLY);
    if (fd < 0) return {};
    unsigned char sec[512] = {};
    ssize_t n = pread(fd, sec, sizeof sec, 0);
    close(fd);
    // An image shorter than one sector, or a failed read, counts as having no recognised file
    // system.
    if (n != 512) return {};
    // The NTFS name stands at byte 3 of the boot sector, the FAT32 type at 82 and the older FAT
    // type at 54. The last compares three characters only, so FAT12 and FAT16 both answer "FAT".
    if (memcmp(sec + 3, "NTFS    ", 8) == 0) return u"NTFS";
    if (memcmp(sec + 82, "FAT32   ", 8) == 0) return u"FAT32";
    if (memcmp(sec + 54, "FAT", 3) == 0) return u"FAT";
    return {};
}

// The injected write limits, as a full disk: of `wanted` more bytes for the file at host path,
// how many still fit (the shared budget and the file's own, whichever is smaller).
int64_t WriteRoomLocked(const State& s, const std::string& host, int64_t wanted) {
    // With 4096 bytes wanted, 1000 left in the shared budget and 600 in the file's own, the answer
    // is 600. Without budgets the answer is the wanted amount, and a budget below zero counts as
    // zero.
    int64_t room = wanted;
    if (s.writeBudget) room = std::min(room, std::max<int64_t>(*s.writeBudget, 0));
    auto file = s.fileWriteBudgets.find(host);
    if (file != s.fileWriteBudgets.end()) room = std::min(room, std::max<int64_t>(file->second, 0));
    return room;
}

// Takes `bytes` written to the file at host path off the budgets that hold for it.
void ChargeWriteLocked(State& s, const std::string& host, int64_t bytes) {
    // Both budgets are charged for the same bytes: after writing 600 against 1000 shared and 600
    // for the file, 400 and 0 remain. Callers charge what reached the file, not what was asked
    // for.
    if (s.writeBudget) *s.writeBudget -= bytes;
    auto file = s.fileWriteBudgets.find(host);
    if (file != s.fileWriteBudgets.end()) file->second -= bytes;
}

}  // namespace

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t code) { tLastError = code; }

// A name is tried as a device or volume path first and only then as a drive path. A letter opened
// without read or write access gives a Device handle, a letter opened with either gives a Volume
// on the image, and everything else must name a file on a mapped drive.
THandle CreateFileW(const char16_t* name, uint32_t access, uint32_t /*share*/,
                    uint32_t disposition, uint32_t flags) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string path = name ? name : u"";
    char16_t letter = DevicePathLetter(path);
    if (!letter) letter = VolumeGuidLetter(path);
    if (letter && !(access & (GENERIC_READ_ | GENERIC_WRITE_))) {
        // Opened for querying only (READ_CONTROL): the device, whether or not it has a volume.
        Drive* d = DriveLocked(s, letter);
        if (!d || !IsFolder(d->spec.root) || !d->spec.deviceOpens) {
            tLastError = ERROR_FILE_NOT_FOUND_;
            return INVALID_HANDLE;
        }
        tLastError = 0;
        // Handles keep the letter in lower case whatever the caller wrote, since bad ranges are
        // matched against it by plain comparison.
        char16_t lower = char16_t(u'a' + DriveIndex(letter));
        return AddHandle(s, Handle{HandleKind::Device, -1, 0, 0, {}, lower, {}});
    }
    if (letter) {
        Drive* d = DriveLocked(s, letter);
        if (!d || d->spec.image.empty()) {
            tLastError = ERROR_FILE_NOT_FOUND_;
            return INVALID_HANDLE;
        }
        // The image is opened read-only whatever access was asked for; WriteFile refuses Volume
        // handles, so volumes are never changed through it.
        int fd = open(d->spec.image.c_str(), O_RDONLY);
        if (fd < 0) {
            tLastError = ERROR_ACCESS_DENIED_;
            return INVALID_HANDLE;
        }
        tLastError = 0;
        char16_t lower = char16_t(u'a' + DriveIndex(letter));
        return AddHandle(s, Handle{HandleKind::Volume, fd, 0, d->spec.sectorSize, {}, lower, {}});
    }
    std::string host = HostPathLocked(s, path);
    if (host.empty()) {
        tLastError = ERROR_PATH_NOT_FOUND_;
        return INVALID_HANDLE;
    }
    struct stat st {};
    // Recorded before the open, because the open may create the file; the attribute checks and the
    // final error code both need to know whether it was there already.
    bool exists = stat(host.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        tLastError = ERROR_ACCESS_DENIED_;
        return INVALID_HANDLE;
    }
    int oflags = (access & GENERIC_WRITE_) ? ((access & GENERIC_READ_) ? O_RDWR : O_WRONLY)
                                           : O_RDONLY;
    if ((access & FILE_WRITE_ATTRIBUTES_) && !(access & (GENERIC_READ_ | GENERIC_WRITE_)))
        oflags = O_RDONLY;
    // CREATE_NEW fails on an existing file through O_EXCL, CREATE_ALWAYS empties it and
    // OPEN_ALWAYS keeps it. Other dispositions add no flag, so a missing file fails with ENOENT.
    switch (disposition) {
        case CREATE_NEW_: oflags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS_: oflags |= O_CREAT | O_TRUNC; break;
        case OPEN_ALWAYS_: oflags |= O_CREAT; break;
        default: break;
    }
    // A read-only file opens for reading only, as on Windows; CREATE_ALWAYS over a hidden or
    // system file is refused unless the flags carry those attributes.
    auto ro = s.attributes.find(host);
    // Kept attributes count only while the file exists, as an entry can outlast a file that was
    // removed behind this code's back on the host.
    uint32_t oldAttrs = exists && ro != s.attributes.end() ? ro->second : 0;
    const uint32_t hiddenSystem = FILE_ATTRIBUTE_HIDDEN_ | FILE_ATTRIBUTE_SYSTEM_;
    // The mask leaves the hidden and system bits that flags does not carry. A file that is both
    // hidden and system, overwritten with only the hidden flag, still has the system bit left and
    // is refused. The check must come before the open, since O_TRUNC would already have emptied
    // the file.
    if (exists && (((access & GENERIC_WRITE_) && (oldAttrs & FILE_ATTRIBUTE_READONLY_)) ||
                   (disposition == CREATE_ALWAYS_ && (oldAttrs & hiddenSystem & ~flags)))) {
        tLastError = ERROR_ACCESS_DENIED_;
        return INVALID_HANDLE;
    }
    int fd = open(host.c_str(), oflags | O_CLOEXEC, 0644);
    if (fd < 0) {
        tLastError = errno == ENOENT   ? ERROR_FILE_NOT_FOUND_
                     : errno == EEXIST ? 80  // ERROR_FILE_EXISTS
                                       : ERROR_ACCESS_DENIED_;
        return INVALID_HANDLE;
    }
    if (!exists) {
        // A newly created file must not inherit the attributes or creation time of an earlier file
        // at the same path.
        s.attributes.erase(host);
        s.creationTimes.erase(host);
    } else if (disposition == CREATE_ALWAYS_) {
        s.attributes.erase(host);  // an overwritten file takes the archive attribute
    }
    // A successful open may still set 183: as on Windows, that is how the caller learns that the
    // file was there before.
    tLastError = exists && (disposition == CREATE_ALWAYS_ || disposition == OPEN_ALWAYS_)
                     ? 183  // ERROR_ALREADY_EXISTS
                     : 0;
    Handle hd{HandleKind::File, fd, 0, 0, host, 0, {}};
    return AddHandle(s, hd);
}

bool CloseHandle(THandle h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(h);
    if (it == s.handles.end()) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    // Events, tokens and Device handles have fd -1 and nothing to close. Erasing an event's handle
    // drops only one reference, so a thread already waiting on it keeps a valid EventState.
    if (it->second.fd >= 0) close(it->second.fd);
    s.handles.erase(it);
    return true;
}

// Supports only moves from the beginning and does not check the new position against the file
// size. The low half of the position is returned, and the high half goes back through distHigh.
uint32_t SetFilePointer(THandle h, int32_t distLow, int32_t* distHigh, uint32_t method) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(h);
    if (it == s.handles.end() || it->second.kind == HandleKind::Token || method != FILE_BEGIN_) {
        tLastError = it == s.handles.end() ? ERROR_INVALID_HANDLE_ : ERROR_INVALID_PARAMETER_;
        return INVALID_SET_FILE_POINTER_;
    }
    // With a high half, the low half is taken as unsigned: high 1 and low -1 give 0x1FFFFFFFF.
    // Without one, the distance is a signed 32-bit value, and a negative one is refused below.
    int64_t pos = distHigh ? int64_t((uint64_t(uint32_t(*distHigh)) << 32) | uint32_t(distLow))
                           : int64_t(distLow);
    if (pos < 0) {
        tLastError = 131;  // ERROR_NEGATIVE_SEEK
        return INVALID_SET_FILE_POINTER_;
    }
    it->second.position = pos;
    if (distHigh) *distHigh = int32_t(pos >> 32);
    // The low half of a valid position can equal the failure value, so a zero last error is what
    // tells the caller that the move succeeded.
    tLastError = 0;
    return uint32_t(pos);
}

namespace {

// The earliest bad range of the handle's drive that [offset, offset + size) touches, or null.
const BadRange* BadRangeLocked(const State& s, const Handle& hd, int64_t offset, uint32_t size) {
    if (hd.kind != HandleKind::Volume) return nullptr;
    const BadRange* first = nullptr;
    for (const BadRange& r : s.badRanges) {
        // Both ranges are half-open, so a read that ends exactly where a bad range starts, or
        // starts exactly where it ends, does not touch it.
        if (r.letter != hd.letter || r.offset >= offset + int64_t(size) ||
            r.offset + r.length <= offset)
            continue;
        // The ranges are kept in the order they were added, so the lowest offset has to be
        // searched for; a truncated read must stop at the first bad byte.
        if (!first || r.offset < first->offset) first = &r;
    }
    return first;
}

// Runs the test's volume read hook, if any, without holding the lock: the hook may block.
void RunReadHook(THandle h, std::optional<int64_t> offset, uint32_t size) {
    State& s = S();
    // Pairs with the release store in the functions that set the hook. The flag is only a
    // shortcut; the hook itself is read under the lock and checked again there.
    if (!s.readHookSet.load(std::memory_order_acquire)) return;
    std::shared_ptr<posix::VolumeReadHook> hook;
    char16_t letter = 0;
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.handles.find(h);
        if (!s.readHook || it == s.handles.end() || it->second.kind != HandleKind::Volume) return;
        // Sharing ownership keeps the hook alive through the call even if another thread replaces
        // or clears it meanwhile.
        hook = s.readHook;
        letter = it->second.letter;
        if (!offset) offset = it->second.position;
    }
    (*hook)(letter, *offset, size);
}

// Does the work of ReadFile and ReadFileAt. It checks the kind, then alignment, then injected
// faults, and only then touches the descriptor. It leaves hd.position alone, so moving the pointer
// is the caller's task.
bool ReadLocked(State& s, Handle& hd, void* buffer, uint32_t size, int64_t offset,
                uint32_t* read) {
    // Cleared first so that every failure path reports zero bytes.
    if (read) *read = 0;
    if (hd.kind == HandleKind::Token || hd.kind == HandleKind::Event) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    if (hd.kind == HandleKind::Device) {
        tLastError = ERROR_ACCESS_DENIED_;  // opened without read access
        return false;
    }
    // A volume handle reads whole sectors at sector-aligned offsets only.
    if (hd.kind == HandleKind::Volume && hd.sectorSize &&
        (offset % hd.sectorSize != 0 || size % hd.sectorSize != 0)) {
        tLastError = ERROR_INVALID_PARAMETER_;
        return false;
    }
    // A Fail range fails the whole read, even if its start lies before the range. Otherwise the
    // read is cut at the bad byte and succeeds: 4096 bytes from offset 0 with a range at 1024 give
    // 1024 bytes, and a read starting inside the range gives none.
    if (const BadRange* bad = BadRangeLocked(s, hd, offset, size)) {
        ++s.faultedReads;
        if (bad->fault == posix::ReadFault::Fail) {
            tLastError = 23;  // ERROR_CRC
            return false;
        }
        size = uint32_t(std::max<int64_t>(0, bad->offset - offset));
    }
    uint32_t done = 0;
    while (done < size) {
        // pread may deliver less than asked, so the loop continues behind what has arrived, and an
        // interrupted call is repeated.
        ssize_t n = pread(hd.fd, static_cast<char*>(buffer) + done, size - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            tLastError = 23;  // ERROR_CRC: a device read error
            return false;
        }
        // The end of the file is not an error: the read succeeds with fewer bytes, or with none.
        if (n == 0) break;
        done += uint32_t(n);
    }
    if (read) *read = done;
    tLastError = 0;
    return true;
}

}  // namespace

bool ReadFile(THandle h, void* buffer, uint32_t size, uint32_t* read) {
    // Must run before the lock is taken, because the hook may block and itself call functions that
    // need the lock.
    RunReadHook(h, std::nullopt, size);
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(h);
    if (it == s.handles.end()) {
        if (read) *read = 0;
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    bool ok = ReadLocked(s, it->second, buffer, size, it->second.position, read);
    if (ok && read) it->second.position += *read;
    return ok;
}

// Reads at a given offset without moving the handle's position, so it can be mixed with ReadFile
// on the same handle. A negative offset is refused and does not reach the hook.
bool ReadFileAt(THandle h, void* buffer, uint32_t size, int64_t offset, uint32_t* read) {
    if (offset >= 0) RunReadHook(h, offset, size);
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(h);
    if (it == s.handles.end() || offset < 0) {
        if (read) *read = 0;
        tLastError = it == s.handles.end() ? ERROR_INVALID_HANDLE_ : ERROR_INVALID_PARAMETER_;
        return false;
    }
    return ReadLocked(s, it->second, buffer, size, offset, read);
}

bool WriteFile(THandle h, const void* buffer, uint32_t size, uint32_t* written) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (written) *written = 0;
    auto it = s.handles.find(h);
    // Volumes, devices, tokens and events are all refused here as invalid handles.
    if (it == s.handles.end() || it->second.kind != HandleKind::File) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    // An injected write limit lets through what still fits, then reports a full disk.
    const uint32_t allowed = uint32_t(WriteRoomLocked(s, it->second.path, size));
    uint32_t done = 0;
    bool ok = true;
    while (done < allowed) {
        ssize_t n = pwrite(it->second.fd, static_cast<const char*>(buffer) + done, allowed - done,
                           it->second.position + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            tLastError = errno == ENOSPC ? ERROR_DISK_FULL_ : ERROR_ACCESS_DENIED_;
            ok = false;
            break;
        }
        done += uint32_t(n);
    }
    // Only a limit can end the loop early without an error of its own; a real write error has
    // already set its code and must not be replaced.
    if (ok && done < size) tLastError = ERROR_DISK_FULL_;
    // Runs on failure as well, because bytes written before an error are in the file: the budget,
    // the position and the written count have to agree with it.
    ChargeWriteLocked(s, it->second.path, done);
    it->second.position += done;
    if (written) *written = done;
    if (!ok || done < size) return false;
    tLastError = 0;
    return true;
}

// Needs only a mapped letter and does not check that the root folder exists. The rest of the path
// is ignored, and the letter keeps the caller's case.
bool GetVolumePathNameW(const char16_t* path, char16_t* buffer, uint32_t length) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = path ? path : u"";
    if (p.size() < 2 || p[1] != u':' || !DriveLocked(s, p[0])) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return false;
    }
    // The answer, such as "c:\", takes three characters and a terminator.
    if (length < 4) {
        tLastError = 206;  // ERROR_FILENAME_EXCED_RANGE
        return false;
    }
    CopyOut(std::u16string{p[0], u':', u'\\'}, buffer, length);
    tLastError = 0;
    return true;
}

bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, char16_t* buffer,
                                       uint32_t length) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = mountPoint ? mountPoint : u"";
    // Windows wants the trailing backslash.
    if (p.size() != 3 || p[2] != u'\\' || !RootLetter(p)) {
        tLastError = ERROR_INVALID_PARAMETER_;
        return false;
    }
    Drive* d = DriveLocked(s, p[0]);
    if (!d || !IsFolder(d->spec.root)) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return false;
    }
    char16_t lower = char16_t(u'a' + DriveIndex(p[0]));
    // Puts the drive letter in as the first GUID digit, which VolumeGuidLetter reads back when the
    // name is opened. The name has 49 characters, so the caller needs room for 50.
    std::u16string name = kVolumePrefix + lower + u"0000000-0000-0000-0000-000000000000}\\";
    if (length < name.size() + 1) {
        tLastError = 206;
        return false;
    }
    CopyOut(name, buffer, length);
    tLastError = 0;
    return true;
}

uint32_t GetDriveTypeW(const char16_t* root) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = root ? root : u"";
    char16_t letter = RootLetter(p);
    Drive* d = letter ? DriveLocked(s, letter) : nullptr;
    if (!d || !IsFolder(d->spec.root)) return DRIVE_NO_ROOT_DIR_;
    return d->spec.driveType;
}

// Takes its answers from the drive's spec. Output pointers may be null, and a label or file system
// name too long for its buffer is cut, not reported as an error.
bool GetVolumeInformationW(const char16_t* root, char16_t* label, uint32_t labelSize,
                           uint32_t* serial, uint32_t* maxComponent, uint32_t* fsFlags,
                           char16_t* fsName, uint32_t fsNameSize) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = root ? root : u"";
    char16_t letter = RootLetter(p);
    Drive* d = letter ? DriveLocked(s, letter) : nullptr;
    if (!d || !IsFolder(d->spec.root)) {
        tLastError = ERROR_PATH_NOT_FOUND_;
        return false;
    }
    std::u16string fs = d->spec.fileSystemName;
    // The image is examined only when the spec names no file system; with neither, the name is
    // returned empty.
    if (fs.empty() && !d->spec.image.empty()) fs = FileSystemOfImage(d->spec.image);
    CopyOut(d->spec.label, label, labelSize);
    CopyOut(fs, fsName, fsNameSize);
    if (serial) *serial = d->spec.serial;
    if (maxComponent) *maxComponent = 255;
    if (fsFlags) *fsFlags = 0;
    tLastError = 0;
    return true;
}

// The figures come straight from the spec, not from the host disk, so injected write limits and
// files written do not change them.
bool GetDiskFreeSpaceW(const char16_t* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                       uint32_t* freeClusters, uint32_t* totalClusters) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = root ? root : u"";
    char16_t letter = RootLetter(p);
    Drive* d = letter ? DriveLocked(s, letter) : nullptr;
    if (!d || !IsFolder(d->spec.root)) {
        tLastError = ERROR_PATH_NOT_FOUND_;
        return false;
    }
    if (sectorsPerCluster) *sectorsPerCluster = d->spec.sectorsPerCluster;
    if (bytesPerSector) *bytesPerSector = d->spec.bytesPerSector;
    if (freeClusters) *freeClusters = d->spec.freeClusters;
    if (totalClusters) *totalClusters = d->spec.totalClusters;
    tLastError = 0;
    return true;
}

uint32_t QueryDosDeviceW(const char16_t* device, char16_t* target, uint32_t maxChars) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = device ? device : u"";
    // Takes the bare "c:" form only; "c:\" is rejected here although RootLetter would accept it.
    char16_t letter = p.size() == 2 ? RootLetter(p) : 0;
    Drive* d = letter ? DriveLocked(s, letter) : nullptr;
    if (!d || !IsFolder(d->spec.root) || d->spec.dosDeviceFails) {
        // A mapped drive that cannot answer gives 433, while an unmapped letter or a bad name
        // gives file not found.
        tLastError = d ? 433 : ERROR_FILE_NOT_FOUND_;  // ERROR_NO_SUCH_DEVICE
        return 0;
    }
    std::u16string name = d->spec.dosDevice;
    if (name.empty()) {
        // The letter c: has index 2 and becomes volume 1, and d: becomes volume 2. For a: and b:
        // the result would be below 1, so they are raised to 1.
        int n = DriveIndex(letter) - 1;  // c: is the first volume
        name = u"\\Device\\HarddiskVolume" + FromUtf8(std::to_string(n < 1 ? 1 : n));
    }
    // Two terminators are needed because Windows answers with a list of strings closed by an empty
    // one. "\Device\HarddiskVolume1" has 23 characters and so needs, and returns, 25.
    if (!target || maxChars < name.size() + 2) {
        tLastError = 122;  // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    std::copy(name.begin(), name.end(), target);
    target[name.size()] = 0;
    target[name.size() + 1] = 0;
    tLastError = 0;
    return uint32_t(name.size() + 2);
}

// Answers a single request, the standard storage device property, for handles that carry a drive
// letter: Volume and Device. The drive is looked up anew, so a spec changed after opening takes
// effect.
bool DeviceIoControl(THandle h, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (returned) *returned = 0;
    auto it = s.handles.find(h);
    if (it == s.handles.end() || !it->second.letter) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    Drive* d = DriveLocked(s, it->second.letter);
    TStoragePropertyQuery query;
    if (in && inSize >= sizeof query) std::memcpy(&query, in, sizeof query);
    // The size tests must stay before the tests of query's fields, since query is filled only when
    // the input was large enough.
    if (code != IOCTL_STORAGE_QUERY_PROPERTY_ || !in || inSize < sizeof query ||
        query.PropertyId != StorageDeviceProperty_ || query.QueryType != PropertyStandardQuery_) {
        tLastError = ERROR_INVALID_PARAMETER_;
        return false;
    }
    if (!d || d->spec.storageQueryFails) {
        tLastError = ERROR_NOT_SUPPORTED_;
        return false;
    }
    TStorageDeviceDescriptor desc{};
    desc.Version = sizeof desc;
    desc.Size = sizeof desc;
    desc.RemovableMedia = d->spec.driveType == DRIVE_REMOVABLE_;
    desc.BusType = d->spec.busType;
    if (!out || outSize < sizeof desc) {
        tLastError = 122;  // ERROR_INSUFFICIENT_BUFFER
        return false;
    }
    std::memcpy(out, &desc, sizeof desc);
    if (returned) *returned = sizeof desc;
    tLastError = 0;
    return true;
}

THandle CreateEventW(bool manualReset, bool initialState) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // The state is allocated separately so that waiters can share it and sleep on its own mutex
    // while the state's lock stays free for other calls.
    Handle hd{HandleKind::Event, -1, 0, 0, {}, 0, std::make_shared<EventState>()};
    hd.event->manualReset = manualReset;
    hd.event->signalled = initialState;
    tLastError = 0;
    return AddHandle(s, hd);
}

namespace {
// Takes the state's lock only for the lookup and returns a shared reference, so that setting and
// waiting can go on without it.
std::shared_ptr<EventState> EventOf(THandle h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(h);
    if (it == s.handles.end() || it->second.kind != HandleKind::Event) {
        tLastError = ERROR_INVALID_HANDLE_;
        return nullptr;
    }
    return it->second.event;
}

bool SetSignalled(THandle h, bool signalled) {
    std::shared_ptr<EventState> e = EventOf(h);
    if (!e) return false;
    {
        std::lock_guard<std::mutex> g(e->lock);
        e->signalled = signalled;
    }
    // All waiters are woken for both kinds of event. With an auto-reset event the first one to
    // regain the lock clears the signal, and the others find it false and wait on.
    if (signalled) e->changed.notify_all();
    return true;
}
}  // namespace

bool SetEvent(THandle event) { return SetSignalled(event, true); }
bool ResetEvent(THandle event) { return SetSignalled(event, false); }

uint32_t WaitForSingleObject(THandle h, uint32_t milliseconds) {
    std::shared_ptr<EventState> e = EventOf(h);
    if (!e) return WAIT_FAILED_;
    std::unique_lock<std::mutex> g(e->lock);
    auto ready = [&] { return e->signalled; };
    if (milliseconds == INFINITE_) {
        e->changed.wait(g, ready);
    } else if (!e->changed.wait_for(g, std::chrono::milliseconds(milliseconds), ready)) {
        return WAIT_TIMEOUT_;
    }
    // Still under the event's lock, so one signal of an auto-reset event releases one waiter. A
    // manual-reset event stays signalled until ResetEvent.
    if (!e->manualReset) e->signalled = false;
    return WAIT_OBJECT_0_;
}

// The mode is only remembered and handed back as the old value on the next call; no other call
// here acts on it.
uint32_t SetErrorMode(uint32_t mode) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    uint32_t old = s.errorMode;
    s.errorMode = mode;
    return old;
}

bool GetShellDisplayName(const char16_t* path, char16_t* buffer260) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = path ? path : u"";
    char16_t letter = RootLetter(p);
    Drive* d = letter ? DriveLocked(s, letter) : nullptr;
    if (!d || !IsFolder(d->spec.root)) return false;
    std::u16string name = d->spec.displayName;
    // Without a set name it is built from label and letter, for example "DATA (D:)" for a drive d:
    // labelled DATA.
    if (name.empty()) {
        char16_t upper = char16_t(u'A' + DriveIndex(letter));
        std::u16string label = d->spec.label.empty() ? u"本地磁盘" : d->spec.label;
        name = label + u" (" + upper + u":)";
    }
    CopyOut(name, buffer260, 260);
    return true;
}

// Each call makes a new handle, which has no descriptor behind it and is released with
// CloseHandle.
bool OpenProcessToken(uint32_t /*access*/, THandle* token) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!token) {
        tLastError = ERROR_INVALID_PARAMETER_;
        return false;
    }
    *token = AddHandle(s, Handle{HandleKind::Token, -1, 0, 0, {}, 0, {}});
    tLastError = 0;
    return true;
}

bool LookupPrivilegeValueW(const char16_t* name, TLuid* luid) {
    // Names are matched exactly, including case; any other name is reported as no such privilege.
    static const std::map<std::u16string, uint32_t> kKnown = {
        {u"SeTakeOwnershipPrivilege", 9}, {u"SeBackupPrivilege", 17},
        {u"SeRestorePrivilege", 18},      {u"SeDebugPrivilege", 20},
    };
    auto it = kKnown.find(name ? name : u"");
    if (it == kKnown.end()) {
        tLastError = 1313;  // ERROR_NO_SUCH_PRIVILEGE
        return false;
    }
    if (luid) *luid = TLuid{it->second, 0};
    tLastError = 0;
    return true;
}

// Grants or refuses as a whole, according to privilegesAvailable. The token itself records
// nothing, and the previous state is reported as empty.
bool AdjustTokenPrivileges(THandle token, bool /*disableAll*/, const TTokenPrivileges* newState,
                           uint32_t previousSize, TTokenPrivileges* previous,
                           uint32_t* returnLength) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(token);
    if (it == s.handles.end() || it->second.kind != HandleKind::Token || !newState) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    if (!s.privilegesAvailable) {
        tLastError = ERROR_ACCESS_DENIED_;
        return false;
    }
    if (previous && previousSize >= sizeof(TTokenPrivileges)) {
        *previous = TTokenPrivileges{};
        if (returnLength) *returnLength = sizeof(TTokenPrivileges);
    }
    // On Windows a successful call can still grant only part of what was asked, so callers check
    // for a last error of zero.
    tLastError = 0;
    return true;
}

// ---- files and folders

namespace {

// Windows counts 100-nanosecond ticks from 1601 and Unix counts seconds from 1970, which lie
// 11644473600 seconds apart. Unix time 0 thus becomes 116444736000000000 ticks.
int64_t UnixToTicks(const struct timespec& t) {
    return (int64_t(t.tv_sec) + 11644473600LL) * 10000000 + t.tv_nsec / 100;
}

struct timespec TicksToUnix(const TFileTime& ft) {
    int64_t v = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    int64_t unixTicks = v - 11644473600LL * 10000000;
    struct timespec t {};
    // Rounds down for times before 1970, because tv_nsec must not be negative. One tick before
    // 1970 gives second -1 and 999999900 nanoseconds, where plain division would give second 0 and
    // -100.
    t.tv_sec = time_t(unixTicks >= 0 ? unixTicks / 10000000 : (unixTicks - 9999999) / 10000000);
    t.tv_nsec = long((unixTicks - int64_t(t.tv_sec) * 10000000) * 100);
    return t;
}

TFileTime FromTicks64(int64_t v) { return TFileTime{uint32_t(uint64_t(v)), uint32_t(uint64_t(v) >> 32)}; }

// Returns a pointer into the handle map, valid only while the lock is held. On failure it has
// already set the last error.
Handle* FileHandleLocked(State& s, THandle h) {
    auto it = s.handles.find(h);
    if (it == s.handles.end() || it->second.kind != HandleKind::File) {
        tLastError = ERROR_INVALID_HANDLE_;
        return nullptr;
    }
    return &it->second;
}

}  // namespace

namespace {
// The Windows attributes of an existing host file or folder: those the stand-in keeps for it,
// else archive; a folder has the directory attribute instead of archive; none is normal.
uint32_t AttributesLocked(const State& s, const std::string& host, const struct stat& st) {
    auto it = s.attributes.find(host);
    // No entry and an entry of 0 differ: a file without an entry reports archive, while one whose
    // attributes were cleared reports normal.
    uint32_t attrs = it != s.attributes.end() ? it->second : FILE_ATTRIBUTE_ARCHIVE_;
    if (S_ISDIR(st.st_mode)) attrs = (attrs & ~FILE_ATTRIBUTE_ARCHIVE_) | FILE_ATTRIBUTE_DIRECTORY_;
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL_;
}
}  // namespace

uint32_t GetFileAttributesW(const char16_t* path) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::string host = HostPathLocked(s, path ? path : u"");
    struct stat st {};
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return INVALID_FILE_ATTRIBUTES_;
    }
    return AttributesLocked(s, host, st);
}

bool SetFileAttributesW(const char16_t* path, uint32_t attributes) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::string host = HostPathLocked(s, path ? path : u"");
    struct stat st {};
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return false;
    }
    // Directory and normal are worked out in AttributesLocked and so not stored. Setting just the
    // normal attribute stores 0, which is then reported as normal again. The host's own
    // permissions are not changed.
    s.attributes[host] = attributes & ~(FILE_ATTRIBUTE_DIRECTORY_ | FILE_ATTRIBUTE_NORMAL_);
    return true;
}

bool CreateDirectoryW(const char16_t* path) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::string host = HostPathLocked(s, path ? path : u"");
    if (host.empty() || mkdir(host.c_str(), 0755) != 0) {
        tLastError = errno == EEXIST ? 183 : ERROR_PATH_NOT_FOUND_;
        return false;
    }
    return true;
}

bool RemoveDirectoryW(const char16_t* path) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::string host = HostPathLocked(s, path ? path : u"");
    return !host.empty() && rmdir(host.c_str()) == 0;
}

bool DeleteFileW(const char16_t* path) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::string host = HostPathLocked(s, path ? path : u"");
    auto attrs = s.attributes.find(host);
    // The read-only attribute exists only in this map, so unlink would not honour it and the check
    // must come first.
    if (!host.empty() && attrs != s.attributes.end() &&
        (attrs->second & FILE_ATTRIBUTE_READONLY_)) {
        tLastError = ERROR_ACCESS_DENIED_;  // Windows does not delete a read-only file
        return false;
    }
    if (host.empty() || unlink(host.c_str()) != 0) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return false;
    }
    // Forgets what was kept for the path, so a later file of the same name starts afresh.
    s.attributes.erase(host);
    s.creationTimes.erase(host);
    return true;
}

bool PathFileExistsW(const char16_t* path) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::string host = HostPathLocked(s, path ? path : u"");
    struct stat st {};
    return !host.empty() && stat(host.c_str(), &st) == 0;
}

bool SetFileTime(THandle h, const TFileTime* creation, const TFileTime* lastAccess,
                 const TFileTime* lastWrite) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Handle* hd = FileHandleLocked(s, h);
    if (!hd) return false;
    struct timespec times[2];
    // UTIME_OMIT tells futimens to leave that time as it is, so a null argument changes nothing.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (lastAccess) times[0] = TicksToUnix(*lastAccess);
    if (lastWrite) times[1] = TicksToUnix(*lastWrite);
    if ((lastAccess || lastWrite) && futimens(hd->fd, times) != 0) {
        tLastError = ERROR_ACCESS_DENIED_;
        return false;
    }
    // The host offers no way to set a creation time, so it is kept by path and read back by
    // GetFileTime and the folder listings.
    if (creation) s.creationTimes[hd->path] = *creation;
    return true;
}

bool GetFileTime(THandle h, TFileTime* creation, TFileTime* lastAccess, TFileTime* lastWrite) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Handle* hd = FileHandleLocked(s, h);
    struct stat st {};
    if (!hd || fstat(hd->fd, &st) != 0) return false;
    if (lastAccess) *lastAccess = FromTicks64(UnixToTicks(st.st_atim));
    if (lastWrite) *lastWrite = FromTicks64(UnixToTicks(st.st_mtim));
    if (creation) {
        // Without a creation time set earlier, the last write time stands in for it.
        auto it = s.creationTimes.find(hd->path);
        *creation = it != s.creationTimes.end() ? it->second : FromTicks64(UnixToTicks(st.st_mtim));
    }
    return true;
}

bool SetEndOfFile(THandle h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Handle* hd = FileHandleLocked(s, h);
    struct stat st {};
    if (!hd || fstat(hd->fd, &st) != 0) return false;
    // Growing a file takes room on the disk, as writing does: under a write limit that cannot
    // hold the growth the size stays and the disk answers full. Shrinking gives no room back.
    const int64_t growth = std::max<int64_t>(hd->position - int64_t(st.st_size), 0);
    if (WriteRoomLocked(s, hd->path, growth) < growth) {
        tLastError = ERROR_DISK_FULL_;
        return false;
    }
    if (ftruncate(hd->fd, off_t(hd->position)) != 0) {
        tLastError = ERROR_ACCESS_DENIED_;
        return false;
    }
    // Charged only after ftruncate succeeded, so a failed call costs no budget.
    ChargeWriteLocked(s, hd->path, growth);
    return true;
}

bool GetFileSizeEx(THandle h, int64_t* size) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(h);
    struct stat st {};
    // Works for Volume handles too, where it gives the size of the image; handles without a
    // descriptor are refused.
    if (it == s.handles.end() || it->second.fd < 0 || fstat(it->second.fd, &st) != 0) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    if (size) *size = int64_t(st.st_size);
    return true;
}

namespace {

// The entry leaf of an open folder (dirFd; host is the entry's host path) as FindFirstFileW
// reports it; false when it cannot be examined. The caller holds the lock.
bool FindDataLocked(State& s, int dirFd, const char* leaf, const std::string& host,
                    const std::u16string& name, TWin32FindData* out) {
    struct stat lst {};
    // Looks at the link itself, not its target, so that links can be recognised and a dangling one
    // is still listed.
    if (fstatat(dirFd, leaf, &lst, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *out = TWin32FindData{};
    struct stat st = lst;
    uint32_t attrs = 0;
    if (S_ISLNK(lst.st_mode)) {
        // A symbolic link is a reparse point; one to a folder is listed as a folder, one to
        // a file (or to nothing) as a file of size 0, as Windows lists its own links.
        attrs |= FILE_ATTRIBUTE_REPARSE_POINT_;
        struct stat target {};
        // This second look follows the link, only to learn whether it leads to a folder; times and
        // other data stay those of the link.
        if (fstatat(dirFd, leaf, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
            attrs |= FILE_ATTRIBUTE_DIRECTORY_;
        } else {
            attrs |= FILE_ATTRIBUTE_ARCHIVE_;
        }
        st.st_size = 0;
    } else {
        attrs = AttributesLocked(s, host, st);
    }
    out->dwFileAttributes = attrs;
    auto ct = s.creationTimes.find(host);
    out->ftCreationTime =
        ct != s.creationTimes.end() ? ct->second : FromTicks64(UnixToTicks(st.st_mtim));
    out->ftLastAccessTime = FromTicks64(UnixToTicks(st.st_atim));
    out->ftLastWriteTime = FromTicks64(UnixToTicks(st.st_mtim));
    // Host folders have a size of their own, but a listing reports 0 for folders.
    if (S_ISDIR(st.st_mode) || (attrs & FILE_ATTRIBUTE_DIRECTORY_)) st.st_size = 0;
    // The size is split into two 32-bit halves: 5368709120 bytes give high 1 and low 1073741824.
    out->nFileSizeHigh = uint32_t(uint64_t(st.st_size) >> 32);
    out->nFileSizeLow = uint32_t(uint64_t(st.st_size));
    // Longer names are cut to 259 characters, which leaves room for the terminator.
    size_t n = std::min<size_t>(name.size(), 259);
    std::copy(name.begin(), name.begin() + n, out->cFileName);
    out->cFileName[n] = 0;
    return true;
}

// NTFS lists a folder in the order of its upper-cased names.
bool NtfsOrder(const TWin32FindData& a, const TWin32FindData& b) {
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    const char16_t* x = a.cFileName;
    const char16_t* y = b.cFileName;
    while (*x && up(*x) == up(*y)) ++x, ++y;
    return up(*x) < up(*y);
}

}  // namespace

// Takes only patterns ending in "\*", so it lists whole folders. The folder is read completely
// here, and FindNextFileW hands out this snapshot, so later changes on disk do not show.
THandle FindFirstFileW(const char16_t* pattern, TWin32FindData* data) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string p = pattern ? pattern : u"";
    if (p.size() < 2 || p.substr(p.size() - 2) != u"\\*" || !data) {
        tLastError = ERROR_INVALID_PARAMETER_;
        return INVALID_HANDLE;
    }
    std::u16string folder = p.substr(0, p.size() - 2);
    bool root = folder.size() == 2 && folder[1] == u':';
    // The backslash added makes the entry paths equal to those HostPathLocked gives for the files
    // themselves, which the lookups of attributes and creation times depend on. An empty folder
    // part stays empty and is refused.
    std::string host = HostPathLocked(s, folder.empty() ? folder : folder + u"\\");
    DIR* dir = host.empty() ? nullptr : opendir(host.c_str());
    if (!dir) {
        tLastError = ERROR_PATH_NOT_FOUND_;
        return INVALID_HANDLE;
    }
    if (host.back() != '/') host += '/';
    State::Listing listing;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        bool dots = name == "." || name == "..";
        if (dots && root) continue;  // a drive's root has no "." and ".."
        TWin32FindData d;
        // An entry that cannot be examined, such as one deleted since readdir returned it, is left
        // out without failing the listing.
        if (FindDataLocked(s, dirfd(dir), e->d_name, host + name, FromUtf8(name), &d))
            listing.entries.push_back(d);
    }
    closedir(dir);
    // Sorted through an index: the entries are large.
    listing.order.resize(listing.entries.size());
    for (uint32_t i = 0; i < listing.order.size(); ++i) listing.order[i] = i;
    // The stable sort keeps names that differ only in case, which a host folder may hold, in the
    // order readdir gave them.
    std::stable_sort(listing.order.begin(), listing.order.end(), [&](uint32_t a, uint32_t b) {
        return NtfsOrder(listing.entries[a], listing.entries[b]);
    });
    // Subfolders normally have at least "." and "..", so this is mainly the answer for an empty
    // drive root.
    if (listing.entries.empty()) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return INVALID_HANDLE;
    }
    *data = listing.entries[listing.order[0]];
    listing.next = 1;
    THandle id = NextHandleLocked(s);
    s.listings[id] = std::move(listing);
    tLastError = 0;
    return id;
}

bool FindNextFileW(THandle find, TWin32FindData* data) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.listings.find(find);
    if (it == s.listings.end() || !data) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    State::Listing& l = it->second;
    // The listing stays open at its end; repeated calls give the same answer until FindClose
    // removes it.
    if (l.next >= l.entries.size()) {
        tLastError = ERROR_NO_MORE_FILES_;
        return false;
    }
    *data = l.entries[l.order[l.next++]];
    return true;
}

bool FindClose(THandle find) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.listings.erase(find) == 0) {
        tLastError = ERROR_INVALID_HANDLE_;
        return false;
    }
    return true;
}

bool CopyFileW(const char16_t* source, const char16_t* target, bool failIfExists) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::string from = HostPathLocked(s, source ? source : u"");
    std::string to = HostPathLocked(s, target ? target : u"");
    struct stat st {};
    if (from.empty() || stat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return false;
    }
    if (to.empty()) {
        tLastError = ERROR_PATH_NOT_FOUND_;
        return false;
    }
    struct stat tst {};
    bool exists = stat(to.c_str(), &tst) == 0;
    auto ta = s.attributes.find(to);
    // An existing folder or read-only target is refused before the open, which would otherwise
    // empty the file.
    if (exists && (S_ISDIR(tst.st_mode) ||
                   (ta != s.attributes.end() && (ta->second & FILE_ATTRIBUTE_READONLY_)))) {
        tLastError = ERROR_ACCESS_DENIED_;
        return false;
    }
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        tLastError = ERROR_ACCESS_DENIED_;
        return false;
    }
    // With failIfExists, O_EXCL makes the open itself fail on an existing file. That path returns
    // before the clean-up below, so the existing target is not deleted.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC),
                   0644);
    if (out < 0) {
        tLastError = errno == EEXIST ? ERROR_FILE_EXISTS_
                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND_
                                       : ERROR_ACCESS_DENIED_;
        close(in);
        return false;
    }
    // The copy writes under the injected write limits as WriteFile does; a copy that does not
    // fit fails with a full disk and, as on Windows, leaves no part of the target behind.
    char buffer[65536];
    uint32_t error = 0;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            error = ERROR_ACCESS_DENIED_;
            break;
        }
        // With a budget of 70000 and a file of 100000 bytes, the first block of 65536 fits. The
        // second holds 34464 bytes but finds room for 4464, which are written before the copy
        // fails with a full disk.
        const int64_t room = WriteRoomLocked(s, to, n);
        ssize_t put = room > 0 ? write(out, buffer, size_t(room)) : 0;
        if (put > 0) ChargeWriteLocked(s, to, put);
        if (put < 0 || put < room) {
            error = put < 0 && errno == ENOSPC ? ERROR_DISK_FULL_ : ERROR_ACCESS_DENIED_;
            break;
        }
        if (room < n) {
            error = ERROR_DISK_FULL_;
            break;
        }
    }
    // Set after the last write, since writing changes the modification time. The values were taken
    // before the source was read.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!error && futimens(out, times) != 0) error = ERROR_ACCESS_DENIED_;
    close(in);
    close(out);
    if (error) {
        // Budget already charged for the removed part is not given back.
        unlink(to.c_str());
        tLastError = error;
        return false;
    }
    // The target takes over the source's kept attributes, read-only included; if the source has
    // none, the target's old entry has to go as well.
    auto sa = s.attributes.find(from);
    if (sa != s.attributes.end())
        s.attributes[to] = sa->second;
    else
        s.attributes.erase(to);
    // The copy does not take the source's creation time; without an entry its last write time is
    // reported.
    s.creationTimes.erase(to);
    tLastError = 0;
    return true;
}

namespace {

// Windows' answer for a path into a caller's buffer: the length when it fits with its
// terminator, else the size needed.
uint32_t AnswerPath(const std::u16string& path, char16_t* buffer, uint32_t size) {
    // A path of 10 characters returns 10 with a buffer of 11, but 11 with a buffer of 10, so a
    // result not below size means that nothing was written.
    if (path.size() + 1 > size || !buffer) return uint32_t(path.size() + 1);
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    return uint32_t(path.size());
}

}  // namespace

uint32_t GetTempPathW(uint32_t size, char16_t* buffer) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.tempPath.empty()) {
        tLastError = ERROR_PATH_NOT_FOUND_;
        return 0;
    }
    return AnswerPath(s.tempPath, buffer, size);
}

uint32_t GetLongPathNameW(const char16_t* shortPath, char16_t* longPath, uint32_t size) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string path = shortPath ? shortPath : u"";
    std::string host = HostPathLocked(s, path);
    struct stat st {};
    // The path must exist, as on Windows, though it is then handed back exactly as given.
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        tLastError = ERROR_FILE_NOT_FOUND_;
        return 0;
    }
    return AnswerPath(path, longPath, size);  // the stand-in has no short names
}

namespace posix {

std::string HostPath(const std::u16string& path) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return HostPathLocked(s, path);
}

// Replaces the whole spec of a letter. Handles already open keep their descriptor and sector size,
// while calls that look the drive up again see the new spec.
void SetDrive(char16_t letter, const DriveSpec& spec) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.envLoaded = true;
    int idx = DriveIndex(letter);
    if (idx >= 0) s.drives[idx] = Drive{spec};
}

void RemoveDrive(char16_t letter) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.envLoaded = true;
    int idx = DriveIndex(letter);
    if (idx >= 0) s.drives[idx].reset();
}

void ClearDrives() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.envLoaded = true;
    for (auto& d : s.drives) d.reset();
}

void LoadDrivesFromEnvironment() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // The loader only fills in letters it finds, so drives from earlier settings have to be
    // removed first.
    for (auto& d : s.drives) d.reset();
    LoadEnvLocked(s);
}

void SetTempPath(const std::u16string& path) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.tempPath = path;
}

void AddBadRange(char16_t letter, int64_t offset, int64_t length, ReadFault fault) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    int idx = DriveIndex(letter);
    // An empty or negative length could not cover any byte, so it is ignored along with a bad
    // letter.
    if (idx < 0 || length <= 0) return;
    s.badRanges.push_back(BadRange{char16_t(u'a' + idx), offset, length, fault});
}

// An empty path sets the budget shared by all files, any other path that of one file. The limit
// counts bytes written from now on, not the file's size; 0 lets nothing through and a negative
// value removes the limit.
void SetWriteLimit(std::u16string_view path, int64_t bytes) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (path.empty()) {
        s.writeBudget = bytes >= 0 ? std::optional<int64_t>(bytes) : std::nullopt;
        return;
    }
    std::string host = HostPathLocked(s, path);
    if (host.empty()) return;
    if (bytes >= 0)
        s.fileWriteBudgets[host] = bytes;
    else
        s.fileWriteBudgets.erase(host);
}

void SetVolumeReadHook(VolumeReadHook hook) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // A read that has already fetched the old hook still finishes with it, so a replaced hook may
    // run once more after this returns.
    s.readHook = hook ? std::make_shared<VolumeReadHook>(std::move(hook)) : nullptr;
    s.readHookSet.store(s.readHook != nullptr, std::memory_order_release);
}

uint64_t FaultedReads() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.faultedReads;
}

// Clears the injected faults and the hook but leaves drives, open handles and kept attributes as
// they are.
void ResetFaults() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.badRanges.clear();
    s.faultedReads = 0;
    s.writeBudget.reset();
    s.fileWriteBudgets.clear();
    s.readHook.reset();
    s.readHookSet.store(false, std::memory_order_release);
}

// Holds copies, except that the hook is shared. Its fields are filled by position in
// SaveDrivesAndFaults, so their order must match there. Handles, attributes, creation times and
// the temp path are not part of it.
struct SavedDrivesAndFaults {
    std::array<std::optional<Drive>, 26> drives;
    std::vector<BadRange> badRanges;
    uint64_t faultedReads = 0;
    std::optional<int64_t> writeBudget;
    std::map<std::string, int64_t> fileWriteBudgets;
    std::shared_ptr<VolumeReadHook> readHook;
};

std::shared_ptr<const SavedDrivesAndFaults> SaveDrivesAndFaults() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // Without this, a save before the first lookup would hold an empty table, and restoring it
    // would mark the environment as loaded and so lose its drives.
    if (!s.envLoaded) LoadEnvLocked(s);
    return std::make_shared<const SavedDrivesAndFaults>(SavedDrivesAndFaults{
        s.drives, s.badRanges, s.faultedReads, s.writeBudget, s.fileWriteBudgets, s.readHook});
}

void RestoreDrivesAndFaults(const SavedDrivesAndFaults& saved) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.envLoaded = true;
    s.drives = saved.drives;
    s.badRanges = saved.badRanges;
    s.faultedReads = saved.faultedReads;
    s.writeBudget = saved.writeBudget;
    s.fileWriteBudgets = saved.fileWriteBudgets;
    s.readHook = saved.readHook;
    // The flag must follow the restored hook: left false, reads would skip it.
    s.readHookSet.store(s.readHook != nullptr, std::memory_order_release);
}

void SetPrivilegesAvailable(bool available) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.privilegesAvailable = available;
}

}  // namespace posix

}  // namespace plat
