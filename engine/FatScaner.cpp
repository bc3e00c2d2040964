#include "engine/FatScaner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "engine/NtfsLayout.h"

namespace delvora {

namespace {

constexpr uint8_t kDeletedMark = 0xE5;
constexpr uint8_t kAttrDirectory = 0x10;

bool IsLongNameAttr(uint8_t Attr) { return (Attr & 0x0F) == 0x0F; }

// Bytes that may not stand in a short name.
bool IsInvalidShortNameByte(uint8_t b) {
    if (b <= 0x19) return true;
    switch (b) {
        case '"': case '*': case '+': case ',': case '.': case '/': case ':': case ';':
        case '<': case '=': case '>': case '?': case '[': case '\\': case ']': case '|':
            return true;
        default:
            return false;
    }
}

String AnsiText(const uint8_t* Bytes, int Count) {
    if (Count <= 0) return String();
    char16_t buf[16];
    int n = plat::MultiByteToWideChar(plat::CP_ACP_, 0, reinterpret_cast<const char*>(Bytes),
                                      Count, buf, 16);
    if (n <= 0) return String();
    return String(buf, size_t(n));
}

// Removes leading and trailing characters up to U+0020.
String TrimBlanks(const String& s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return s.substr(b, e - b);
}

// The short name: base, then "." and the extension when there is one.
String ShortName(const TFAT_DirEntry& Entry) {
    const uint8_t* name = Entry.Name;
    int len = 0;
    while (len < 11 && name[len] != 0) ++len;
    String base = TrimBlanks(AnsiText(name, std::min(len, 8)));
    String ext = len > 8 ? TrimBlanks(AnsiText(name + 8, len - 8)) : String();
    return ext.empty() ? base : base + u"." + ext;
}

// Puts one long-name entry's part in front of Name. Only the first 255 units of a name are
// kept, and they depend only on the first 255 units of what follows the part.
void PrependLongNamePart(String& Name, const TFAT_DirEntry& Entry) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&Entry);
    // Each of the three pieces ends at a NUL; a piece that starts with 0xFFFF is padding.
    String part = LoadUtf16(b + 1, 5, true);
    if (LoadLE<uint16_t>(b + 14) != 0xFFFF) part += LoadUtf16(b + 14, 6, true);
    if (LoadLE<uint16_t>(b + 28) != 0xFFFF) part += LoadUtf16(b + 28, 2, true);
    Name.insert(0, part);
    if (Name.size() > 255) Name.resize(255);
}

// A FAT date and time (local) as UTC; 0 when the date or the time is not a valid one.
TFileTime DosTimeToUtc(uint16_t Date, uint16_t Time) {
    TFileTime local{}, utc{};
    if (!plat::DosDateTimeToFileTime(Date, Time, &local)) return TFileTime{};
    if (!plat::LocalFileTimeToFileTime(&local, &utc)) return TFileTime{};
    return utc;
}

// A name read from the volume becomes one leaf name: separators, drive colons and control
// characters become "_". A file's empty, "." or ".." name becomes "_" as well; folders keep
// those, so that the walk passes them over.
String LeafName(String Name, bool IsDir) {
    for (char16_t& c : Name)
        if (c == u'\\' || c == u'/' || c == u':' || c < 0x20) c = u'_';
    if (!IsDir && (Name.empty() || Name == u"." || Name == u"..")) Name = u"_";
    return Name;
}

// Whether the walk passes over a folder of this name (empty, "." or "..").
bool IsSkippedName(const TFileInfo* Item) {
    const char16_t* n = Item->Name;
    if (n[0] == 0) return true;
    if (n[0] == u'.' && n[1] == 0) return true;
    return n[0] == u'.' && n[1] == u'.' && n[2] == 0;
}

}  // namespace

// ---- construction, caches, geometry

TFatScaner::~TFatScaner() {
    ReleaseItems();
    delete FTmpDirs;
}

void TFatScaner::AfterCreate() {
    FAllowOccupied = true;
    FTmpDirs = new TFileItems;
}

void TFatScaner::Clear() {
    TDiskScaner::Clear();
    if (FTmpDirs) FTmpDirs->Clear();
    FBuffer.clear();
    FBufferValid = false;
    FPrevOffset = 0;
    FFatBuffer.clear();
    FFatValid = false;
    FPrevFatSec = 0;
    FFatNextValid = false;
    FFatNextSec = 0;
    FBadTableSectors.clear();
}

bool TFatScaner::Init() {
    TDiskScaner::Init();
    std::memset(&FBPB, 0, sizeof FBPB);
    uint8_t sector[kFirstSectorBytes];
    if (!ReadFirstSector(FHandle, sector)) return false;
    FClusterSize = 0;
    std::memcpy(&FBPB, sector, sizeof FBPB);
    // Offsets are counted in the volume's own sectors: 512 bytes, or up to 4,096 on drives
    // of larger sectors, which refuse reads of anything but whole sectors.
    const uint32_t bps = FBPB.BytsPerSec;
    if (bps < 512 || bps > kFirstSectorBytes || (bps & (bps - 1)) != 0) return false;
    FSectorBytes = bps;
    FClusterSize = uint32_t(FBPB.SecPerClus) * FBPB.BytsPerSec;
    FRootDirSectors = (uint32_t(FBPB.RootEntCnt) * 32 + FBPB.BytsPerSec - 1) / FBPB.BytsPerSec;
    return true;
}

