#include "tool/EngineBridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "engine/NtfsLayout.h"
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
    // Memory that fails in the index or in a walk ends no more than that part of the
    // matching (an index not built is built again at the next walk): the drives go on.
    try {
        IndexEncryptedFiles();
    } catch (const std::bad_alloc&) {
    }
    initEngine(notifyWnd);
    if (!scanDoneEvent) scanDoneEvent = plat::CreateEventW(true, false);
    for (char16_t letter = u'c'; letter <= u'z'; ++letter) {
        std::u16string drive{letter, u':'};
        if (!CDriveTypeCache::Instance().IsScannable(drive)) continue;
        plat::ResetEvent(scanDoneEvent);
        // A failure answer (no engine object) means that no scan started and nothing will
        // end the wait.
        if (scanDisk(letter) < 0) continue;
        plat::WaitForSingleObject(scanDoneEvent, plat::INFINITE_);
        PFileInfo root = getCurrentDiskRoot();
        if (!root) continue;
        int32_t count = getSubFileCount(root);
        for (int32_t i = 0; i < count; ++i) {
            try {
                CollectMatches(getSubFileInfo(root, i));
            } catch (const std::bad_alloc&) {
            }
        }
    }
}

// The encrypted-file index as the matching walk reads it: every record with its attacked
// file's name in index order, so that the records of one size lie together; the range of each
// size, by a hash of the size; and each attacked name folded A to Z, once whole and once
// without its last extension, with a hash of it (its key). Every name rule implies that the
// item's name without its last extension equals either the attacked name (the item's name is
// the attacked name plus an extension) or the attacked name without its extension (the names
// are equal, or share their stems): the candidates of an item are the records of its size
// with the key of its name without extension. A short range is read in index order; in a
// longer one the keys are sorted (ties in index order) and found by their top bits, so an
// item meets only the few records whose keys share those bits.
struct CEngineBridge::TMatchIndex {
    struct Entry {
        const EncryptedFileInfo* record;
        uint64_t size;
        uint32_t offset, length;  // of the attacked name in attacked (and in folded)
    };
    struct Keyed {
        uint32_t key;       // of the folded name: whole, or without its last extension
        uint32_t position;  // the record's
        uint32_t offset;    // where the folded name begins in folded
        uint32_t length;    // its units: whole, or without its last extension
        TSharedText path;   // the record's path, at hand when the name matches
        bool operator<(const Keyed& o) const {
            return key < o.key || (key == o.key && position < o.position);
        }
    };
    struct SizeRange {
        uint64_t size;
        uint32_t first, last;  // positions; last 0: a free slot
        // A sorted range: its keys' top bits index its part of buckets, where bucket b
        // begins (relative to the range's names) at buckets[directory + b].
        uint32_t directory;
        uint32_t bits;  // 0: a short range, in index order
    };
    static constexpr uint32_t kShortRange = 16;

    std::vector<Entry> entries;
    std::vector<TSharedText> paths;  // by position: the record's path that its matches share
    std::u16string attacked;      // every attacked name, one after the other
    std::u16string folded;        // the same folded A to Z
    std::vector<Keyed> names;     // two per position (whole, then without extension); the two
                                  // of a range longer than kShortRange sorted
    std::vector<uint32_t> buckets;  // of the sorted ranges
    std::vector<SizeRange> sizes;    // open addressing; empty until built
    std::optional<uint64_t> builtFor;  // the generation of g_encryptedFiles it holds; none
                                       // before the first build completes

