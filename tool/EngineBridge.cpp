#include "tool/EngineBridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/ShellPath.h"
#include "tool/EngineDigest.h"
#include "tool/Md5.h"
#include "tool/Messages.h"
#include "tool/ScanRecords.h"

using delvora::PFileInfo;

const char16_t kDamagedLibraryText[] = u"关键文件损坏，请重新下载。";

namespace {

void DefaultDamagedLibraryHandler() { plat::ShowErrorAndTerminate(kDamagedLibraryText); }

std::atomic<DamagedLibraryHandler> gDamagedLibraryHandler{&DefaultDamagedLibraryHandler};

// The whole file as one read; false when it cannot be read completely or is empty.
bool ReadWholeFile(plat::THandle file, std::unique_ptr<uint8_t[]>& bytes, uint32_t* length) {
    int64_t size = 0;
    if (!plat::GetFileSizeEx(file, &size) || size <= 0 || size > int64_t(UINT32_MAX)) return false;
    bytes.reset(new (std::nothrow) uint8_t[size_t(size)]);
    if (!bytes) return false;
    uint32_t read = 0;
    if (!plat::ReadFile(file, bytes.get(), uint32_t(size), &read) || read != uint32_t(size))
        return false;
    *length = read;
    return true;
}

// Copies at most 255 units of name and a NUL into an item's Name.
void WriteItemName(PFileInfo item, const std::u16string& name) {
    size_t n = std::min<size_t>(name.size(), 255);
    std::copy(name.begin(), name.begin() + n, item->Name);
    item->Name[n] = 0;
}

// name without its last extension (PathRemoveExtensionW).
std::u16string WithoutExtension(std::u16string name) {
    plat::PathRemoveExtensionW(name.data());
    name.resize(plat::StrLen16(name.c_str()));
    return name;
}

}  // namespace

bool NameRulesMatch(const std::u16string& attacked, const char16_t* itemName) {
    std::u16string item(itemName, std::find(itemName, itemName + 256, u'\0'));
    std::u16string itemStem = WithoutExtension(item);
    return plat::_wcsicmp(attacked.c_str(), item.c_str()) == 0 ||
           plat::_wcsicmp(attacked.c_str(), itemStem.c_str()) == 0 ||
           plat::_wcsicmp(WithoutExtension(attacked).c_str(), itemStem.c_str()) == 0;
}

DamagedLibraryHandler SetDamagedLibraryHandler(DamagedLibraryHandler handler) {
    return gDamagedLibraryHandler.exchange(handler ? handler : &DefaultDamagedLibraryHandler);
}

plat::THandle VerifyEngineFile(const char16_t* path) {
    plat::THandle file = plat::CreateFileW(path, plat::GENERIC_READ_, plat::FILE_SHARE_READ_,
                                           plat::OPEN_EXISTING_, plat::FILE_ATTRIBUTE_NORMAL_);
    if (file != plat::INVALID_HANDLE) {
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t length = 0;
        uint8_t digest[16];
        if (ReadWholeFile(file, bytes, &length) && ComputeMd5(bytes.get(), length, digest) &&
            std::memcmp(digest, kEngineLibraryDigest, sizeof digest) == 0)
            return file;
        plat::CloseHandle(file);
    }
    gDamagedLibraryHandler.load()();
    return plat::INVALID_HANDLE;
}

CEngineBridge& CEngineBridge::Instance() {
    static CEngineBridge* bridge = new CEngineBridge;  // never destroyed: threads may outlive main
    return *bridge;
}

CEngineBridge::CEngineBridge() {
    char16_t temp[plat::MAX_PATH_] = {};
    uint32_t n = plat::GetTempPathW(259, temp);
    if (n >= 1 && n <= 258) {
        char16_t longPath[plat::MAX_PATH_] = {};
        n = plat::GetLongPathNameW(temp, longPath, 259);
        if (n >= 1 && n <= 258) watchedFolders.push_back(plat::LowerAZ(longPath));
    }
    for (char16_t letter = u'c'; letter <= u'z'; ++letter)
        watchedFolders.push_back(std::u16string{letter} + u":\\$recycle");
}