bool TFatScaner::ComputeGeometry(bool Fat32) {
    FClustersCount = 0;
    uint64_t fatSz = FBPB.FATSz16 != 0 ? FBPB.FATSz16 : FBPB._32_FatSz32;
    // The boot sector is a reserved sector, and a volume has one table or two (the second a
    // mirror of the first): anything else cannot be laid out as a FAT volume.
    if (FBPB.ResSecCnt == 0 || FBPB.NumFATs == 0 || FBPB.NumFATs > 2 || fatSz == 0) return false;
    uint64_t fatBytes = fatSz * FSectorBytes;
    uint64_t firstData = uint64_t(FBPB.ResSecCnt) + uint64_t(FBPB.NumFATs) * fatSz + FRootDirSectors;
    uint32_t total = FBPB.TotSec16 != 0 ? FBPB.TotSec16 : FBPB.TotSec32;
    // The boot sector's count is only a claim: the volume may be shorter than it says, and
    // every count and chain below is bounded by the sectors that can really be read.
    total = uint32_t(ReadableSectors(FHandle, total, FSectorBytes));
    // A data area that begins past the end of the volume leaves nothing to read.
    if (fatBytes > 0xFFFFFFFFu || firstData > total) return false;
    const uint32_t clusters = (total - uint32_t(firstData)) / FBPB.SecPerClus;
    // The table holds an entry for every cluster, the two reserved entries included.
    const uint64_t entries = uint64_t(clusters) + 2;
    const uint64_t tableBytes = Fat32 ? entries * 4 : FFat12 ? (entries * 3 + 1) / 2 : entries * 2;
    if (tableBytes > fatBytes) return false;
    FFatSize = uint32_t(fatBytes);
    FFirstDataSector = uint32_t(firstData);
    FFirstDataOffset = int64_t(firstData) * FSectorBytes;
    FTotalSectors = total;
    FActiveFat = 0;
    FMirrored = true;
    if (Fat32 && (FBPB._32_ExtFlags & 0x80) != 0) {
        // Mirroring is off: only the active table is kept up to date.
        FMirrored = false;
        FActiveFat = uint8_t(FBPB._32_ExtFlags & 0x0F);
        // An index that names no table of the volume falls back to the first table.
        if (FActiveFat >= FBPB.NumFATs) FActiveFat = 0;
    }
    if (!TablesBeginWithFatId()) return false;
    FClustersCount = clusters;
    return true;
}

// ---- allocation table

uint64_t TFatScaner::TableSector(uint32_t Copy, uint32_t Index) const {
    return uint64_t(FBPB.ResSecCnt) + uint64_t(Copy) * (FFatSize / FSectorBytes) + Index;
}

bool TFatScaner::LoadTableCopySector(uint64_t Sector, std::vector<uint8_t>& Buffer,
                                     uint32_t& Held, bool& Valid) {
    if (Buffer.size() != FSectorBytes) {
        Buffer.assign(FSectorBytes, 0);
        Valid = false;
    }
    if (Sector > 0xFFFFFFFFu) return false;
    if (Valid && Held == uint32_t(Sector)) return true;
    if (FBadTableSectors.count(Sector)) return false;
    // A failed read may have changed the buffer: it holds no sector until a read succeeds.
    Valid = false;
    if (ReadDiskDataBuffered(FHandle, Buffer.data(), FSectorBytes,
                             int64_t(Sector) * FSectorBytes) != FSectorBytes) {
        try {
            FBadTableSectors.insert(Sector);
        } catch (const std::bad_alloc&) {
        }
        return false;
    }
    Held = uint32_t(Sector);
    Valid = true;
    return true;
}

bool TFatScaner::LoadTableSector(uint32_t Index, std::vector<uint8_t>& Buffer, uint32_t& Held,
                                 bool& Valid) {
    if (FBPB.NumFATs == 0) return false;
    const uint32_t copies = FMirrored ? FBPB.NumFATs : 1;
    for (uint32_t i = 0; i < copies; ++i) {
        const uint32_t copy = (FActiveFat + i) % FBPB.NumFATs;
        if (LoadTableCopySector(TableSector(copy, Index), Buffer, Held, Valid)) return true;
    }
    return false;
}

bool TFatScaner::TablesBeginWithFatId() {
    const uint32_t fatId = EOC & ~0xFu;
    bool anyRead = false;
    for (uint32_t copy = 0; copy < FBPB.NumFATs; ++copy) {
        if (!LoadTableCopySector(TableSector(copy, 0), FFatBuffer, FPrevFatSec, FFatValid))
            continue;
        anyRead = true;
        FEntryOffset = 0;
        if (GetFatEntryValue(0) >= fatId) return true;
    }
    return !anyRead;
}

uint32_t TFatScaner::GetNextCluster(uint32_t ClusNum) {
    GetFatEntry(ClusNum);
    // The entry lies whole in the active table's sector already held.
    if (FFatValid && FPrevFatSec == FFatSector && !(FFat12 && FEntryOffset == FSectorBytes - 1))
        return GetFatEntryValue(ClusNum);
    const uint32_t index = FFatSector - uint32_t(TableSector(FActiveFat, 0));
    if (!LoadTableSector(index, FFatBuffer, FPrevFatSec, FFatValid)) return kFatEntryUnknown;
    if (FFat12 && FEntryOffset == FSectorBytes - 1) {
        // The entry's second byte is the first byte of the next table sector.
        if (!LoadTableSector(index + 1, FFatNextBuffer, FFatNextSec, FFatNextValid))
            return kFatEntryUnknown;
    }
    return GetFatEntryValue(ClusNum);
}

