// The NTFS scanner, the directory tree: deleted files linked under the root folder, with
// placeholder folders for parents that are gone.
#include "engine/NTFSScaner.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/PubFun.h"
#include "platform/WinApi.h"

namespace delvora {

namespace {

bool NameIs(const TFileInfo* f, const char16_t* s) {
    size_t i = 0;
    for (; i < 256 && s[i]; ++i)
        if (f->Name[i] != s[i]) return false;
    return i == 256 || f->Name[i] == 0;
}

// Names that cannot stand for a folder of the tree: empty, "." and "..".
bool IsUnusableName(const TFileInfo* f) {
    return f->Name[0] == 0 || NameIs(f, u".") || NameIs(f, u"..");
}

// The current local date and time.
vcl::TDateTime LocalNow() {
    using namespace std::chrono;
    const uint64_t unix100ns = uint64_t(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
    const uint64_t ft = unix100ns + 116444736000000000ull;  // 100-ns steps since 1601-01-01
    TFileTime utc{uint32_t(ft), uint32_t(ft >> 32)}, local{};
    plat::FileTimeToLocalFileTime(&utc, &local);
    const uint64_t l = uint64_t(local.dwLowDateTime) | (uint64_t(local.dwHighDateTime) << 32);
    // TDateTime counts days from 1899-12-30, which is day 109,205 after 1601-01-01.
    return double(l) / 864000000000.0 - 109205.0;
}

void AddChild(PFileInfo Parent, PFileInfo Child) {
    if (!Parent->FileItemList) Parent->FileItemList = new TFileItems;
    Parent->FileItemList->Add(Child);
}

}  // namespace

// One run of the tree rebuild: the inode list, its root, and the placeholder folders made
// so far, which live outside the list's slots.
struct TNtfsScaner::TTreeBuild {
    TNtfsScaner* Scaner;
    TPointerList& List;
    uint64_t Count;  // slots that may be read: below the record count and the list's length
    PFileInfo Root;
    std::unordered_map<uint64_t, PFileInfo> Placeholders;
    std::vector<PFileInfo> Path;  // folders linked by the climb under way
    std::unordered_set<PFileInfo> PathSet;  // the same, once the climb is long

    bool Stopped() const { return Scaner->Terminated(); }

    bool IsPlaceholder(PFileInfo f) const {
        auto it = Placeholders.find(f->Inode);
        return it != Placeholders.end() && it->second == f;
    }

    // The folder that record N stands for: its slot's item when that is a folder with a
    // usable name (the root whatever its name), else the placeholder made for N, else nil.
    PFileInfo FolderOf(uint64_t N) const {
        if (N < Count) {
            PFileInfo g = List[size_t(N)];
            if (g && g->IsDir && (g == Root || !IsUnusableName(g))) return g;
        }
        auto it = Placeholders.find(N);
        return it != Placeholders.end() ? it->second : nullptr;
    }

    // The placeholder for record N, made on first use and hung under the root.
    PFileInfo PlaceholderFor(uint64_t N) {
        auto it = Placeholders.find(N);
        if (it != Placeholders.end()) return it->second;
        PFileInfo p = Scaner->NewPlaceholderDir(N, Root);
        Scaner->FPlaceholders.push_back(p);
        Placeholders.emplace(N, p);
        if (Root) {
            AddChild(Root, p);
            p->IsAddedToParent = true;
        }
        return p;
    }

    bool OnPath(PFileInfo g) const {
        if (!PathSet.empty()) return PathSet.count(g) != 0;
        return std::find(Path.begin(), Path.end(), g) != Path.end();
    }

    void PushPath(PFileInfo f) {
        Path.push_back(f);
        if (Path.size() == 64) PathSet.insert(Path.begin(), Path.end());
        else if (Path.size() > 64) PathSet.insert(f);
    }