    // FNV-1a over the units folded A to Z.
    static uint32_t Key(const char16_t* name, size_t length) {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < length; ++i) h = (h ^ plat::ToLowerAZ(name[i])) * 16777619u;
        return h;
    }
    static size_t StemLength(const char16_t* name) {
        return size_t(plat::PathFindExtensionW(name) - name);
    }
    size_t Start(uint64_t size) const {
        return size_t((size ^ (size >> 29)) * 0x9e3779b97f4a7c15ull >> 32) & (sizes.size() - 1);
    }

    void Build() {
        builtFor.reset();
        entries.clear();
        paths.clear();
        attacked.clear();
        folded.clear();
        names.clear();
        buckets.clear();
        entries.reserve(g_encryptedFiles.size());
        paths.reserve(g_encryptedFiles.size());
        names.reserve(2 * g_encryptedFiles.size());
        std::u16string name;  // each record's attacked name in turn, in one buffer
        for (const auto& [size, record] : g_encryptedFiles) {
            if (!record) continue;
            AttackedFileName(record->path, &name);
            const uint32_t position = uint32_t(entries.size()), offset = uint32_t(folded.size());
            const uint32_t length = uint32_t(name.size());
            const uint32_t stem = uint32_t(StemLength(name.c_str()));
            attacked += name;
            for (char16_t c : name) folded += plat::ToLowerAZ(c);
            entries.push_back(Entry{record, size, offset, length});
            paths.emplace_back();
            TSharedText::Make(record->path, &paths.back());  // if not now, at its first match
            names.push_back(Keyed{Key(name.data(), length), position, offset, length, paths.back()});
            names.push_back(Keyed{Key(name.data(), stem), position, offset, stem, paths.back()});
        }
        const uint32_t n = uint32_t(entries.size());
        size_t ranges = 0, slots = 16;
        for (uint32_t p = 0; p < n; ++p) ranges += p == 0 || entries[p].size != entries[p - 1].size;
        while (slots < 2 * ranges) slots <<= 1;
        sizes.assign(slots, SizeRange{0, 0, 0, 0, 0});
        for (uint32_t first = 0, last; first < n; first = last) {
            for (last = first + 1; last < n && entries[last].size == entries[first].size;) ++last;
            size_t i = Start(entries[first].size);
            while (sizes[i].last) i = (i + 1) & (slots - 1);
            sizes[i] = SizeRange{entries[first].size, first, last, 0, 0};
            if (last - first > kShortRange) SortRange(sizes[i]);
        }
        builtFor = g_encryptedFiles.Generation();
    }

    // The attacked name of the record at position.
    std::u16string_view AttackedName(uint32_t position) const {
        return std::u16string_view(attacked).substr(entries[position].offset, entries[position].length);
    }

    // The path that the record's matches share, made now if the build could not; null when
    // no memory was given.
    const TSharedText* PathOf(uint32_t position) {
        TSharedText& path = paths[position];
        return path.made() || TSharedText::Make(entries[position].record->path, &path) ? &path
                                                                                        : nullptr;
    }

    // Sorts the names of a long range by key and indexes them by their keys' top bits: about
    // two names a bucket (the keys are hashes, spread evenly).
    void SortRange(SizeRange& range) {
        const auto begin = names.begin() + 2 * range.first, end = names.begin() + 2 * range.last;
        std::sort(begin, end);
        const size_t count = size_t(end - begin);
        uint32_t bits = 1;
        while (bits < 31 && (size_t(1) << (bits + 1)) <= count) ++bits;
        range.bits = bits;
        range.directory = uint32_t(buckets.size());
        size_t at = 0;
        for (size_t b = 0; b <= (size_t(1) << bits); ++b) {
            while (at < count && (begin[at].key >> (32 - bits)) < b) ++at;
            buckets.push_back(uint32_t(at));
        }
    }

    // Fetches the slot where the records of a size are looked for first (a hint).
    void FetchSize(uint64_t size) const { __builtin_prefetch(&sizes[Start(size)]); }
    // The records of a size, in index order; null when none.
    const SizeRange* OfSize(uint64_t size) const {
        for (size_t i = Start(size); sizes[i].last; i = (i + 1) & (sizes.size() - 1))
            if (sizes[i].size == size) return &sizes[i];
        return nullptr;
    }

    bool Equal(const Keyed& k, const char16_t* name, size_t length) const {
        if (k.length != length) return false;
        const char16_t* units = folded.data() + k.offset;
        for (size_t i = 0; i < length; ++i)
            if (units[i] != plat::ToLowerAZ(name[i])) return false;
        return true;
    }

    // Where the names of a range that may equal an item's name lie: the key of the item's
    // name without its last extension, that stem's length, and bounds into names.
    struct Probe {
        uint32_t key;
        uint32_t stem;
        uint32_t begin, end;
    };

    // The first step of a look-up of an item's name (its first 256 units) in a range: its key
    // and stem; the part of buckets that the key selects is fetched meanwhile.
    Probe Begin(const SizeRange& range, const char16_t* name) const {
        char16_t whole[257];  // the name, NUL-terminated, when it fills all 256 units
        if (std::find(name, name + 256, u'\0') == name + 256) {
            std::copy(name, name + 256, whole);
            whole[256] = 0;
            name = whole;
        }
        const uint32_t stem = uint32_t(StemLength(name));
        Probe probe{Key(name, stem), stem, 2 * range.first, 2 * range.last};
        if (range.bits) __builtin_prefetch(BucketOf(range, probe.key));
        return probe;
    }
    // The second step: the bounds of a sorted range's part (two units of buckets); the first
    // name there is fetched meanwhile.
    void Bound(const SizeRange& range, Probe& probe) const {
        if (range.bits) {
            const uint32_t* bucket = BucketOf(range, probe.key);
            probe.end = 2 * range.first + bucket[1];
            probe.begin = 2 * range.first + bucket[0];
        }
        if (probe.begin != probe.end) __builtin_prefetch(&names[probe.begin]);
    }
    // The third step: when the first name's key is the item's, its folded text and its path's
    // count are fetched (a hint; it changes nothing).
    void Fetch(const Probe& probe) const {
        if (probe.begin == probe.end || names[probe.begin].key != probe.key) return;
        const Keyed& k = names[probe.begin];
        __builtin_prefetch(folded.data() + k.offset);
        k.path.Prefetch();
    }

    // Calls hit(position, path) (the record's path, possibly not made), in index order, for
    // every record of the range (one size) whose attacked name a matches the item's name b:
    // a equals b, a equals b without its last extension, or a and b without their last
    // extensions are equal. probe is Begin's for this range and name, after Bound.
    template <class F>
    void ForEachNameHit(const SizeRange& range, const Probe& probe, const char16_t* name,
                        F&& hit) const {
        const Keyed* it = names.data() + probe.begin;
        const Keyed* end = names.data() + probe.end;
        const bool sorted = range.bits != 0;
        // Positions ascend in a short range and within one key of a sorted one; a record whose
        // two names both match stands twice in a row.
        uint32_t previous = UINT32_MAX;
        for (; it != end && (!sorted || it->key <= probe.key); ++it) {
            if (it->key != probe.key || it->position == previous) continue;
            it->path.Prefetch();  // counted up by the match, if it is one
            if (!Equal(*it, name, probe.stem)) continue;
            previous = it->position;
            hit(previous, it->path);
        }
    }