bool TFatScaner::IsClusterFree(int64_t ClusNumber) {
    return GetNextCluster(uint32_t(uint64_t(ClusNumber))) == 0;
}

bool TFatScaner::IsClusterInRange(uint32_t ClusNum) const {
    return ClusNum >= 2 && uint64_t(ClusNum) <= uint64_t(FClustersCount) + 1;
}

int64_t TFatScaner::ClusterOffset(uint32_t ClusNum) const {
    return FFirstDataOffset + int64_t(uint64_t(uint32_t(ClusNum - 2)) * FClusterSize);
}

bool TFatScaner::AppendWindow(TClusChain& Chain, int64_t Offset) {
    try {
        Chain.push_back(Offset);
        return true;
    } catch (const std::bad_alloc&) {
        FStatus = FAT_STATUS_BAD_RECORD;
        return false;
    }
}

bool TFatScaner::FollowChain(uint32_t FirstCluster, TClusChain& Chain, bool LiveFolder,
                             uint64_t MaxWindows, bool* Unknown) {
    std::unordered_set<uint32_t> seen;
    if (!LiveFolder) seen.insert(FirstCluster);
    uint32_t current = FirstCluster;
    // No chain has more windows than the volume has clusters, nor a file's more than its size
    // needs.
    const uint64_t limit = std::min<uint64_t>(FClustersCount, MaxWindows);
    while (Chain.size() < limit) {
        if (LiveFolder && Terminated()) return false;
        uint32_t next = GetNextCluster(current);
        if (next == kFatEntryUnknown) {
            if (Unknown) *Unknown = true;
            break;
        }
        if (LiveFolder && next <= current) break;
        if (next == EOC || next == BAD || next == RES || next == 0) break;
        // A number outside the volume, or a cluster already in the chain, ends it.
        if (!IsClusterInRange(next)) break;
        if (!LiveFolder && !seen.insert(next).second) break;
        if (!AppendWindow(Chain, ClusterOffset(next))) return false;
        current = next;
    }
    return true;
}

void TFatScaner::GetDirClusChain(PFileInfo FileInfo) {
    if (plat::IsBadReadPtr(FileInfo, sizeof(TFileInfo)) ||
        plat::IsBadReadPtr(FileInfo->FSData, sizeof(TFatDirInfo))) {
        FStatus = FAT_STATUS_BAD_RECORD;
        return;
    }
    TFatEntryInfo& entry = static_cast<TFatDirInfo*>(FileInfo->FSData)->EntryInfo;
    TClusChain& chain = entry.ClusChain;
    chain.clear();
    if (!IsClusterInRange(entry.FirstCluster)) return;
    FileInfo->InUse = !entry.IsDeleted;
    if (entry.IsDeleted) {
        if (FileInfo->Size == 0) FileInfo->Size = FClusterSize;
        uint64_t size = uint64_t(FileInfo->Size);
        uint64_t k = FClusterSize ? size / FClusterSize + (size % FClusterSize ? 1 : 0) : 0;
        // Clusters past the last one of the volume are not taken.
        k = std::min<uint64_t>(k, uint64_t(FClustersCount) + 2 - entry.FirstCluster);
        for (uint64_t i = 0; i < k; ++i) {
            uint32_t cluster = uint32_t(entry.FirstCluster + i);
            if (!FAllowOccupied) {
                if (Terminated()) {
                    chain.clear();
                    return;
                }
                if (GetNextCluster(cluster) != 0) continue;
            }
            if (!AppendWindow(chain, ClusterOffset(cluster))) return;
        }
    } else {
        if (!AppendWindow(chain, ClusterOffset(entry.FirstCluster))) return;
        if (!FollowChain(entry.FirstCluster, chain, true)) return;
    }
    FStatus = FAT_STATUS_OK;
}

bool TFatScaner::GetFileClusChain(PFatEntryInfo EntryInfo, uint32_t FileSize) {
    if (plat::IsBadReadPtr(EntryInfo, sizeof(TFatEntryInfo))) {
        FStatus = FAT_STATUS_BAD_RECORD;
        return false;
    }
    TClusChain& chain = EntryInfo->ClusChain;
    chain.clear();
    uint32_t first = EntryInfo->FirstCluster;
    if (!IsClusterInRange(first)) return false;
    uint64_t k = FClusterSize ? FileSize / FClusterSize + (FileSize % FClusterSize ? 1 : 0) : 0;
    bool cut = false;
    if (EntryInfo->IsDeleted) {
        // The file's clusters as they lay, cut at the end of the volume.
        const uint64_t onVolume = uint64_t(FClustersCount) + 2 - first;
        cut = k > onVolume;
        k = std::min(k, onVolume);
        for (uint64_t i = 0; i < k; ++i)
            if (!AppendWindow(chain, ClusterOffset(uint32_t(first + i)))) return false;
    } else {
        if (!AppendWindow(chain, ClusterOffset(first))) return false;
        if (!FollowChain(first, chain, false, std::max<uint64_t>(k, 1), &cut)) return false;
    }
    FStatus = FAT_STATUS_OK;
    return cut;
}