bool CEngineBridge::Load() {
    if (bound) return true;
    if (module) return false;  // loaded, but an export was missing: never tried again

    char16_t path[plat::MAX_PATH_] = {};
    plat::GetModuleFileNameW(0, path, plat::MAX_PATH_);
    plat::PathRemoveFileSpecW(path);
    plat::PathAppendW(path, u"Delvora.dll");

    plat::THandle verified = VerifyEngineFile(path);
    if (verified == plat::INVALID_HANDLE) return false;
    module = plat::LoadLibraryW(path);
    plat::CloseHandle(verified);
    if (!module) return false;

    // Bound by name in this order; the first missing export ends the binding.
    struct Entry {
        const char* name;
        void** slot;
    };
    const Entry entries[] = {
        {"InitEngine", reinterpret_cast<void**>(&initEngine)},
        {"ScanDisk", reinterpret_cast<void**>(&scanDisk)},
        {"GetCurrentDiskRoot", reinterpret_cast<void**>(&getCurrentDiskRoot)},
        {"GetSubFileCount", reinterpret_cast<void**>(&getSubFileCount)},
        {"GetSubFileInfo", reinterpret_cast<void**>(&getSubFileInfo)},
        {"RestoreFile", reinterpret_cast<void**>(&restoreFile)},
        {"RestoreSingleFile", reinterpret_cast<void**>(&restoreSingleFile)},
        {"GetFileFullPath", reinterpret_cast<void**>(&getFileFullPath)},
    };
    for (const Entry& e : entries) {
        *e.slot = plat::GetProcAddress(module, e.name);
        if (!*e.slot) return false;
    }
    bound = true;
    return true;
}

void CEngineBridge::ScanAllDrives() {
    if (!Load()) return;
    initEngine(notifyWnd);
    if (!scanDoneEvent) scanDoneEvent = plat::CreateEventW(true, false);
    for (char16_t letter = u'c'; letter <= u'z'; ++letter) {
        std::u16string drive{letter, u':'};
        if (!CDriveTypeCache::Instance().IsScannable(drive)) continue;
        plat::ResetEvent(scanDoneEvent);
        scanDisk(letter);
        plat::WaitForSingleObject(scanDoneEvent, plat::INFINITE_);
        PFileInfo root = getCurrentDiskRoot();
        if (!root) continue;
        int32_t count = getSubFileCount(root);
        for (int32_t i = 0; i < count; ++i) CollectMatches(getSubFileInfo(root, i));
    }
}

void CEngineBridge::CollectMatches(PFileInfo item) {
    if (!item) return;
    if (item->IsDir) {
        int32_t count = getSubFileCount(item);
        for (int32_t i = 0; i < count; ++i) CollectMatches(getSubFileInfo(item, i));
        return;
    }
    auto [first, last] = g_encryptedFiles.equal_range(uint64_t(item->Size));
    if (first == last) return;  // no encrypted file recorded this size: nothing to compare

    char16_t fullPath[1041];
    fullPath[0] = 0;
    fullPath[1040] = 0;
    getFileFullPath(item, fullPath, 1040);
    std::u16string deletedPath = plat::LowerAZ(fullPath);
    bool watched = std::any_of(watchedFolders.begin(), watchedFolders.end(),
                               [&](const std::u16string& folder) {
                                   return deletedPath.compare(0, folder.size(), folder) == 0;
                               });

    for (auto it = first; it != last; ++it) {
        const EncryptedFileInfo* encrypted = it->second;
        if (!encrypted) continue;
        std::u16string attacked = AttackedFileName(encrypted->path);
        if (watched) {
            WriteItemName(item, attacked);
        } else if (!NameRulesMatch(attacked, item->Name)) {
            continue;
        }
        auto* match = new (std::nothrow) EngineMatch;
        if (!match) continue;
        match->record = item;
        match->encryptedPath = encrypted->path;
        match->deletedPath = deletedPath;
        if (watched) match->restoreName = attacked.substr(0, 255);
        matches.push_back(match);
    }
}

