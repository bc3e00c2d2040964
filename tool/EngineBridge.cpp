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

}  // namespace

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
    std::u16string temp;
    if (LongTemporaryFolder(&temp)) watchedFolders.push_back(plat::LowerAZ(temp));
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
    matchIndex.reset();  // the scan has filled g_encryptedFiles anew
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

// The encrypted-file index as the matching walk reads it: every record with its attacked
// file's name, in index order; the range of the records of each size; and the records by a
// hash of their size and of their attacked name, once whole and once without its last
// extension (folded A to Z). Every name rule implies that the item's name without its last
// extension equals either the attacked name (the item's name is the attacked name plus an
// extension) or the attacked name without its extension (the names are equal, or share their
// stems), so one lookup under the item's name without its extension finds every candidate. Built from g_encryptedFiles when the walk first needs it after a scan.
struct CEngineBridge::TMatchIndex {
    struct Entry {
        const EncryptedFileInfo* record;
        uint64_t size;
        std::u16string attacked;
        size_t stemLength;  // the attacked name without its last extension
    };
    static constexpr uint32_t kWhole = 0x80000000u;  // in a name slot: keyed by the whole name

    // Open addressing; a slot with value 0 is free. Records of one key lie in one probe run.
    struct Slot {
        uint64_t key;
        uint32_t value;  // position + 1 (with kWhole), or for sizes: first + 1
        uint32_t last;   // sizes: one past the last position
    };
    struct Table {
        std::vector<Slot> slots;
        void Reset(size_t count) {
            size_t n = 16;
            while (n < 2 * count) n <<= 1;
            slots.assign(n, Slot{0, 0, 0});
        }
        size_t Start(uint64_t key) const { return size_t(key ^ (key >> 31)) & (slots.size() - 1); }
        Slot& Insert(uint64_t key) {
            size_t mask = slots.size() - 1, i = Start(key);
            while (slots[i].value) i = (i + 1) & mask;
            slots[i].key = key;
            return slots[i];
        }
        template <class F>
        void ForEach(uint64_t key, F&& f) const {
            size_t mask = slots.size() - 1;
            for (size_t i = Start(key); slots[i].value; i = (i + 1) & mask)
                if (slots[i].key == key) f(slots[i]);
        }
    };
    std::vector<Entry> entries;
    Table sizes, names;
    size_t builtFrom = 0;  // the number of records of g_encryptedFiles it holds

    // FNV-1a over the size and the name's units folded A to Z.
    static uint64_t Hash(uint64_t size, const char16_t* name, size_t length) {
        uint64_t h = 0xcbf29ce484222325ull;
        auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
        mix(size);
        for (size_t i = 0; i < length; ++i) mix(plat::ToLowerAZ(name[i]));
        return h;
    }
    static bool EqualFolded(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
        if (na != nb) return false;
        for (size_t i = 0; i < na; ++i)
            if (plat::ToLowerAZ(a[i]) != plat::ToLowerAZ(b[i])) return false;
        return true;
    }
    static size_t StemLength(const char16_t* name) {
        return size_t(plat::PathFindExtensionW(name) - name);
    }

    void Build() {
        entries.clear();
        entries.reserve(g_encryptedFiles.size());
        sizes.Reset(g_encryptedFiles.size());
        names.Reset(2 * g_encryptedFiles.size());
        for (const auto& [size, record] : g_encryptedFiles) {
            if (!record) continue;
            std::u16string attacked = AttackedFileName(record->path);
            size_t stem = StemLength(attacked.c_str());
            uint32_t position = uint32_t(entries.size());
            if (entries.empty() || entries.back().size != size) sizes.Insert(size).value = position + 1;
            names.Insert(Hash(size, attacked.data(), attacked.size())).value = (position + 1) | kWhole;
            names.Insert(Hash(size, attacked.data(), stem)).value = position + 1;
            entries.push_back(Entry{record, size, std::move(attacked), stem});
        }
        // Each size's range ends where the next size begins.
        for (Slot& slot : sizes.slots) {
            if (!slot.value) continue;
            uint32_t last = slot.value - 1;
            while (last < entries.size() && entries[last].size == slot.key) ++last;
            slot.last = last;
        }
        builtFrom = g_encryptedFiles.size();
    }

    // Positions of the records of a size, in index order; empty when none.
    std::pair<uint32_t, uint32_t> OfSize(uint64_t size) const {
        std::pair<uint32_t, uint32_t> range{0, 0};
        sizes.ForEach(size, [&](const Slot& slot) { range = {slot.value - 1, slot.last}; });
        return range;
    }