// ---- FAT12 and FAT16

bool TFat12Scaner::Init() {
    FFat12 = FDisk && FDisk->FileSystem() == fsFat12;
    if (FFat12) {
        EOC = 0xFFF;
        BAD = 0xFF7;
        RES = 0xFF8;
    } else {
        EOC = 0xFFFF;
        BAD = 0xFFF7;
        RES = 0xFFF8;
    }
    bool ok = TFatScaner::Init();
    if (!ok || FClusterSize == 0) return ok;
    return ComputeGeometry(false);
}

void TFat12Scaner::GetFatEntry(uint32_t ClusNum) {
    uint32_t o = FFat12 ? ClusNum + ClusNum / 2 : ClusNum * 2;
    FFatSector = uint32_t(TableSector(0, o / FSectorBytes));
    FEntryOffset = o % FSectorBytes;
}

uint32_t TFat12Scaner::GetFatEntryValue(uint32_t ClusNum) {
    if (FFatBuffer.size() < FSectorBytes || FEntryOffset >= FSectorBytes) return 0;
    uint32_t lo = FFatBuffer[FEntryOffset];
    uint32_t hi = FEntryOffset + 1 < FSectorBytes ? FFatBuffer[FEntryOffset + 1]
                  : FFatNextBuffer.empty()         ? 0
                                                   : FFatNextBuffer[0];
    uint32_t word = lo | (hi << 8);
    if (!FFat12) return word;
    return (ClusNum & 1) ? word >> 4 : word & 0xFFF;
}

void TFat12Scaner::GetRootClusChain() {
    TFileInfo info{};
    String label = FDisk ? FDisk->VolumeLabel() : String(u"本地磁盘");
    char16_t letter = FDisk ? FDisk->DiskLetter() : u'?';
    SetItemName(info, String(1, letter) + u": (" + label + u")");
    info.Size = FDisk ? FDisk->TotalSpace() : 0;
    TFatDirInfo dir;
    // The fixed root area, read exactly: the last window ends with the area.
    int64_t start = int64_t(FBPB.ResSecCnt) * FSectorBytes + int64_t(FBPB.NumFATs) * int64_t(FFatSize);
    int64_t end = start + int64_t(FBPB.RootEntCnt) * 32;
    SetRootArea(start, end);
    FRootCluster = 0;
    if (FClusterSize == 0) throw vcl::EDivByZero("Division by zero");
    for (int64_t offset = start; offset < end; offset += FClusterSize)
        if (!AppendWindow(dir.EntryInfo.ClusChain, offset)) break;
    FRootDirIdx = AddDir(info, dir);
}

// ---- FAT32

bool TFat32Scaner::Init() {
    FFat12 = false;
    EOC = 0x0FFFFFFF;
    BAD = 0x0FFFFFF7;
    RES = 0x0FFFFFF8;
    bool ok = TFatScaner::Init();
    if (!ok || FClusterSize == 0) return ok;
    return ComputeGeometry(true);
}

void TFat32Scaner::GetFatEntry(uint32_t ClusNum) {
    uint32_t o = ClusNum * 4;
    FFatSector = uint32_t(TableSector(FActiveFat, o / FSectorBytes));
    FEntryOffset = o % FSectorBytes;
}

uint32_t TFat32Scaner::GetFatEntryValue(uint32_t) {
    if (FFatBuffer.size() < FSectorBytes || FEntryOffset + 4 > FSectorBytes) return 0;
    const uint8_t* p = FFatBuffer.data() + FEntryOffset;
    return LoadLE<uint32_t>(p) & 0x0FFFFFFF;
}

void TFat32Scaner::GetRootClusChain() {
    TFileInfo info{};
    String label = FDisk ? FDisk->VolumeLabel() : String(u"本地磁盘");
    char16_t letter = FDisk ? FDisk->DiskLetter() : u'?';
    SetItemName(info, String(1, letter) + u": (" + label + u")");
    info.Size = FDisk ? FDisk->TotalSpace() : 0;
    TFatDirInfo dir;
    SetRootArea(0, 0);
    uint32_t root = FBPB._32_RootClus;
    FRootCluster = root;
    // A root cluster outside the volume gives an empty root folder.
    if (IsClusterInRange(root) && AppendWindow(dir.EntryInfo.ClusChain, ClusterOffset(root)))
        FollowChain(root, dir.EntryInfo.ClusChain, false);
    FRootDirIdx = AddDir(info, dir);
}

// ---- directory entries

bool TFatScaner::IsValidDirEntry(const TFAT_DirEntry& DirEntry) {
    const TFAT_DirEntry& e = DirEntry;
    FStatus = FAT_STATUS_NO_ENTRY;
    if (e.Name[0] == 0) {
        FStatus = FAT_STATUS_END_OF_DIR;
        return false;
    }
    if (e.Attr > 0x3F) return false;
    if (IsLongNameAttr(e.Attr)) {
        FStatus = FAT_STATUS_OK;
        return true;
    }
    if (e.FstClusLo == 0 && e.FstClusHi == 0 && e.FileSize != 0) return false;
    uint32_t first = uint32_t(e.FstClusHi) << 16 | e.FstClusLo;
    if (uint64_t(first) > uint64_t(FClustersCount) + 1) return false;
    for (int i = 0; i < 11; ++i) {
        uint8_t b = e.Name[i];
        if (i == 0 && b == 0x05) b = kDeletedMark;
        if (IsInvalidShortNameByte(b)) return false;
    }
    FStatus = FAT_STATUS_OK;
    return true;
}