private:
    const uint32_t* BucketOf(const SizeRange& range, uint32_t key) const {
        return buckets.data() + range.directory + (key >> (32 - range.bits));
    }
};

// A block of match records in the match memory; a record never moves.
struct CEngineBridge::TMatchSlab {
    static constexpr size_t kRecords = 4000;
    TMatchSlab* previous;
    size_t used;
    alignas(EngineMatch) unsigned char storage[kRecords * sizeof(EngineMatch)];
    EngineMatch* Record(size_t i) { return reinterpret_cast<EngineMatch*>(storage) + i; }
};

// Only bridges of tests end; the program's lives as long as the process.
CEngineBridge::~CEngineBridge() { ReleaseMatchRecords(); }

void CEngineBridge::ReleaseMatchRecords() {
    matches.clear();
    while (TMatchSlab* slab = matchSlabs) {
        for (size_t i = 0; i < slab->used; ++i) slab->Record(i)->~EngineMatch();
        matchSlabs = slab->previous;
        slab->~TMatchSlab();
        ::operator delete(slab);
    }
}

void CEngineBridge::IndexEncryptedFiles() { CurrentMatchIndex(); }

CEngineBridge::TMatchIndex& CEngineBridge::CurrentMatchIndex() {
    if (!matchIndex) matchIndex = std::make_unique<TMatchIndex>();
    if (matchIndex->builtFor != g_encryptedFiles.Generation()) matchIndex->Build();
    return *matchIndex;
}