    // Into hits, in index order, the positions of the records of a size whose attacked name a
    // matches the item's name b: a equals b, a equals b without its last extension, or a and
    // b without their last extensions are equal.
    void ByNameRules(uint64_t size, const char16_t* name, std::vector<uint32_t>& hits) const {
        hits.clear();
        char16_t itemName[257];  // the item's Name, NUL-terminated even when it fills 256 units
        const size_t length = std::find(name, name + 256, u'\0') - name;
        std::copy(name, name + length, itemName);
        itemName[length] = 0;
        const size_t stem = StemLength(itemName);
        names.ForEach(Hash(size, itemName, stem), [&](const Slot& slot) {
            uint32_t p = (slot.value & ~kWhole) - 1;
            const Entry& e = entries[p];
            if (e.size != size) return;
            bool match = (slot.value & kWhole)
                             ? EqualFolded(e.attacked.data(), e.attacked.size(), itemName, stem)
                             : EqualFolded(e.attacked.data(), e.stemLength, itemName, stem);
            if (match) hits.push_back(p);
        });
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    }
};

CEngineBridge::~CEngineBridge() = default;

void CEngineBridge::AddMatch(PFileInfo item, const EncryptedFileInfo* record,
                             const std::u16string& deletedPath, const std::u16string& restoreName) {
    auto* match = new (std::nothrow) EngineMatch;
    if (!match) return;  // a failed allocation drops this match only
    match->record = item;
    match->encryptedPath = record->path;
    match->deletedPath = deletedPath;
    match->restoreName = restoreName.substr(0, 255);
    matches.push_back(match);
}

void CEngineBridge::CollectMatches(PFileInfo item) {
    if (!item) return;
    if (!item->IsDir) {
        MatchFileItem(item);
        return;
    }
    // Depth first in child order, on a stack of its own: a volume's folders may nest deeper
    // than the thread's stack could hold frames of a recursive walk.
    struct Level {
        PFileInfo folder;
        int32_t count;
        int32_t next;
    };
    std::vector<Level> levels{{item, getSubFileCount(item), 0}};
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next >= level.count) {
            levels.pop_back();
            continue;
        }
        PFileInfo child = getSubFileInfo(level.folder, level.next++);
        if (!child) continue;
        if (child->IsDir)
            levels.push_back({child, getSubFileCount(child), 0});
        else
            MatchFileItem(child);
    }
}

void CEngineBridge::MatchFileItem(PFileInfo item) {
    if (!matchIndex) matchIndex = std::make_unique<TMatchIndex>();
    if (matchIndex->builtFrom != g_encryptedFiles.size()) matchIndex->Build();
    const uint64_t size = uint64_t(item->Size);
    auto [first, last] = matchIndex->OfSize(size);
    if (first == last) return;  // no encrypted file recorded this size: nothing to compare

    char16_t fullPath[1041];
    fullPath[0] = 0;
    fullPath[1040] = 0;
    getFileFullPath(item, fullPath, 1040);
    plat::CharLowerAZ(fullPath);
    const size_t pathLength = plat::StrLen16(fullPath);
    bool watched = std::any_of(watchedFolders.begin(), watchedFolders.end(),
                               [&](const std::u16string& folder) {
                                   return folder.size() <= pathLength &&
                                          std::equal(folder.begin(), folder.end(), fullPath);
                               });
    if (watched) {
        // Every encrypted file of its size; the item takes each one's attacked name in turn.
        const std::u16string deletedPath(fullPath, pathLength);
        for (uint32_t p = first; p < last; ++p) {
            const TMatchIndex::Entry& e = matchIndex->entries[p];
            WriteItemName(item, e.attacked);
            AddMatch(item, e.record, deletedPath, e.attacked);
        }
        return;
    }
    matchIndex->ByNameRules(size, item->Name, nameHits);
    if (nameHits.empty()) return;
    const std::u16string deletedPath(fullPath, pathLength);
    for (uint32_t p : nameHits) {
        const TMatchIndex::Entry& e = matchIndex->entries[p];
        AddMatch(item, e.record, deletedPath, e.attacked);
    }
}

void CEngineBridge::RestoreMatches(const std::vector<const EngineMatch*>& list,
                                   const char16_t* destination, size_t* restored) {
    if (!bound || list.empty()) return;
    const size_t n = list.size();
    for (size_t i = 1; i <= n; ++i) {
        const EngineMatch* match = list[i - 1];
        PFileInfo item = match ? match->record : nullptr;
        if (item && !match->restoreName.empty()) WriteItemName(item, match->restoreName);
        restoreSingleFile(item, destination);
        if (restored) ++*restored;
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