String TFatScaner::GetFatLongName(const TFAT_DirEntry* Entries, int Count) {
    String name;
    if (Count < 2 || !Entries) return name;
    for (int i = 0; i < Count - 1; ++i) PrependLongNamePart(name, Entries[i]);
    return name;
}

int64_t TFatScaner::WindowEnd(int64_t Start) const {
    if (FRootAreaEnd > FRootAreaStart && Start >= FRootAreaStart && Start < FRootAreaEnd)
        return std::min<int64_t>(Start + FClusterSize, FRootAreaEnd);
    return Start + FClusterSize;
}

bool TFatScaner::NextEntry(int64_t& Offset, TDirCursor& Cursor) const {
    Offset += 32;
    if (!Cursor.Chain || Offset < Cursor.WindowEnd) return true;
    if (Cursor.Window + 1 >= Cursor.Chain->size()) return false;
    ++Cursor.Window;
    Offset = (*Cursor.Chain)[Cursor.Window];
    Cursor.WindowEnd = WindowEnd(Offset);
    return true;
}

bool TFatScaner::FetchEntry(int64_t Offset, TFAT_DirEntry& Entry) {
    if (Offset < 0 || FClusterSize == 0) return false;
    if (FBuffer.size() != FClusterSize) {
        FBuffer.assign(FClusterSize, 0);
        FBufferValid = false;
    }
    int64_t block = (Offset / FClusterSize) * FClusterSize;
    if (Offset - block + 32 > int64_t(FClusterSize)) return false;
    if (!FBufferValid || FPrevOffset != block) {
        FBufferValid = false;
        LoadDirBlock(block);
        FPrevOffset = block;
        FBufferValid = true;
    }
    const size_t sector = size_t(Offset - block) / FSectorBytes;
    if (sector >= FBufferSectors.size() || !FBufferSectors[sector]) return false;
    std::memcpy(&Entry, FBuffer.data() + (Offset - block), sizeof Entry);
    ++FEntriesRead;
    return true;
}

void TFatScaner::LoadDirBlock(int64_t Block) {
    const uint32_t sectors = FClusterSize / FSectorBytes;
    FBufferSectors.assign(sectors, 1);
    if (ReadDiskData(FHandle, FBuffer.data(), FClusterSize, Block) >= FClusterSize) return;
    // A bad sector costs the entries it holds, not the whole block. A block none of whose
    // sectors read is held all the same, so that its entries are not tried one by one.
    for (uint32_t i = 0; i < sectors; ++i) {
        const int64_t at = int64_t(i) * FSectorBytes;
        FBufferSectors[i] =
            ReadDiskData(FHandle, FBuffer.data() + at, FSectorBytes, Block + at) >= FSectorBytes;
    }
}

void TFatScaner::ReadFileInfo(int64_t& Offset, TFileInfo& FileInfo) {
    if (FStatus != FAT_STATUS_OK) return;
    if (FClusterSize == 0) {
        FStatus = FAT_STATUS_READ_FAILED;
        return;
    }
    TDirCursor cursor = FUseCursor ? FCursor : TDirCursor{};
    int64_t offset = Offset;
    TFAT_DirEntry first;
    if (!FetchEntry(offset, first)) {
        FStatus = FAT_STATUS_READ_FAILED;
        return;
    }
    auto commit = [&] {
        Offset = offset;
        if (FUseCursor) FCursor = cursor;
    };
    if (!IsValidDirEntry(first)) {
        NextEntry(offset, cursor);
        commit();
        return;
    }

    TFAT_DirEntry shortEntry;
    String name;
    if (IsLongNameAttr(first.Attr)) {
        String longName;
        PrependLongNamePart(longName, first);
        for (;;) {
            if (!NextEntry(offset, cursor)) {
                // The set runs past the folder's last entry: it has no short entry.
                commit();
                FStatus = FAT_STATUS_NO_ENTRY;
                return;
            }
            if (!FetchEntry(offset, shortEntry)) {
                FStatus = FAT_STATUS_READ_FAILED;
                return;
            }
            if (!IsLongNameAttr(shortEntry.Attr)) break;
            PrependLongNamePart(longName, shortEntry);
        }
        NextEntry(offset, cursor);
        commit();
        if (!IsValidDirEntry(shortEntry)) return;
        name = longName.empty() ? ShortName(shortEntry) : longName;
    } else {
        shortEntry = first;
        NextEntry(offset, cursor);
        commit();
        name = ShortName(shortEntry);
    }

    bool deleted = shortEntry.Name[0] == kDeletedMark;
    bool isDir = (shortEntry.Attr & kAttrDirectory) != 0;
    if (deleted && name.size() >= 2 && name[1] == u'?') name[1] = u'$';
    SetItemName(FileInfo, LeafName(name, isDir));
    FileInfo.Attributes = shortEntry.Attr;
    FileInfo.Size = int64_t(shortEntry.FileSize);
    FileInfo.CreationTime = DosTimeToUtc(shortEntry.CrtDate, shortEntry.CrtTime);
    FileInfo.LastWriteTime = DosTimeToUtc(shortEntry.WrtDate, shortEntry.WrtTime);
    FileInfo.LastAccessTime = DosTimeToUtc(shortEntry.LstAccDate, 0);

    TFatEntryInfo* entry = new (std::nothrow) TFatEntryInfo;
    if (!entry) {
        FStatus = FAT_STATUS_BAD_RECORD;
        return;
    }
    entry->IsDeleted = deleted;
    entry->IsDir = isDir;
    entry->FirstCluster = uint32_t(shortEntry.FstClusHi) << 16 | shortEntry.FstClusLo;
    FileInfo.FSData = entry;
}