void CEngineBridge::RestoreMatches(const std::vector<const EngineMatch*>& list,
                                   const char16_t* destination) {
    if (!bound || list.empty()) return;
    const size_t n = list.size();
    for (size_t i = 1; i <= n; ++i) {
        const EngineMatch* match = list[i - 1];
        PFileInfo item = match ? match->record : nullptr;
        if (item && !match->restoreName.empty()) WriteItemName(item, match->restoreName);
        restoreSingleFile(item, destination);
        if (i % 10 == 0 || i == n)
            plat::PostMessageW(notifyWnd, WM_MATCH_RESTORE_PROGRESS, plat::TWParam(n),
                               plat::TLParam(i));
    }
}

CDriveTypeCache& CDriveTypeCache::Instance() {
    static CDriveTypeCache* cache = new CDriveTypeCache;  // never destroyed
    return *cache;
}

DriveDevice QueryDriveDevice(const std::u16string& drive, uint32_t* busType) {
    char16_t target[1024] = {};
    if (plat::QueryDosDeviceW(drive.c_str(), target, 1024) > 0) {
        static const char16_t kHardDisk[] = u"\\device\\harddisk";
        std::u16string prefix = plat::LowerAZ(std::u16string(target).substr(0, 16));
        if (prefix != kHardDisk) return DriveDevice::NotHardDisk;
    }
    std::u16string device = u"\\\\.\\" + drive;
    plat::THandle h = plat::CreateFileW(device.c_str(), plat::READ_CONTROL_, plat::FILE_SHARE_READ_,
                                        plat::OPEN_EXISTING_, plat::FILE_ATTRIBUTE_NORMAL_);
    if (h == plat::INVALID_HANDLE) return DriveDevice::CannotOpen;
    plat::TStoragePropertyQuery query;
    alignas(8) uint8_t out[1024] = {};
    auto* descriptor = reinterpret_cast<plat::TStorageDeviceDescriptor*>(out);
    descriptor->Size = sizeof out;
    uint32_t returned = 0;
    bool ok = plat::DeviceIoControl(h, plat::IOCTL_STORAGE_QUERY_PROPERTY_, &query, sizeof query,
                                    out, sizeof out, &returned);
    plat::CloseHandle(h);
    if (!ok) return DriveDevice::QueryFailed;
    *busType = descriptor->BusType;
    return DriveDevice::Answered;
}

bool DriveDeviceAccepts(const std::u16string& drive, bool (*busAccepted)(uint32_t), bool* answered) {
    uint32_t bus = 0;
    DriveDevice device = QueryDriveDevice(drive, &bus);
    *answered = device == DriveDevice::Answered;
    switch (device) {
        case DriveDevice::NotHardDisk:
        case DriveDevice::CannotOpen: return false;
        case DriveDevice::QueryFailed: return true;
        case DriveDevice::Answered: break;
    }
    return busAccepted(bus);
}

bool CDriveTypeCache::IsScannable(const std::u16string& drive) {
    std::lock_guard<std::mutex> hold(lock);
    if (plat::GetDriveTypeW(drive.c_str()) != plat::DRIVE_FIXED_) return false;
    std::u16string key = plat::LowerAZ(drive);
    auto known = verdicts.find(key);
    if (known != verdicts.end()) return known->second != 0;
    bool answered = false;
    bool verdict = DriveDeviceAccepts(
        drive, [](uint32_t bus) { return bus != plat::BusType1394_ && bus != plat::BusTypeUsb_; },
        &answered);
    if (answered) verdicts[key] = verdict ? 1 : 0;
    return verdict;
}