bool CEngineBridge::AddMatch(PFileInfo item, TMatchIndex& index, uint32_t position,
                             const TSharedText& recordPath, TSharedText& itemPath,
                             std::u16string_view path) {
    if (!itemPath.made() && !TSharedText::Make(path, &itemPath)) return false;
    const TSharedText* encryptedPath = recordPath.made() ? &recordPath : index.PathOf(position);
    if (!encryptedPath) return false;
    if (matches.size() == matches.capacity()) {
        try {
            matches.reserve(matches.size() + matches.size() / 2 + 64);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    void* slot = TakeMatchSlot();
    if (!slot) return false;
    matches.push_back(new (slot) EngineMatch{item, *encryptedPath, itemPath});
    return true;  // the list had room (reserved above): nothing was allocated
}

void* CEngineBridge::TakeMatchSlot() {
    if (!matchSlabs || matchSlabs->used == TMatchSlab::kRecords) {
        void* memory = AllocateMatchMemory(sizeof(TMatchSlab));
        if (!memory) return nullptr;
        auto* slab = new (memory) TMatchSlab;
        slab->previous = matchSlabs;
        slab->used = 0;
        matchSlabs = slab;
    }
    return matchSlabs->Record(matchSlabs->used++);
}

// A file item of the walk on its way through the matching, with its look-up so far.
struct CEngineBridge::TPendingFile {
    PFileInfo item;
    bool mayBeWatched;  // false: its folder's path rules out every watched folder
    const TMatchIndex::SizeRange* range;  // its size's records; null: none
    TMatchIndex::Probe probe;
};

void CEngineBridge::CollectMatches(PFileInfo item) {
    if (!item) return;
    TMatchIndex& index = CurrentMatchIndex();
    TPendingFile pending[32];
    size_t waiting = 0;
    if (!item->IsDir) {
        pending[0].item = item;
        pending[0].mayBeWatched = true;
        MatchFileItems(index, pending, 1);
        return;
    }
    // Depth first in child order, on a stack of its own: a volume's folders may nest deeper
    // than the thread's stack could hold frames of a recursive walk. File items are matched
    // a few at a time, in the order met.
    struct Level {
        PFileInfo folder;
        int32_t count;
        int32_t next;
        bool mayHoldWatched;  // whether a child's path can begin with a watched folder
    };
    char16_t buffer[1041];
    std::vector<Level> levels{{item, getSubFileCount(item), 0, MayHoldWatched(FullPath(item, buffer))}};
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next >= level.count) {
            levels.pop_back();
            continue;
        }
        PFileInfo child = getSubFileInfo(level.folder, level.next++);
        if (!child) continue;
        if (child->IsDir) {
            bool may = level.mayHoldWatched && MayHoldWatched(FullPath(child, buffer));
            levels.push_back({child, getSubFileCount(child), 0, may});
            continue;
        }
        pending[waiting].item = child;
        pending[waiting].mayBeWatched = level.mayHoldWatched;
        if (++waiting == std::size(pending)) {
            MatchFileItems(index, pending, waiting);
            waiting = 0;
        }
    }
    MatchFileItems(index, pending, waiting);
}

std::u16string_view CEngineBridge::FullPath(PFileInfo item, char16_t (&buffer)[1041]) const {
    buffer[0] = 0;
    buffer[1040] = 0;
    getFileFullPath(item, buffer, 1040);
    size_t n = 0;
    for (; buffer[n]; ++n) buffer[n] = plat::ToLowerAZ(buffer[n]);
    return std::u16string_view(buffer, n);
}