// ---- items and the tree

int TFatScaner::AddDir(const TFileInfo& FileInfo, const TFatDirInfo& DirInfo) {
    return AddDir(FileInfo, DirInfo, FTmpDirs);
}

int TFatScaner::AddDir(const TFileInfo& FileInfo, const TFatDirInfo& DirInfo,
                       TFileItems* ASubDirItems) {
    if (!ASubDirItems) return -1;
    PFileInfo raw = nullptr;
    try {
        std::unique_ptr<TFileInfo> item(new TFileInfo{});
        std::unique_ptr<TFatDirInfo> dir(new TFatDirInfo(DirInfo));
        std::memcpy(item->Name, FileInfo.Name, sizeof item->Name);
        item->Size = FileInfo.Size;
        item->Attributes = FileInfo.Attributes;
        item->CreationTime = FileInfo.CreationTime;
        item->LastWriteTime = FileInfo.LastWriteTime;
        item->LastAccessTime = FileInfo.LastAccessTime;
        item->Condition = FileInfo.Condition;
        item->Parent = FileInfo.Parent;
        item->IsDir = true;
        FOwnedDirs.push_back(item.get());
        item->FSData = dir.release();
        raw = item.release();
        return ASubDirItems->Add(raw);
    } catch (const std::bad_alloc&) {
        return -1;  // an item already made stays owned by the scanner
    }
}