    // Links folder F under its parent and climbs on until the root, a placeholder or a
    // folder linked before. A parent that is missing, unusable or already on the climb's
    // own path (a loop of parent references) is stood in for by a placeholder.
    void AttachToParent(PFileInfo F) {
        Path.clear();
        // Clearing a set costs its bucket count even when it is empty: a set grown by one
        // long climb is given up instead, so that later short climbs stay cheap.
        if (!PathSet.empty()) std::unordered_set<PFileInfo>().swap(PathSet);
        while (F && F != Root && !IsPlaceholder(F) && !IsUnusableName(F) && !Stopped() &&
               !F->IsAddedToParent) {
            PFileInfo g = FolderOf(F->ParentInode);
            if (g && (g == F || (g->IsAddedToParent && OnPath(g)))) g = nullptr;
            if (!g) g = PlaceholderFor(F->ParentInode);
            AddChild(g, F);
            F->IsAddedToParent = true;
            F->Parent = g;
            PushPath(F);
            F = g;
        }
    }
};

PFileInfo TNtfsScaner::NewPlaceholderDir(uint64_t RecordNumber, PFileInfo Root) {
    PFileInfo p = AllocFileInfo();
    std::string digits = std::to_string(RecordNumber);
    String name = u"Directory";
    for (char c : digits) name += char16_t(c);
    std::copy(name.begin(), name.end(), p->Name);  // at most 29 units
    p->Inode = RecordNumber;
    p->ParentInode = 5;
    DateTimeToUtcFileTime(p->CreationTime, LocalNow());
    p->Parent = Root;
    p->IsDir = true;
    return p;
}

PFileInfo TNtfsScaner::RebuildTheDirectoryTree(TPointerList& AInodeList, uint32_t AMaxInode,
                                               bool ATerminated) {
    if (AMaxInode < 16) return nullptr;
    TTreeBuild b{this, AInodeList, std::min<uint64_t>(AMaxInode, AInodeList.size()),
                 AInodeList.size() > 5 ? AInodeList[5] : nullptr, {}, {}, {}};
    std::vector<PFileInfo> unnamed;  // freed after the walk, once FItems no longer holds them
    for (uint64_t i = 0; i < b.Count; ++i) {
        if (Terminated()) break;
        PFileInfo item = AInodeList[size_t(i)];
        if (!item) continue;
        if (item->Inode == 5) {
            item->Parent = nullptr;
        } else if (NameIs(item, u".") || NameIs(item, u"..")) {
            continue;
        } else if (item->Name[0] == 0) {
            // A nameless item cannot be shown; it is freed unless something hangs below it.
            if (!item->FileItemList || item->FileItemList->Count() == 0) {
                AInodeList[size_t(i)] = nullptr;
                unnamed.push_back(item);
            }
            continue;
        } else if (!item->IsDir && !item->InUse && !item->IsAddedToParent &&
                   !(FFilterFile && FFilterNullFile && item->Size <= 0)) {
            PFileInfo parent = b.FolderOf(item->ParentInode);
            if (!parent) parent = b.PlaceholderFor(item->ParentInode);
            AddChild(parent, item);
            item->IsAddedToParent = true;
            item->Parent = parent;
            b.AttachToParent(parent);
        }
        if (ATerminated) break;
    }
    if (!unnamed.empty()) {
        std::unordered_set<PFileInfo> gone(unnamed.begin(), unnamed.end());
        std::vector<PFileInfo> keep;
        for (int k = 0; k < FItems->Count(); ++k)
            if (!gone.count(FItems->Item(k))) keep.push_back(FItems->Item(k));
        if (keep.size() != size_t(FItems->Count())) {
            FItems->Clear();
            for (PFileInfo f : keep) FItems->Add(f);
        }
        for (PFileInfo f : unnamed) {
            delete f->FileItemList;
            f->FileItemList = nullptr;
            FreeFileInfo(f);
        }
    }
    return b.Root;
}

}  // namespace delvora