bool CEngineBridge::IsWatched(std::u16string_view path) const {
    return std::any_of(watchedFolders.begin(), watchedFolders.end(),
                       [&](const std::u16string& folder) {
                           return path.compare(0, folder.size(), folder) == 0;
                       });
}

bool CEngineBridge::MayHoldWatched(std::u16string_view folderPath) const {
    // A child's path is the folder's path, "\" and the child's name; one of a folder directly
    // below the root begins with the root's path "x:" and ":\" too. So a child can lie in a
    // watched folder only when that folder's path and the folder's path with "\" agree as far
    // as the shorter of them goes.
    return std::any_of(watchedFolders.begin(), watchedFolders.end(),
                       [&](const std::u16string& folder) {
                           size_t n = std::min(folder.size(), folderPath.size());
                           if (folder.compare(0, n, folderPath.substr(0, n)) != 0) return false;
                           return folder.size() <= folderPath.size() ||
                                  folder[folderPath.size()] == u'\\';
                       });
}

void CEngineBridge::MatchFileItems(TMatchIndex& index, TPendingFile* files, size_t count) {
    // The look-ups in steps over all the items, each step fetching what the next one reads,
    // so that the memory of several items is on its way at once.
    for (size_t i = 0; i < count; ++i) index.FetchSize(uint64_t(files[i].item->Size));
    for (size_t i = 0; i < count; ++i) {
        files[i].range = index.OfSize(uint64_t(files[i].item->Size));
        if (files[i].range) __builtin_prefetch(files[i].item->Name);
    }
    for (size_t i = 0; i < count; ++i)
        if (files[i].range) files[i].probe = index.Begin(*files[i].range, files[i].item->Name);
    for (size_t i = 0; i < count; ++i)
        if (files[i].range) index.Bound(*files[i].range, files[i].probe);
    for (size_t i = 0; i < count; ++i)
        if (files[i].range) index.Fetch(files[i].probe);
    for (size_t i = 0; i < count; ++i)
        if (files[i].range) MatchFileItem(index, files[i]);
}

void CEngineBridge::MatchFileItem(TMatchIndex& index, const TPendingFile& file) {
    PFileInfo item = file.item;
    const TMatchIndex::SizeRange& range = *file.range;
    char16_t buffer[1041];
    std::u16string_view path;
    bool fetched = false;
    auto fullPath = [&] {
        if (!fetched) path = FullPath(item, buffer);
        fetched = true;
        return path;
    };
    TSharedText itemPath;  // made at the item's first match, shared by all of them
    if (file.mayBeWatched && IsWatched(fullPath())) {
        // Every encrypted file of its size; the item takes each one's attacked name in turn.
        for (uint32_t p = range.first; p < range.last; ++p) {
            delvora::SetItemName(*item, index.AttackedName(p));
            AddMatch(item, index, p, index.paths[p], itemPath, path);
        }
        return;
    }
    // Outside the watched folders the path is asked only for an item that matches by name.
    index.ForEachNameHit(range, file.probe, item->Name,
                         [&](uint32_t p, const TSharedText& recordPath) {
                             AddMatch(item, index, p, recordPath, itemPath, fullPath());
                         });
}

std::u16string EngineMatch::RestoreName() const {
    return AttackedFileName(encryptedPath).substr(0, 255);
}

void CEngineBridge::RestoreMatches(const std::vector<const EngineMatch*>& list,
                                   const char16_t* destination, size_t* restored) {
    if (!bound || list.empty()) return;
    const size_t n = list.size();
    for (size_t i = 1; i <= n; ++i) {
        const EngineMatch* match = list[i - 1];
        PFileInfo item = match ? match->record : nullptr;
        if (item) {
            const std::u16string name = match->RestoreName();
            if (!name.empty()) delvora::SetItemName(*item, name);
        }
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