int TFatScaner::AddFile(const TFileInfo& FileInfo, const TFatEntryInfo& EntryInfo) {
    PFileInfo raw = nullptr;
    try {
        std::unique_ptr<TFileInfo> item(new TFileInfo{});
        std::unique_ptr<TFatEntryInfo> entry(new TFatEntryInfo);
        entry->IsDir = EntryInfo.IsDir;
        entry->IsDeleted = EntryInfo.IsDeleted;
        entry->FirstCluster = EntryInfo.FirstCluster;
        entry->Parent = EntryInfo.Parent;
        entry->ClusChain = EntryInfo.ClusChain;
        std::memcpy(item->Name, FileInfo.Name, sizeof item->Name);
        item->Size = FileInfo.Size;
        item->Attributes = FileInfo.Attributes;
        item->CreationTime = FileInfo.CreationTime;
        item->LastWriteTime = FileInfo.LastWriteTime;
        item->LastAccessTime = FileInfo.LastAccessTime;
        item->Condition = FileInfo.Condition;
        item->Parent = FileInfo.Parent;
        FOwnedFiles.push_back(item.get());
        item->FSData = entry.release();
        raw = item.release();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    AddItem(raw);
    if (PFileInfo parent = raw->Parent) {
        if (!parent->FileItemList) parent->FileItemList = new TFileItems;
        parent->FileItemList->Add(raw);
        raw->IsAddedToParent = true;
        LinkToParents(parent);
    }
    return -1;
}

void TFatScaner::LinkToParents(PFileInfo Folder) {
    PFileInfo folder = Folder;
    while (!Terminated() && folder && !folder->IsAddedToParent) {
        PFileInfo parent = folder->Parent;
        if (!parent) return;
        if (!parent->FileItemList) parent->FileItemList = new TFileItems;
        parent->FileItemList->Add(folder);
        folder->IsAddedToParent = true;
        folder = parent;
    }
}

int TFatScaner::CalcFileCondition(PFatEntryInfo EntryInfo, uint32_t FileSize) {
    if (plat::IsBadReadPtr(EntryInfo, sizeof(TFatEntryInfo))) {
        FStatus = FAT_STATUS_BAD_RECORD;
        return 0;
    }
    uint32_t first = EntryInfo->FirstCluster;
    if (!IsClusterInRange(first)) return 0;
    uint64_t k = FClusterSize ? FileSize / FClusterSize + (FileSize % FClusterSize ? 1 : 0) : 0;
    uint64_t last = uint64_t(FClustersCount) + 1;
    uint64_t freeCount = 0;
    for (uint64_t i = 0; i < k; ++i) {
        uint64_t cluster = first + i;
        // Clusters past the end of the volume hold nothing that could be restored.
        if (cluster > last) break;
        if (IsClusterFree(int64_t(cluster))) ++freeCount;
        if (i % 16 == 0 && Terminated()) break;
    }
    uint64_t p = k ? freeCount * 100 / k : 0;
    if (p == 100) return 0;
    if (p >= 80) return 1;
    if (p >= 20) return 2;
    return 3;
}

// ---- the walk

void TFatScaner::HandleEntry(PFileInfo Folder, TFileInfo& FileInfo, TFileItems* ASubDirItems,
                             bool RootForm) {
    FileInfo.Parent = Folder;
    std::unique_ptr<TFatEntryInfo> entry(static_cast<TFatEntryInfo*>(FileInfo.FSData));
    FileInfo.FSData = nullptr;
    if (!entry) return;
    if (!RootForm && !Folder->InUse) {
        // Everything read from a deleted folder counts as deleted.
        FileInfo.InUse = false;
        entry->IsDeleted = true;
    }
    if (!entry->IsDeleted && !entry->IsDir) return;  // a live file gives no item
    entry->Parent = Folder;
    if (entry->IsDir) {
        TFatDirInfo dir;
        dir.Empty = true;
        dir.EntryInfo.IsDir = entry->IsDir;
        dir.EntryInfo.IsDeleted = entry->IsDeleted;
        dir.EntryInfo.FirstCluster = entry->FirstCluster;
        dir.EntryInfo.Parent = entry->Parent;
        if (RootForm)
            AddDir(FileInfo, dir);
        else
            AddDir(FileInfo, dir, ASubDirItems);
        return;
    }
    auto* folderDir = static_cast<TFatDirInfo*>(Folder->FSData);
    if (folderDir && folderDir->Empty) {
        PFileInfo f = Folder;
        while (f) {
            auto* d = static_cast<TFatDirInfo*>(f->FSData);
            if (!d || !d->Empty) break;
            if (!RootForm && FDisk && FDisk->Folders()) FDisk->Folders()->Add(f);
            d->Empty = false;
            f = d->EntryInfo.Parent;
        }
    }
    entry->ClusChain.clear();
    FileInfo.Condition = CalcFileCondition(entry.get(), uint32_t(uint64_t(FileInfo.Size)));
    AddFile(FileInfo, *entry);
}

void TFatScaner::ReadFolder(PFileInfo Folder, TFileItems* ASubDirItems, bool RootForm) {
    auto* dir = static_cast<TFatDirInfo*>(Folder->FSData);
    if (!dir) return;
    dir->Files.clear();
    dir->Empty = true;
    const TClusChain& chain = dir->EntryInfo.ClusChain;
    if (chain.empty()) return;

    struct TCursorScope {
        bool& flag;
        ~TCursorScope() { flag = false; }
    } scope{FUseCursor};
    FUseCursor = true;
    FCursor = TDirCursor{&chain, 0, WindowEnd(chain[0])};
    int64_t offset = chain[0];
    bool afterGap = false;  // the entry at offset follows a sector that could not be read
    while (FCursor.Window < chain.size() && !Terminated()) {
        size_t window = FCursor.Window;
        bool leave = false;
        while (FCursor.Window == window && offset < FCursor.WindowEnd) {
            TFileInfo info{};
            if (Terminated()) {
                leave = true;
                break;
            }
            if (afterGap) {
                afterGap = false;
                SkipCutLongNameSet(offset);
                continue;
            }
            ReadFileInfo(offset, info);
            if (FStatus == FAT_STATUS_OK) {
                HandleEntry(Folder, info, ASubDirItems, RootForm);
            } else if (FStatus == FAT_STATUS_READ_FAILED) {
                // An unreadable sector costs the entries it holds (and a long-name set that
                // runs into it): the folder goes on at the next sector.
                FStatus = FAT_STATUS_OK;
                offset = (offset / FSectorBytes + 1) * FSectorBytes;
                afterGap = true;
            } else if (FStatus == FAT_STATUS_END_OF_DIR) {
                FStatus = FAT_STATUS_OK;
                leave = true;
                break;
            } else {
                FStatus = FAT_STATUS_OK;
            }
        }
        // A long-name set that ran on into the next window: go on there, after the set.
        if (!leave && FCursor.Window != window) continue;
        // Leaving a window goes on with the one after it, also when the entry that ended it
        // was the window's last and the cursor has already stepped on.
        size_t next = window + 1;
        if (next >= chain.size()) break;
        FCursor.Window = next;
        offset = chain[next];
        FCursor.WindowEnd = WindowEnd(offset);
    }
}

void TFatScaner::SkipCutLongNameSet(int64_t& Offset) {
    TFAT_DirEntry entry;
    while (FetchEntry(Offset, entry) && entry.Name[0] != 0 && IsLongNameAttr(entry.Attr))
        if (!NextEntry(Offset, FCursor)) return;
}

void TFatScaner::ReadDir(int ADirIdx) {
    PFileInfo folder = FileItemAt(FTmpDirs, ADirIdx);
    if (!folder) return;
    ReadFolder(folder, nullptr, true);
}

void TFatScaner::ReadDir(PFileInfo ADirInfo, TFileItems* ASubDirItems) {
    if (!ADirInfo || !ADirInfo->IsDir) return;
    ReadFolder(ADirInfo, ASubDirItems, false);
}

bool TFatScaner::MayEnter(PFileInfo Item) const {
    if (FDepth > kFatMaxFolderDepth) return false;
    // Every folder takes a cluster of its own: a walk that entered more folders than the
    // volume has clusters is going round a damaged structure.
    if (FFoldersEntered > uint64_t(FClustersCount)) return false;
    auto* dir = static_cast<TFatDirInfo*>(Item->FSData);
    if (!dir) return true;
    // A folder on the descent path, or any folder read before, has its first cluster read.
    return FReadClusters.count(dir->EntryInfo.FirstCluster) == 0;
}

void TFatScaner::KeepUnreadClusters(TClusChain& Chain) {
    if (FClusterSize == 0) return;
    auto unread = [this](int64_t Offset) {
        if (Offset < FFirstDataOffset) return true;  // the fixed root area of FAT12/16
        uint64_t cluster = uint64_t(Offset - FFirstDataOffset) / FClusterSize + 2;
        return FReadClusters.insert(uint32_t(cluster)).second;
    };
    Chain.erase(std::remove_if(Chain.begin(), Chain.end(),
                               [&](int64_t Offset) { return !unread(Offset); }),
                Chain.end());
}

void TFatScaner::ScanForSubDirs(TFileItems* ADirItems) {
    if (!ADirItems) return;
    std::unique_ptr<TFileItems> level;
    for (int i = 0; i < ADirItems->Count() && !Terminated(); ++i) {
        PFileInfo item = ADirItems->Item(i);
        if (!item || !item->IsDir || item->Size > 0 || IsSkippedName(item)) continue;
        EnterFolder(item, level);
    }
}

void TFatScaner::EnterFolder(PFileInfo item, std::unique_ptr<TFileItems>& level) {
    if (!MayEnter(item)) return;
    FStatus = FAT_STATUS_OK;
    GetDirClusChain(item);
    if (!level) level = std::make_unique<TFileItems>();
    level->Clear();
    auto* dir = static_cast<TFatDirInfo*>(item->FSData);
    if (dir) KeepUnreadClusters(dir->EntryInfo.ClusChain);
    ++FDepth;
    ++FFoldersEntered;
    ReadDir(item, level.get());
    if (level->Count() > 0) ScanForSubDirs(level.get());
    --FDepth;
}

void TFatScaner::ScanForFiles() {
    bool ready = false;
    try {
        TDiskScaner::ScanForFiles();
        if (FDisk) FDisk->Clear();
        ready = Init() && FClusterSize != 0;
    } catch (...) {
    }
    // A boot sector without a usable geometry: the drive could not be read, which the caller
    // must be able to tell from a drive with nothing deleted. The earlier tree stays.
    if (!ready) throw EVolumeUnreadable();
    FRoot = nullptr;
    // Items of the previous scan are released now that a new tree is built.
    ReleaseItems();
    FDepth = 0;
    FReadClusters.clear();
    FFoldersEntered = 0;
    std::unique_ptr<TFileItems> level;
    bool rootUnreadable = false;
    try {
        GetRootClusChain();
        PFileInfo root = FileItemAt(FTmpDirs, FRootDirIdx);
        auto& rootChain = static_cast<TFatDirInfo*>(root->FSData)->EntryInfo.ClusChain;
        KeepUnreadClusters(rootChain);
        rootUnreadable = rootChain.empty();
        if (rootUnreadable) throw EVolumeUnreadable();
        FDepth = 1;
        // A status left over from an earlier scan would stop the root from being read.
        FStatus = FAT_STATUS_OK;
        const uint64_t entriesBefore = FEntriesRead;
        ReadDir(FRootDirIdx);
        // What can be read of the root is listed; a root of which no entry can be read
        // gives no tree.
        rootUnreadable = FEntriesRead == entriesBefore && !Terminated();
        if (rootUnreadable) throw EVolumeUnreadable();
        // The root is the drive's tree even when it holds no folder.
        if (!Terminated()) {
            FRoot = root;
            SetItemName(*root, GetRootName());
        }
        int count = FTmpDirs->Count();
        for (int idx = FRootDirIdx + 1; idx < count; ++idx) {
            if (FDisk && FDisk->OnUpdate) FDisk->OnUpdate(this, count, idx);
            if (Terminated()) break;
            PFileInfo item = FileItemAt(FTmpDirs, idx);
            if (!item->IsDir || IsSkippedName(item)) continue;
            EnterFolder(item, level);
        }
    } catch (...) {
        // The walk stops where the error arose; the tree stays as far as it was linked.
    }
    if (FTmpDirs) FTmpDirs->Clear();
    FDepth = 0;
    FReadClusters.clear();
    if (rootUnreadable) throw EVolumeUnreadable();
}

void TFatScaner::ReleaseItems() {
    if (FOwnedFiles.empty() && FOwnedDirs.empty()) return;
    if (FDisk && FDisk->Folders() && FDisk->Folders()->Count() > 0) {
        std::unordered_set<const void*> mine(FOwnedDirs.begin(), FOwnedDirs.end());
        TFileItems* folders = FDisk->Folders();
        for (int i = folders->Count() - 1; i >= 0; --i)
            if (mine.count(folders->Get(i))) folders->Delete(i);
    }
    if (FRoot && (std::find(FOwnedDirs.begin(), FOwnedDirs.end(), FRoot) != FOwnedDirs.end()))
        FRoot = nullptr;
    if (FItems) FItems->Clear();
    if (FTmpDirs) FTmpDirs->Clear();
    for (PFileInfo item : FOwnedFiles) {
        delete static_cast<TFatEntryInfo*>(item->FSData);
        delete item->FileItemList;
        delete item;
    }
    for (PFileInfo item : FOwnedDirs) {
        delete static_cast<TFatDirInfo*>(item->FSData);
        delete item->FileItemList;
        delete item;
    }
    FOwnedFiles.clear();
    FOwnedDirs.clear();
}

}  // namespace delvora
