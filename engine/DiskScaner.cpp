/*
 * Reads a volume through its raw device, tells which file system it holds and decodes NTFS records
 * straight from the disk. TDiskObject gathers the drive's facts and owns the scanner attached to
 * it, while TDiskScaner gives derived scanners a volume handle, a filtered item list and a
 * two-step start and end. TMftReader takes the geometry from the boot sector, reads MFT record 0
 * and uses its runs to locate other records. Attribute queries open a look-up context, ask it for
 * answers until null and close it. Answers reached through an attribute list are copies to be
 * freed; the others point into the record and live as long as it does.
 */
#include "engine/DiskScaner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/NtfsLayout.h"
#include "engine/PubFun.h"

namespace delvora {

namespace {

// Positions the file pointer at Offset; false when the system reports a failure.
bool SeekVolume(THandle Handle, int64_t Offset) {
    // The offset travels as two halves: 0x180000000 goes as low 0x80000000 and high 1.
    int32_t high = int32_t(uint64_t(Offset) >> 32);
    uint32_t r = plat::SetFilePointer(Handle, int32_t(uint32_t(Offset)), &high, plat::FILE_BEGIN_);
    // 0xFFFFFFFF is also a possible low half of a good position, so the last error has to confirm
    // the failure.
    return !(r == plat::INVALID_SET_FILE_POINTER_ && plat::GetLastError() != 0);
}

// Boot-sector words at raw offsets, through the one field reader.
uint16_t U16(const uint8_t* p) { return LoadLE<uint16_t>(p); }
uint32_t U32(const uint8_t* p) { return LoadLE<uint32_t>(p); }

// Keeps Windows from raising its own dialog for a drive without a medium, and puts the previous
// mode back however the scope is left. The mode belongs to the process, not to the thread.
class TErrorModeScope {
public:
    TErrorModeScope() : previous_(plat::SetErrorMode(plat::SEM_FAILCRITICALERRORS_)) {}
    ~TErrorModeScope() { plat::SetErrorMode(previous_); }

private:
    uint32_t previous_;
};

}  // namespace

// Gives the number of bytes read, 0 when the seek fails; a short count is possible, so callers
// compare it with what they asked for. Seek and read are two steps on the handle's one file
// pointer, so two threads must not share a handle here. Windows wants offsets and sizes on a raw
// volume to be whole sectors.
uint32_t ReadDiskData(THandle Handle, void* Buffer, uint32_t Size, int64_t Offset) {
    if (!SeekVolume(Handle, Offset)) return 0;
    uint32_t read = 0;
    if (!plat::ReadFile(Handle, Buffer, Size, &read)) return read;
    return read;
}

// Reads into a block of its own first, so Buffer changes only in the bytes that really arrived and
// stays as it was when nothing did.
uint32_t ReadDiskDataBuffered(THandle Handle, void* Buffer, uint32_t Size, int64_t Offset) {
    if (!SeekVolume(Handle, Offset)) return 0;
    std::vector<uint8_t> block(Size, 0);
    uint32_t read = 0;
    plat::ReadFile(Handle, block.data(), Size, &read);
    // Keeps the copy inside both buffers whatever count was reported.
    if (read > Size) read = Size;
    if (read) std::memcpy(Buffer, block.data(), read);
    return read;
}

// Buffer must have room for kFirstSectorBytes. Success promises only the first 512 bytes; what
// lies beyond them may be zeros.
bool ReadFirstSector(THandle Handle, uint8_t* Buffer) {
    std::memset(Buffer, 0, kFirstSectorBytes);
    if (ReadDiskData(Handle, Buffer, kFirstSectorBytes, 0) >= 512) return true;
    if (ReadDiskDataBuffered(Handle, Buffer, kFirstSectorBytes, 0) >= 512) return true;
    // A bad sector behind the boot sector (a FAT's first sector, on 512-byte sectors) fails
    // the whole read; the boot sector alone may still read.
    std::memset(Buffer, 0, kFirstSectorBytes);
    return ReadDiskData(Handle, Buffer, 512, 0) == 512;
}

// Finds how many sectors from the start can be read, with one read when the last claimed sector
// answers. Otherwise it bisects for the end. With 1000 claimed and 0 to 599 readable, sector 999
// fails, the bisection ends at lo = 599, the probes at 601, 603 and so on up to 855 fail, and the
// answer is 600. It is 0 for a zero claim, an unusable sector size or an unreadable sector 0.
uint64_t ReadableSectors(THandle Handle, uint64_t Claimed, uint32_t SectorBytes) {
    if (Claimed == 0 || SectorBytes == 0 || SectorBytes > kFirstSectorBytes) return 0;
    uint8_t sector[kFirstSectorBytes];
    // Up to this sector number, n * SectorBytes still fits the signed 64-bit offset.
    const uint64_t maxSector = uint64_t(INT64_MAX) / SectorBytes;
    auto readable = [&](uint64_t n) {
        return n <= maxSector &&
               ReadDiskData(Handle, sector, SectorBytes, int64_t(n * SectorBytes)) == SectorBytes;
    };
    if (readable(Claimed - 1)) return Claimed;
    if (!readable(0)) return 0;
    const uint64_t last = Claimed - 1;  // does not read
    uint64_t lo = 0;                    // reads
    // On each round lo reads and hi does not. A further sector is above lo, so lo only grows and
    // the loop must end.
    for (;;) {
        uint64_t hi = last;
        while (hi - lo > 1) {
            uint64_t mid = lo + (hi - lo) / 2;
            (readable(mid) ? lo : hi) = mid;
        }
        // A bad range inside the volume looks like its end: a sector that still reads further
        // on, looked for at doubling distances, moves the search past it.
        uint64_t further = 0;
        // The bisection has just shown that lo + 1 does not read, so the probes begin at lo + 2
        // and stay below last, which is known to fail too. Readable sectors that lie between the
        // probed distances go unnoticed.
        for (uint64_t step = 2; step < last - lo && !further; step *= 2)
            if (readable(lo + step)) further = lo + step;
        if (!further) return lo + 1;
        lo = further;
    }
}

// Bytes from 0xF4 up hold a negated power of two: 0xF4 is 256 - 244 = 12, so 4096 sectors. Smaller
// bytes are the count itself, 0 included, and callers have to deal with that 0.
uint32_t SectorsPerClusterOf(uint8_t Byte) {
    if (Byte >= 0xF4) return uint32_t(1) << (256 - Byte);
    return Byte;
}

namespace {

// Looks at the places where FAT keeps its number of FATs, its root entries and its 16-bit FAT
// size. FAT32 leaves the last two at zero but still has a number of FATs, so it does not pass.
bool LooksLikeNtfs(const uint8_t* s) {
    return s[16] == 0 && s[17] == 0 && s[18] == 0 && U16(s + 22) == 0;
}

// The 16-bit total is zero when the count does not fit it, and the 32-bit one then holds the
// number.
uint32_t FatTotalSectors(const uint8_t* s) { return U16(s + 19) ? U16(s + 19) : U32(s + 32); }

}  // namespace

// FAT kinds are told apart by their cluster count alone. With 512-byte sectors, 8 per cluster, 32
// reserved, two FATs of 1000 and a total of 1000000, the data area is 997968 sectors or 124746
// clusters: FAT32. If only 300000 sectors can be read, 37246 clusters remain and the answer is
// FAT16.
TFileSystem ClassifyBootSector(const uint8_t* Sector, uint64_t ReadableSectors) {
    const uint8_t* s = Sector;
    if (LooksLikeNtfs(s)) return fsNtfs;

    uint32_t bytsPerSec = U16(s + 11);
    uint32_t secPerClus = SectorsPerClusterOf(s[13]);
    uint32_t resSecCnt = U16(s + 14);
    uint32_t numFATs = s[16];
    uint32_t rootEntCnt = U16(s + 17);
    uint32_t totSec = uint32_t(std::min<uint64_t>(FatTotalSectors(s), ReadableSectors));
    uint32_t fatSz = U16(s + 22) ? U16(s + 22) : U32(s + 36);
    // Raised before either value is used as a divisor. DetectFileSystem and RefreshInfo do not
    // catch it, so it can also come out of TDiskObject's constructor.
    if (bytsPerSec == 0 || secPerClus == 0) throw vcl::EDivByZero("Division by zero");
    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and the 0
    // entries of FAT32 give 0.
    uint32_t rootDirSectors = (rootEntCnt * 32 + bytsPerSec - 1) / bytsPerSec;
    uint32_t dataSectors = totSec - (resSecCnt + numFATs * fatSz + rootDirSectors);
    uint32_t clusters = dataSectors / secPerClus;
    // The limits are exclusive: 4084 clusters are FAT12, 4085 are FAT16, and 65525 are FAT32.
    if (clusters < 4085) return fsFat12;
    if (clusters < 65525) return fsFat16;
    return fsFat32;
}

// Works on a handle of its own, apart from the scanner's. A null disk, a volume that does not
// open, a refused privilege and an unreadable boot sector all give fsUnknown.
TFileSystem DetectFileSystem(TDiskObject* Disk) {
    if (!Disk) return fsUnknown;
    THandle h = Disk->AllocHandle();
    if (h == INVALID_HANDLE_VALUE) return fsUnknown;
    // Declared only once the handle is known to be valid; it closes the handle on the early
    // returns and also when ClassifyBootSector throws.
    struct CloseOnExit {
        THandle h;
        ~CloseOnExit() { plat::CloseHandle(h); }
    } closer{h};
    if (!AdjustPrivilege(u"SeBackupPrivilege")) return fsUnknown;
    uint8_t sector[kFirstSectorBytes];
    if (!ReadFirstSector(h, sector)) return fsUnknown;
    // The kind follows the clusters the volume really holds, not a total it merely claims.
    uint64_t readable = ~uint64_t(0);
    // Sectors are probed only when their size is a power of two that ReadableSectors accepts.
    // Otherwise the limit stays at its maximum and the claimed total counts. NTFS needs no
    // probing, since its classification never looks at the sector count.
    const uint32_t bytsPerSec = U16(sector + 11);
    if (!LooksLikeNtfs(sector) && bytsPerSec >= 512 && bytsPerSec <= kFirstSectorBytes &&
        (bytsPerSec & (bytsPerSec - 1)) == 0)
        readable = ReadableSectors(h, FatTotalSectors(sector), bytsPerSec);
    return ClassifyBootSector(sector, readable);
}

// ---- TDiskObject

TDiskObject::TDiskObject(char16_t ADiskLetter) : FDiskLetter(ADiskLetter) {
    // Needs FDiskLetter already set, because the detection opens the device by that letter. The
    // item lists do not exist yet at this point.
    RefreshInfo();
    FFolders = std::make_unique<TFileItems>();
    FFiles = std::make_unique<TFileItems>();
    FFFR = std::make_unique<TFileItems>();
}

TDiskObject::~TDiskObject() {
    Clear();
    FFiles.reset();
    FFolders.reset();
    FFFR.reset();
    // The scanner goes last, when the three lists are already released, so its Destroy must not
    // reach for them.
    SetScaner(nullptr);
}

// The disk owns its scanner and destroys the one it replaces. Setting the same scanner again must
// do nothing, or the one in use would be destroyed. FScaner changes before the old scanner goes,
// so the disk never points at a dying object.
void TDiskObject::SetScaner(TDiskScaner* Value) {
    if (FScaner == Value) return;
    TDiskScaner* old = FScaner;
    FScaner = Value;
    if (old) old->Destroy();
}

// Empties the results but keeps the scanner attached. A failure in the scanner is swallowed so
// that the lists are still emptied and nothing escapes the destructor, which calls this too.
void TDiskObject::Clear() {
    if (FScaner) {
        try {
            FScaner->Clear();
        } catch (...) {
        }
    }
    if (FFiles) FFiles->Clear();
    if (FFolders) FFolders->Clear();
    if (FFFR) FFFR->Clear();
}

// Asks the system for everything again. A failed label, space or display name query leaves empty
// or zero values and the rest goes on.
void TDiskObject::RefreshInfo() {
    TErrorModeScope errorMode;
    String root = RootPath();
    FDriveType = int32_t(plat::GetDriveTypeW(root.c_str()));

    // One unit more than the 260 passed to the call, so the terminator written afterwards never
    // cuts a full answer.
    char16_t label[261];
    char16_t fsName[261];
    label[0] = 0;
    fsName[0] = 0;
    uint32_t maxComponent = 0, flags = 0;
    plat::GetVolumeInformationW(root.c_str(), label, 260, &FSerialNumber, &maxComponent, &flags,
                                fsName, 260);
    label[260] = 0;
    fsName[260] = 0;
    FVolumeLabel = label;
    FFileSystemName = fsName;

    uint32_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!plat::GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                 &totalClusters))
        sectorsPerCluster = bytesPerSector = freeClusters = totalClusters = 0;
    // Only the cluster size is worked out in 32 bits; the totals are widened first, since 4096
    // bytes times 2000000 clusters is already 8192000000.
    uint32_t bytesPerCluster = sectorsPerCluster * bytesPerSector;
    FTotalSpace = int64_t(uint64_t(bytesPerCluster) * totalClusters);
    FFreeSpace = int64_t(uint64_t(bytesPerCluster) * freeClusters);

    FFileSystem = DetectFileSystem(this);

    char16_t display[260];
    display[0] = 0;
    // An empty name makes GetRootName fall back to the drive letter.
    if (!plat::GetShellDisplayName(root.c_str(), display)) display[0] = 0;
    display[259] = 0;
    FDisplayName = display;
}

// Opens the volume itself: the device path has no trailing backslash, which would name the root
// folder. Write sharing is needed because a mounted volume is in use by others. Each call gives a
// new handle that the caller closes, or INVALID_HANDLE_VALUE. The result of the privilege request
// is not looked at.
THandle TDiskObject::AllocHandle() {
    EnablePrivilegeByName(u"SeDebugPrivilege");
    String device = String(u"\\\\.\\") + FDiskLetter + u":";
    return plat::CreateFileW(device.c_str(), plat::GENERIC_READ_,
                             plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_,
                             plat::OPEN_EXISTING_, 0);
}

// Refreshes the drive type only; label, sizes and file system stay as RefreshInfo left them.
bool TDiskObject::IsValidDrive() {
    TErrorModeScope errorMode;
    FDriveType = int32_t(plat::GetDriveTypeW(RootPath().c_str()));
    return FDriveType != int32_t(plat::DRIVE_NO_ROOT_DIR_);
}

String TDiskObject::VolumeLabel() const {
    // A volume without a label is shown under the Chinese words for "local disk".
    return FVolumeLabel.empty() ? String(u"本地磁盘") : FVolumeLabel;
}

// ---- TDiskScaner

TDiskScaner::TDiskScaner(TDiskObject* Disk) {
    FItems = new TFileItems;
    FDisk = Disk;
    // The scanner has its own volume handle, closed in Destroy. A failed open is not reported
    // here; the handle is then INVALID_HANDLE_VALUE.
    FHandle = OpenVolumeOfPath(Disk ? Disk->RootPath() : String());
}

// Second step of the construction. AfterCreate comes last, so what it sets replaces the defaults
// given here.
void TDiskScaner::Construct() {
    Init();
    FCallBackInterval = 1048576;
    FFilterNullFile = true;
    SetFilterFile(true);
    AfterCreate();
}

TDiskScaner::~TDiskScaner() {
    // Only reached directly when construction failed; Destroy() has done this otherwise.
    if (!destroyed_) {
        delete FItems;
        if (FHandle != INVALID_HANDLE_VALUE) plat::CloseHandle(FHandle);
    }
}

// The regular end of a scanner: Clear runs while the derived part still exists, which is no longer
// so inside the base destructor. The object deletes itself, so it must come from new and no
// pointer to it may be used afterwards.
void TDiskScaner::Destroy() {
    Clear();
    delete FItems;
    FItems = nullptr;
    if (FHandle != INVALID_HANDLE_VALUE) plat::CloseHandle(FHandle);
    // FHandle keeps its old value, so this flag is what stops the destructor from closing it a
    // second time.
    destroyed_ = true;
    delete this;
}

// An item that the filter refuses is neither stored nor freed here.
void TDiskScaner::AddItem(PFileInfo Item) {
    if (FFilterFile && !MatchFile(Item)) return;
    FItems->Add(Item);
}

// Stands in for a pure virtual method: a scanner that has items freed must bring its own version,
// since reaching this one raises.
void TDiskScaner::FreeItem(PFileInfo) { throw vcl::Exception("Abstract Error"); }

void TDiskScaner::Clear() {
    if (FItems) FItems->Clear();
}

bool TDiskScaner::Init() {
    SetTerminated(false);
    Clear();
    return true;
}

// The common start of a scan: drops the results of the previous one and withdraws an earlier
// request to stop.
void TDiskScaner::ScanForFiles() {
    Clear();
    SetTerminated(false);
}

// Folders pass whatever their size or number. Empty files are refused while FFilterNullFile is on.
// NTFS keeps its first 16 records for itself, so a file with inode 3 is refused, while 0, 5, 6 and
// everything from 16 up pass.
bool TDiskScaner::MatchFile(PFileInfo AFileItem) {
    if (!AFileItem) return false;
    if (FFilterNullFile && !AFileItem->IsDir && AFileItem->Size == 0) return false;
    if (AFileItem->IsDir) return true;
    uint64_t inode = AFileItem->Inode;
    if (inode < 16 && inode != 0 && inode != 5 && inode != 6) return false;
    return true;
}

// Switching the filter off also drops the empty-file rule, and switching it on again does not
// bring that rule back.
void TDiskScaner::SetFilterFile(bool Value) {
    if (Value == FFilterFile) return;
    FFilterFile = Value;
    if (!Value) FFilterNullFile = false;
}

// Without a shell name the result is the root path, such as "c:\", or "?:\" when there is no disk.
String TDiskScaner::GetRootName() const {
    if (FDisk && !FDisk->DisplayName().empty()) return FDisk->DisplayName();
    return String{FDisk ? FDisk->DiskLetter() : u'?', u':', u'\\'};
}

}  // namespace delvora

// ---- TMftReader

namespace delvora {

namespace {


// Record sizes outside this range make Init give up. The upper bound also limits the block that
// OpenMftRec allocates for each record.
constexpr uint32_t kMinRecordSize = 512, kMaxRecordSize = 65536;
// Bounds of what is read whole into memory: an attribute list (at most 256 KiB on NTFS), the
// "$EFS" value (the $MFT bitmap's is kMaxMftBitmapBytes).
constexpr uint64_t kMaxAttrListBytes = 1u << 20;
constexpr uint64_t kMaxEfsBytes = 16u << 20;

// The attribute's name: NameLength units at NameOffset, up to the first NUL.
String AttrName(const void* A) {
    auto* a = static_cast<const uint8_t*>(A);
    return LoadUtf16(a + NTFS_FIELD(a, TMftAttr, NameOffset), NTFS_FIELD(a, TMftAttr, NameLength),
                     true);
}

// Types answered with -1 are not kept by ReadFileInfo, so without an attribute list a look-up for
// them finds nothing.
int SlotOfType(uint32_t Type) {
    switch (Type) {
        case ATTR_DATA: return MFT_SLOT_DATA;
        case ATTR_FILE_NAME: return MFT_SLOT_FILE_NAME;
        case ATTR_STANDARD_INFORMATION: return MFT_SLOT_STANDARD_INFORMATION;
        case ATTR_ATTRIBUTE_LIST: return MFT_SLOT_ATTRIBUTE_LIST;
        case ATTR_BITMAP: return MFT_SLOT_BITMAP;
        case ATTR_LOGGED_UTILITY_STREAM: return MFT_SLOT_LOGGED_UTILITY_STREAM;
        default: return -1;
    }
}

// Offsets inside an attribute count from its own start, so the copy stays usable after its record
// is gone. Four zero bytes follow it. The caller releases it with FreeMftBlock; null means that
// memory ran out.
PMftAttr CopyAttr(const void* A) {
    uint32_t len = AttrLength(A);
    auto* copy = new (std::nothrow) uint8_t[size_t(len) + 4]();
    if (!copy) return nullptr;
    std::memcpy(copy, A, len);
    return reinterpret_cast<PMftAttr>(copy);
}

// Whether the record Rec, read as record RecNo, serves base record BaseNo (-1: not known):
// the base record itself (no base reference of its own) or an extension record that names
// it. A base record names no base at all, so it is never taken for an extension of record 0,
// whose extension records name it with a sequence number above the 48 bits.
bool ServesBaseRecord(const TMftFileRec* Rec, int64_t RecNo, int64_t BaseNo) {
    if (BaseNo < 0) return true;
    // The whole reference is compared with zero, not its masked number: an extension of record 0
    // with sequence number 1 holds 0x0001000000000000, which is non-zero here and 0 after the
    // mask.
    const uint64_t ref = uint64_t(Rec->BaseMFTRec);
    if (RecNo == BaseNo) return ref == 0;
    return ref != 0 && int64_t(ref & MFT_REF_MASK) == BaseNo;
}

// Releases an answer of a look-up when it is a copy.
void ReleaseAnswer(const TNtfsAttrLookupContext& Ctx, PMftAttr Attr) {
    // The other answers point into the middle of a record's block and must not be freed on their
    // own.
    if (Ctx.ExternalAttr) FreeMftBlock(Attr);
}

// One attribute look-up of a record's attributes of a type (any identifier), from
// InitLookupContext to CloseAttrLookupContext: it is closed however its scope is left, and
// stands for its context wherever the look-up's routines ask for one.
class TLookupScope {
public:
    TLookupScope(TMftReader& Reader, PNtfsFileInfo FileInfo, uint32_t AttrType) : FReader(Reader) {
        Reader.InitLookupContext(FileInfo, AttrType, TMftReader::ANY, FCtx);
    }
    ~TLookupScope() { FReader.CloseAttrLookupContext(FCtx); }
    TLookupScope(const TLookupScope&) = delete;
    TLookupScope& operator=(const TLookupScope&) = delete;

    operator TNtfsAttrLookupContext&() { return FCtx; }

private:
    TMftReader& FReader;
    TNtfsAttrLookupContext FCtx;
};

}  // namespace

// Counterpart of the new uint8_t[] in OpenMftRec, CopyAttr and GetEfsData; null is allowed.
void FreeMftBlock(void* Block) { delete[] static_cast<uint8_t*>(Block); }

TMftReader::TMftReader(THandle Disk) : FHandle(Disk) { Init(); }

// The volume handle is borrowed: it is not closed here, so whoever opened it closes it after the
// reader is gone.
TMftReader::~TMftReader() {
    try {
        Clear();
    } catch (...) {
    }
}

// Drops the MFT's map and bitmap but keeps the geometry, so GetMftRecOffset then answers with the
// contiguous position.
void TMftReader::Clear() {
    try {
        FMftRunList.clear();
        FMftBitmap.clear();
    } catch (...) {
    }
}

bool TMftReader::RunInVolume(int64_t Lcn, uint64_t Length) const {
    if (Lcn < 0) return false;
    // On a volume of unknown size only a cluster number must still be able to hold the end.
    if (FTotalClusters == 0) return Length <= uint64_t(INT64_MAX) - uint64_t(Lcn);
    // Compares by subtraction so that a corrupt sum cannot overflow. With 1000 clusters, a run of
    // 10 at 990 fits and one of 11 does not.
    return uint64_t(Lcn) <= FTotalClusters && Length <= FTotalClusters - uint64_t(Lcn);
}

// The order matters: records can be read only once their size is known, record 0 is found through
// the boot sector, and its runs then serve to find the others. A step that fails returns and
// leaves what was set before it.
void TMftReader::Init() {
    uint8_t block[kFirstSectorBytes];
    if (!ReadFirstSector(FHandle, block)) return;
    std::memcpy(&FBPB, block, sizeof FBPB);
    const uint32_t sectorsPerCluster = SectorsPerClusterOf(FBPB.SectorsPerCluster);

    uint32_t cpf = FBPB.ClustersPerFile;
    uint64_t recSize;
    // A negative value is the exponent of the record size in bytes: 0xF6 is widened to 0xFFFFFFF6,
    // its negation is 10, and the record has 1024 bytes.
    if ((cpf & 0xFF) >= 0x80) {
        // Negative: the upper bytes that are zero, from the top down to the first non-zero
        // one, count as 0xFF.
        uint32_t v = cpf;
        for (int shift = 24; shift >= 8; shift -= 8) {
            if (((v >> shift) & 0xFF) != 0) break;
            v |= 0xFFu << shift;
        }
        // The remainder keeps the shift in range for any input; the size check below refuses odd
        // results.
        recSize = uint64_t(1) << ((0u - v) % 32u);
    } else {
        recSize = uint64_t(FBPB.BytesPerSector) * sectorsPerCluster * cpf;
    }
    uint64_t clusterSize = uint64_t(FBPB.BytesPerSector) * sectorsPerCluster;
    // A geometry that no NTFS volume has leaves the reader empty.
    if (recSize < kMinRecordSize || recSize > kMaxRecordSize || (recSize & (recSize - 1)) ||
        clusterSize == 0 || clusterSize > kMaxClusterBytes)
        return;
    FMftRecSize = uint32_t(recSize);
    FClusterSize = uint32_t(clusterSize);
    // 0 stands for an unknown volume size, which RunInVolume treats on its own.
    FTotalClusters = FBPB.TotalSectors > 0 ? uint64_t(FBPB.TotalSectors) / sectorsPerCluster : 0;
    FMftRunList.clear();

    bool scs = false;
    if (FBPB.MFTStart < 0 || !RunInVolume(FBPB.MFTStart, 1) ||
        uint64_t(FBPB.MFTStart) > uint64_t(INT64_MAX) / FClusterSize)
        return;
    // Flags is 0 because record 0 is in use, and bit 0 would have it refused.
    PNtfsFileInfo mft = ReadFileInfo(FBPB.MFTStart * int64_t(FClusterSize), 0, scs);
    if (!mft) return;
    FMftSize = GetFileSize(mft);

    // Through an attribute list the runs gathered so far locate the next extension record
    // (the contiguous formula while there are none).
    if (!mft->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty())
        GetListedDataRuns(mft, FMftRunList, nullptr);
    else
        FMftRunList = GetFileRunList(mft);

    if (!mft->MftAttrs[MFT_SLOT_BITMAP].empty()) {
        const void* a = mft->MftAttrs[MFT_SLOT_BITMAP][0];
        // A non-resident bitmap comes in whole clusters, hence the one extra cluster in the limit.
        // If it cannot be loaded it stays empty and the reader works on without it.
        if (AttrIsNonResident(a)) {
            if (!ReadRunsData(DecompressRunList(static_cast<const TMftAttr*>(a)),
                              kMaxMftBitmapBytes + FClusterSize, FMftBitmap))
                FMftBitmap.clear();
        } else {
            uint32_t size = 0;
            const uint8_t* v = ExtractAttrData(a, size);
            // Copied, because the value lies in the record that is freed just below.
            FMftBitmap.assign(v, v + size);
        }
    }
    FreeNtfsFileInfo(mft);
}

// Checks every run and the total before allocating anything, so corrupt runs cost no memory; false
// leaves Out empty. The result is whole clusters: runs of 2 and 3 clusters of 4096 bytes give
// 20480 bytes, slack after the real end included.
bool TMftReader::ReadRunsData(const TRunList& Runs, uint64_t Limit, std::vector<uint8_t>& Out) {
    Out.clear();
    uint64_t total = 0;
    for (const TDataRun& r : Runs) {
        if (r.LCN != -1 && !RunInVolume(r.LCN, r.Length)) return false;
        // A run whose bytes a signed 64-bit offset cannot reach (on a volume of unknown size
        // nothing else bounds it) is not read.
        uint64_t first;
        if (r.LCN != -1 && (__builtin_mul_overflow(uint64_t(r.LCN), FClusterSize, &first) ||
                            first > uint64_t(INT64_MAX) - uint64_t(r.Length) * FClusterSize))
            return false;
        total += uint64_t(r.Length) * FClusterSize;
        if (total > Limit) return false;
    }
    try {
        Out.assign(size_t(total), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t at = 0;
    for (const TDataRun& r : Runs) {
        // The read below narrows this to 32 bits, which holds as long as callers pass a Limit
        // under 4 GiB.
        uint64_t bytes = uint64_t(r.Length) * FClusterSize;
        if (r.LCN != -1 && bytes)  // a sparse run, or a failed read, leaves zeros
            ReadDiskData(FHandle, Out.data() + at, uint32_t(bytes),
                         int64_t(uint64_t(r.LCN) * FClusterSize));
        // Moves on for sparse and failed runs too, so the later runs keep their place in the
        // stream.
        at += size_t(bytes);
    }
    return true;
}

int64_t TMftReader::GetMftRecOffset(int64_t MftRef) const {
    // Byte positions are worked out in 64 bits unsigned; one that a signed 64-bit offset
    // cannot hold is no record.
    constexpr uint64_t kMax = uint64_t(INT64_MAX);
    if (MftRef < 0 || (FMftRecSize && uint64_t(MftRef) > kMax / FMftRecSize)) return -1;
    const uint64_t rel = uint64_t(MftRef) * FMftRecSize;
    uint64_t start = 0;
    if (FClusterSize) {
        if (FBPB.MFTStart < 0 || uint64_t(FBPB.MFTStart) > kMax / FClusterSize) return -1;
        start = uint64_t(FBPB.MFTStart) * FClusterSize;
    }
    // Tested before the addition, which could otherwise overflow.
    if (rel > kMax - start) return -1;
    const int64_t contiguous = int64_t(start + rel);
    if (FMftRunList.empty() || FClusterSize == 0) return contiguous;
    // Records are mapped by VCN: the record's byte position in the $MFT's data.
    uint64_t vcn = rel / FClusterSize;
    // With 1024-byte records and 4096-byte clusters, record 10 starts at byte 10240 of the MFT, in
    // VCN 2. A run at VCN 0 with LCN 786432 puts it at 786432 * 4096 + 10240 = 3221235712.
    for (const TDataRun& r : FMftRunList) {
        if (r.VCN < 0 || vcn < uint64_t(r.VCN) || vcn - uint64_t(r.VCN) >= r.Length) continue;
        if (r.LCN < 0) return -1;  // inside a sparse run: no record
        const uint64_t inRun = rel - uint64_t(r.VCN) * FClusterSize;
        if (uint64_t(r.LCN) > kMax / FClusterSize ||
            inRun > kMax - uint64_t(r.LCN) * FClusterSize)
            return -1;
        return int64_t(uint64_t(r.LCN) * FClusterSize + inRun);
    }
    // No known run covers the record, which can happen while the runs are still being gathered.
    return contiguous;
}

// Gives a new block that the caller releases with FreeMftBlock. A short read or a failed fix-up
// gives null: the last two bytes of each sector hold check values on disk, so the block must not
// be parsed before ApplyMftFixup has accepted it.
PMftFileRec TMftReader::OpenMftRec(int64_t Offset) {
    if (FMftRecSize == 0 || Offset < 0) return nullptr;
    auto* block = new (std::nothrow) uint8_t[FMftRecSize]();
    if (!block) return nullptr;
    if (ReadDiskData(FHandle, block, FMftRecSize, Offset) != FMftRecSize ||
        !ApplyMftFixup(FBPB.BytesPerSector, block, FMftRecSize)) {
        delete[] block;
        return nullptr;
    }
    return reinterpret_cast<PMftFileRec>(block);
}

// Scs separates the two kinds of null: false when the record could not be read, true when it was
// read but declined. The result owns the record's block, and its attribute pointers lead into that
// block, so all of it is released together through FreeNtfsFileInfo.
PNtfsFileInfo TMftReader::ReadFileInfo(int64_t Offset, uint32_t Flags, bool& Scs) {
    Scs = false;
    PMftFileRec rec = OpenMftRec(Offset);
    if (!rec) return nullptr;
    Scs = true;
    // Bit 0 of Flags asks for deleted base records only: one in use, or one that names a base
    // record, is declined.
    if ((Flags & 1) && ((rec->Flags & 1) || (uint64_t(rec->BaseMFTRec) & MFT_REF_MASK))) {
        FreeMftBlock(rec);
        return nullptr;
    }
    if (rec->USAOffset >= FMftRecSize) {
        FreeMftBlock(rec);
        return nullptr;
    }
    auto* info = new TNtfsFileInfo;
    info->Deleted = (rec->Flags & 1) == 0;
    info->IsDir = (rec->Flags & 2) != 0;
    // Comes from the reader's current state and not from Offset, unlike RecordNo, which the record
    // itself supplies.
    info->MftRef = FCurMftRef;
    info->MftRec = rec;
    info->MftRecSize = FMftRecSize;
    // The record's own number, when its header has the field: the update-sequence array and
    // the first attribute both start at 48 or later (older volumes keep the array at 42).
    if (rec->USAOffset >= sizeof(TMftFileRec) && rec->UpdateSeqOffset >= sizeof(TMftFileRec))
        info->RecordNo = rec->RecNumber;

    TAttrCursor attrs(reinterpret_cast<const uint8_t*>(rec), rec->USAOffset, FMftRecSize);
    while (const uint8_t* a = attrs.Next()) {
        int slot = SlotOfType(NTFS_FIELD(a, TMftAttr, AttrType));
        // A slot can hold several attributes, such as a file's unnamed data and its named streams,
        // in record order.
        if (slot >= 0) info->MftAttrs[slot].push_back(const_cast<uint8_t*>(a));
    }
    return info;
}

// Gives the first attribute that matches both values, ANY matching everything. The answer points
// into MftRec and ends with it.
PMftAttr TMftReader::FindAttribute(PMftFileRec MftRec, uint32_t AttrType, uint32_t AttrId) const {
    if (!MftRec || FMftRecSize == 0) return nullptr;
    TAttrCursor attrs(reinterpret_cast<const uint8_t*>(MftRec), MftRec->USAOffset, FMftRecSize);
    while (const uint8_t* a = attrs.Next()) {
        if ((AttrType == ANY || NTFS_FIELD(a, TMftAttr, AttrType) == AttrType) &&
            (AttrId == ANY || NTFS_FIELD(a, TMftAttr, AttrID) == AttrId))
            return reinterpret_cast<PMftAttr>(const_cast<uint8_t*>(a));
    }
    return nullptr;
}

void TMftReader::InitLookupContext(PNtfsFileInfo FileInfo, uint32_t AttrType, uint32_t AttrId,
                                   TNtfsAttrLookupContext& LkpCtx) const {
    LkpCtx = TNtfsAttrLookupContext{};
    LkpCtx.FileInfo = FileInfo;
    LkpCtx.AttrType = AttrType;
    LkpCtx.AttrId = AttrId;
    if (!FileInfo) return;
    // With an attribute list the slots are not used at all, because the list also names the
    // attributes that lie in the base record. FirstTime leaves the loading of the list to the
    // first look-up.
    if (!FileInfo->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty()) {
        LkpCtx.SearchCtx.FirstTime = true;
        return;
    }
    int slot = AttrType == ATTR_ATTRIBUTE_LIST ? -1 : SlotOfType(AttrType);
    LkpCtx.Attrs = slot >= 0 ? &FileInfo->MftAttrs[slot] : nullptr;
    LkpCtx.CurAttrIdx = 0;
}

// Each call gives the next answer, and null at the end. ExternalAttr is set on every call and
// tells whether the answer is a copy, so each answer goes to ReleaseAnswer before the next call.
PMftAttr TMftReader::LookupAttribute(TNtfsAttrLookupContext& LkpCtx) {
    PNtfsFileInfo fi = LkpCtx.FileInfo;
    if (!fi) return nullptr;
    if (!fi->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty()) {
        LkpCtx.ExternalAttr = true;
        return FindExternalAttribute(fi, LkpCtx.AttrType, LkpCtx.AttrId, LkpCtx.SearchCtx);
    }
    LkpCtx.ExternalAttr = false;
    if (!LkpCtx.Attrs || size_t(LkpCtx.CurAttrIdx) >= LkpCtx.Attrs->size()) return nullptr;
    return static_cast<PMftAttr>((*LkpCtx.Attrs)[size_t(LkpCtx.CurAttrIdx++)]);
}

// Continues at CurEntry, so repeated calls go through the list once. An entry whose record is
// unreadable, belongs to another file or lacks the attribute is passed over, and the rest can
// still be found.
PMftAttr TMftReader::FindExternalAttribute(PNtfsFileInfo FileInfo, uint32_t AttrType,
                                           uint32_t AttrId, TNtfsAttrSearchContext& SrchCtx) {
    if (!FileInfo || FileInfo->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty()) return nullptr;
    if (!LoadAttrList(FileInfo, SrchCtx)) return nullptr;

    const int64_t baseNo = FileInfo->RecordNo;
    while (SrchCtx.CurEntry) {
        uint64_t at = uint64_t(SrchCtx.CurEntry - SrchCtx.Data);
        // The entry's fixed part must lie in the list, and its length must cover it.
        if (at >= SrchCtx.Size || SrchCtx.Size - at < sizeof(TMftAttrListEntry)) break;
        const uint8_t* e = SrchCtx.CurEntry;
        uint32_t recLength = NTFS_FIELD(e, TMftAttrListEntry, RecLength);
        // A length of at least the fixed part also guarantees progress; the zeros after the last
        // entry of a non-resident list end the walk here.
        if (recLength < sizeof(TMftAttrListEntry) || recLength > SrchCtx.Size - at) break;
        uint32_t type = NTFS_FIELD(e, TMftAttrListEntry, AttrType);
        uint32_t id = NTFS_FIELD(e, TMftAttrListEntry, AttrID);
        // Moved on before the record is opened, so a skipped entry and an answered one both resume
        // at the next.
        SrchCtx.CurEntry += recLength;
        if (!((AttrType == ANY || type == AttrType) && (AttrId == ANY || id == AttrId))) continue;

        int64_t recNo = int64_t(uint64_t(NTFS_FIELD(e, TMftAttrListEntry, BaseFileRef)) & MFT_REF_MASK);
        PMftFileRec rec = HeldRecord(SrchCtx, recNo);
        if (!rec) continue;
        PMftAttr found = ServesBaseRecord(rec, recNo, baseNo) ? FindAttribute(rec, type, id) : nullptr;
        // A copy is needed because the held record is replaced as soon as an entry names another
        // one.
        PMftAttr copy = found ? CopyAttr(found) : nullptr;
        if (copy) return copy;
    }
    // Makes the end final: later calls find no entry and give null again.
    SrchCtx.CurEntry = nullptr;
    return nullptr;
}

// Loads the list once per context; later calls only tell whether there is one and leave CurEntry
// alone. A resident list is not copied, so Data points into the record and FileInfo must outlive
// the context. After a failed load FirstTime stays true and the next call tries again.
bool TMftReader::LoadAttrList(PNtfsFileInfo FileInfo, TNtfsAttrSearchContext& SrchCtx) {
    SrchCtx.Attr = static_cast<PMftAttr>(FileInfo->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST][0]);
    if (SrchCtx.FirstTime) {
        if (AttrIsNonResident(SrchCtx.Attr)) {
            if (!ReadRunsData(DecompressRunList(SrchCtx.Attr), kMaxAttrListBytes,
                              SrchCtx.Buffer)) {
                SrchCtx.Buffer.clear();
                SrchCtx.Buffer.shrink_to_fit();
                return false;
            }
            SrchCtx.Data = SrchCtx.Buffer.data();
            SrchCtx.Size = uint32_t(SrchCtx.Buffer.size());
        } else {
            uint32_t size = 0;
            SrchCtx.Data = const_cast<uint8_t*>(ExtractAttrData(SrchCtx.Attr, size));
            SrchCtx.Size = size;
        }
        SrchCtx.CurEntry = SrchCtx.Data;
        SrchCtx.FirstTime = false;
    }
    return SrchCtx.Size != 0 && SrchCtx.Data;
}

// Appends the runs of the unnamed $DATA as one unbroken stretch from VCN 0. If extents cover 0 to
// 999 and 1000 to 1499 and the next starts at 1800, the walk stops and the first 1500 clusters
// stand. True means that at least one extent was taken. Runs may be the reader's own MFT map, in
// which case each extent helps to find the next record.
bool TMftReader::GetListedDataRuns(PNtfsFileInfo FileInfo, TRunList& Runs, int64_t* Size,
                                   uint8_t* Exponent) {
    if (Size) *Size = 0;
    if (Exponent) *Exponent = 0;
    if (!FileInfo || FileInfo->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty()) return false;
    TNtfsAttrSearchContext ctx;
    ctx.FirstTime = true;
    if (!LoadAttrList(FileInfo, ctx)) {
        CloseAttrSearchContext(ctx);
        return false;
    }
    const int64_t baseNo = FileInfo->RecordNo;
    uint64_t next = 0;  // the first VCN the runs so far do not cover
    bool found = false;
    try {
        for (uint32_t at = 0; at < ctx.Size && ctx.Size - at >= sizeof(TMftAttrListEntry);) {
            const uint8_t* e = ctx.Data + at;
            const uint32_t recLength = NTFS_FIELD(e, TMftAttrListEntry, RecLength);
            if (recLength < sizeof(TMftAttrListEntry) || recLength > ctx.Size - at) break;
            at += recLength;
            // Only the unnamed $DATA's extents; a named stream's are passed over unread.
            if (NTFS_FIELD(e, TMftAttrListEntry, AttrType) != ATTR_DATA ||
                NTFS_FIELD(e, TMftAttrListEntry, NameLength) != 0)
                continue;
            if (uint64_t(NTFS_FIELD(e, TMftAttrListEntry, StartingVCN)) != next) break;  // gap or repeat
            const int64_t recNo =
                int64_t(uint64_t(NTFS_FIELD(e, TMftAttrListEntry, BaseFileRef)) & MFT_REF_MASK);
            const PMftFileRec held = HeldRecord(ctx, recNo);
            if (!held || !ServesBaseRecord(held, recNo, baseNo)) break;
            // The identifier is needed because one record can hold several $DATA attributes. The
            // checks after it make sure that the attribute agrees with its list entry.
            const PMftAttr a = FindAttribute(held, ATTR_DATA, NTFS_FIELD(e, TMftAttrListEntry, AttrID));
            if (!a || !AttrIsNonResident(a) || NTFS_FIELD(a, TMftAttr, NameLength) != 0 ||
                uint64_t(NTFS_FIELD(a, TMftNonResidentAttr, StartVcn)) != next)
                break;
            TRunList runs = DecompressRunList(a);
            if (runs.empty()) break;
            const uint64_t end = uint64_t(runs.back().VCN) + runs.back().Length;
            // An extent that covers nothing new ends the walk.
            if (end <= next) break;
            // Size and compression are taken from the first extent only, as NTFS records the sizes
            // of a stream there.
            if (next == 0 && Size) *Size = NTFS_FIELD(a, TMftNonResidentAttr, RealSize);
            if (next == 0 && Exponent && AttrIsCompressed(a)) *Exponent = CompressedExponentOf(a);
            Runs.insert(Runs.end(), runs.begin(), runs.end());
            next = end;
            found = true;
        }
    } catch (const std::bad_alloc&) {
        // Part of the runs would pass for the whole file, so none are kept.
        Runs.clear();
        found = false;
    }
    CloseAttrSearchContext(ctx);
    return found;
}

// Holds one record at a time, since neighbouring entries often name the same one. A failed read is
// remembered as well, so the record is not tried again for the next entry. The pointer is valid
// until another number is asked for.
PMftFileRec TMftReader::HeldRecord(TNtfsAttrSearchContext& SrchCtx, int64_t RecNo) {
    if (RecNo != SrchCtx.HeldRecordNo) {
        SrchCtx.HeldRecord.reset();
        SrchCtx.HeldRecordNo = RecNo;
        const int64_t off = GetMftRecOffset(RecNo);
        // Rules out -1 and also position 0, where the boot sector lies.
        if (off > 0) SrchCtx.HeldRecord.reset(reinterpret_cast<uint8_t*>(OpenMftRec(off)));
    }
    return reinterpret_cast<PMftFileRec>(SrchCtx.HeldRecord.get());
}

void TMftReader::CloseAttrSearchContext(TNtfsAttrSearchContext& SrchCtx) {
    try {
        SrchCtx.Buffer.clear();
        SrchCtx.Buffer.shrink_to_fit();
    } catch (...) {
    }
    SrchCtx.HeldRecord.reset();
    SrchCtx.HeldRecordNo = -1;
    SrchCtx.Data = nullptr;
    SrchCtx.CurEntry = nullptr;
    SrchCtx.Size = 0;
}

// Without a list the context only borrows a slot of FileInfo, so there is nothing to release.
void TMftReader::CloseAttrLookupContext(TNtfsAttrLookupContext& LkpCtx) {
    if (LkpCtx.FileInfo && !LkpCtx.FileInfo->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty())
        CloseAttrSearchContext(LkpCtx.SearchCtx);
}

// Gives the value of a resident attribute, but only the encoded mapping pairs of a non-resident
// one, never its content. The pointer leads into Attr. Callers that want the value must therefore
// check which kind they have.
const uint8_t* TMftReader::ExtractAttrData(const void* Attr, uint32_t& DataSize) const {
    auto* a = static_cast<const uint8_t*>(Attr);
    DataSize = 0;
    if (!a) return nullptr;
    if (!AttrIsNonResident(a)) {
        DataSize = NTFS_FIELD(a, TMftResidentAttr, ValueLength);
        return a + NTFS_FIELD(a, TMftResidentAttr, ValueOffset);
    }
    uint32_t po = NTFS_FIELD(a, TMftNonResidentAttr, MappingPairsOffset);
    DataSize = AttrLength(a) - po;
    return a + po;
}

namespace {

// No NTFS stream reaches this VCN (Windows keeps a file below 2^32 clusters): a run that
// would go past it ends the list, so a corrupt length cannot make its pieces fill memory.
constexpr int64_t kMaxRunListVcn = int64_t(1) << 40;

// Appends a run of Length clusters at Vcn (Lcn -1: sparse) as runs of at most the 32 bits
// that a run's length holds, each with its own VCN and LCN.
void AppendRun(TRunList& List, int64_t Vcn, int64_t Lcn, uint64_t Length) {
    // A run of 5000000000 clusters at VCN 0 and LCN 100 becomes one of 4294967295 and one of
    // 705032705, the second at VCN 4294967295 and LCN 4294967395. A length of 0 still adds one
    // empty run.
    constexpr uint64_t kMaxPiece = UINT32_MAX;
    uint64_t done = 0;
    do {
        const uint64_t piece = std::min(Length - done, kMaxPiece);
        List.push_back({Vcn + int64_t(done), Lcn < 0 ? -1 : Lcn + int64_t(done), uint32_t(piece)});
        done += piece;
    } while (done < Length);
}

}  // namespace

// Each pair holds a length and a distance from the previous LCN. From VCN 0, the pairs (16, 1000),
// (8, 0) and (4, -200) give 16 clusters at LCN 1000, 8 sparse ones at VCN 16, and 4 at LCN 800
// from VCN 24. A malformed pair ends the list and the runs before it stay; running out of memory
// empties it.
TRunList TMftReader::DecompressRunList(const TMftAttr* Attr) const {
    TRunList list;
    auto* a = reinterpret_cast<const uint8_t*>(Attr);
    if (!a || !AttrIsNonResident(a)) return list;
    uint32_t len = AttrLength(a), po = NTFS_FIELD(a, TMftNonResidentAttr, MappingPairsOffset);
    if (po >= len) return list;
    // Starting at the extent's own VCN lets callers join the runs of several extents.
    int64_t vcn = NTFS_FIELD(a, TMftNonResidentAttr, StartVcn);
    int64_t lcn = 0;
    TMappingPairsCursor cursor(a + po, len - po);
    TMappingPair pair;
    try {
        while (cursor.Next(pair)) {
            if (pair.LengthBytes == 0) break;  // malformed: the runs before it stand
            // The length is tested first, so its cast to a signed number and the subtraction
            // cannot overflow.
            if (pair.Length > uint64_t(kMaxRunListVcn) || vcn > kMaxRunListVcn - int64_t(pair.Length))
                break;
            // An offset of 0, whether its field is absent or present, is a sparse run and
            // leaves the base where it is, as the scan's decoding of the same pairs does.
            int64_t runLcn = -1;
            if (pair.Offset != 0) {
                // Added as unsigned numbers, where a wrap is defined; RunInVolume then refuses a
                // negative result.
                lcn = int64_t(uint64_t(lcn) + uint64_t(pair.Offset));
                if (!RunInVolume(lcn, pair.Length)) break;  // outside the volume: the list ends
                runLcn = lcn;
            }
            AppendRun(list, vcn, runLcn, pair.Length);
            vcn += int64_t(pair.Length);
        }
    } catch (const std::bad_alloc&) {
        list.clear();
    }
    return list;
}

// Takes the first unnamed $DATA and notes its compression unit in FileInfo on the way. The result
// is 0 for an empty file and also when there is no such attribute.
int64_t TMftReader::GetFileSize(PNtfsFileInfo FileInfo) {
    TLookupScope ctx(*this, FileInfo, ATTR_DATA);
    int64_t size = 0;
    while (PMftAttr a = LookupAttribute(ctx)) {
        // Noted now because ReleaseAnswer may free the attribute before the loop tests it.
        bool unnamed = a->NameLength == 0;
        if (unnamed) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
            if (AttrIsNonResident(a)) {
                size = NTFS_FIELD(p, TMftNonResidentAttr, RealSize);
                FileInfo->CmpUnitSize = NTFS_FIELD(p, TMftNonResidentAttr, CompressionUnit);
            } else {
                size = NTFS_FIELD(p, TMftResidentAttr, ValueLength);
                FileInfo->CmpUnitSize = 0;
            }
        }
        ReleaseAnswer(ctx, a);
        if (unnamed) break;
    }
    return size;
}

// A file whose data lies in its record has no runs, so an empty list does not mean an empty file.
TRunList TMftReader::GetFileRunList(PNtfsFileInfo FileInfo) {
    TRunList list;
    if (FileInfo && !FileInfo->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty()) {
        GetListedDataRuns(FileInfo, list, nullptr);
        return list;
    }
    TLookupScope ctx(*this, FileInfo, ATTR_DATA);
    bool failed = false;
    while (PMftAttr a = LookupAttribute(ctx)) {
        if (!failed && AttrIsNonResident(a) && a->NameLength == 0) {
            TRunList runs = DecompressRunList(a);
            try {
                list.insert(list.end(), runs.begin(), runs.end());
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        ReleaseAnswer(ctx, a);
    }
    if (failed) list.clear();
    return list;
}

// ---- file queries

String TMftReader::GetFileName(PNtfsFileInfo FileInfo) {
    // Name space 2 marks the short DOS name, which is passed over in favour of the long one. The
    // parent is set from the same attribute as the name; when none is accepted, the name is empty
    // and the parent unchanged.
    String name;
    TLookupScope ctx(*this, FileInfo, ATTR_FILE_NAME);
    while (PMftAttr a = LookupAttribute(ctx)) {
        uint32_t size = 0;
        const uint8_t* v = ExtractAttrData(a, size);
        bool taken = false;
        // The value must hold its fixed part and its name.
        constexpr uint32_t kFixed = sizeof(TMftFileNameValue);
        // The length is read only when the fixed part is there; the name itself must then fit the
        // value as well.
        const uint32_t units = size >= kFixed ? NTFS_FIELD(v, TMftFileNameValue, NameLength) : 0;
        if (!AttrIsNonResident(a) && size >= kFixed && kFixed + 2u * units <= size &&
            NTFS_FIELD(v, TMftFileNameValue, NameSpace) != 2) {
            FileInfo->ParentMftRef =
                int64_t(uint64_t(NTFS_FIELD(v, TMftFileNameValue, ParentRef)) & MFT_REF_MASK);
            name = LoadUtf16(v + kFixed, units, true);
            taken = true;
        }
        ReleaseAnswer(ctx, a);
        if (taken) break;
    }
    return name;
}

// False leaves both structures as they were, so callers must not take their times and flags for
// the file's.
bool TMftReader::GetFileStdInfo(TFileInfo& FileInfo, PNtfsFileInfo NtfsFileInfo) {
    TLookupScope ctx(*this, NtfsFileInfo, ATTR_STANDARD_INFORMATION);
    bool ok = false;
    if (PMftAttr a = LookupAttribute(ctx)) {
        uint32_t size = 0;
        const uint8_t* v = ExtractAttrData(a, size);
        if (!AttrIsNonResident(a) && size >= sizeof(TMftStdInfoValue)) {
            uint32_t attributes = NTFS_FIELD(v, TMftStdInfoValue, FileAttributes);
            uint64_t created = uint64_t(NTFS_FIELD(v, TMftStdInfoValue, CreationTime));
            uint64_t written = uint64_t(NTFS_FIELD(v, TMftStdInfoValue, ChangeTime));
            FileInfo.Attributes = attributes;
            FileInfo.CreationTime = {uint32_t(created), uint32_t(created >> 32)};
            FileInfo.LastWriteTime = {uint32_t(written), uint32_t(written >> 32)};
            NtfsFileInfo->Compressed = (attributes & 0x800) != 0;
            NtfsFileInfo->Encrypted = (attributes & 0x4000) != 0;
            ok = true;
        }
        ReleaseAnswer(ctx, a);
    }
    return ok;
}

// The answer is always a copy, whichever way it was found, and the caller releases it with
// FreeMftBlock. It is the stream's first attribute, while RunList joins the runs of all its
// extents. An empty StreamName asks for the unnamed stream. For a resident stream RunList stays
// empty and the content is in the answer.
PMftAttr TMftReader::GetFileDataStreamRunList(PNtfsFileInfo FileInfo, const String& StreamName,
                                              TRunList& RunList) {
    RunList.clear();
    PMftAttr answer = nullptr;
    TLookupScope ctx(*this, FileInfo, ATTR_DATA);
    while (PMftAttr a = LookupAttribute(ctx)) {
        String name = AttrName(a);
        bool match = (name.empty() && StreamName.empty()) ||
                     (!name.empty() && !StreamName.empty() && SameStreamName(name, StreamName));
        bool stop = false;
        if (match) {
            if (!answer) answer = CopyAttr(a);
            if (!AttrIsNonResident(a)) {
                stop = true;
            } else {
                TRunList runs = DecompressRunList(a);
                try {
                    RunList.insert(RunList.end(), runs.begin(), runs.end());
                } catch (const std::bad_alloc&) {
                    // The answer is still returned, so a non-resident answer with an empty list
                    // can mean that memory ran out.
                    RunList.clear();
                    stop = true;
                }
            }
        }
        ReleaseAnswer(ctx, a);
        if (stop) break;
    }
    return answer;
}

TNtfsDataStreamInfoArr TMftReader::GetFileStreams(PFileInfo AFileInfo) {
    TNtfsDataStreamInfoArr streams;
    if (!AFileInfo) return streams;
    auto* fi = static_cast<PNtfsFileInfo>(AFileInfo->FSData);
    TLookupScope ctx(*this, fi, ATTR_DATA);
    while (PMftAttr a = LookupAttribute(ctx)) {
        String name = AttrName(a);
        bool listed = false;
        // Further extents of a stream carry the same name and must not list it twice; the size is
        // that of the first one met.
        for (const auto& s : streams)
            if ((s.Name.empty() && name.empty()) ||
                (!s.Name.empty() && !name.empty() && SameStreamName(s.Name, name)))
                listed = true;
        if (!listed) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
            int64_t size = AttrIsNonResident(a) ? NTFS_FIELD(p, TMftNonResidentAttr, RealSize)
                                                : int64_t(NTFS_FIELD(p, TMftResidentAttr, ValueLength));
            streams.push_back({name, size});
        }
        ReleaseAnswer(ctx, a);
    }
    return streams;
}

// Gives a new array that the caller frees, or null with a size of 0. Other features also use this
// attribute type, so the name decides. If a "$EFS" value cannot be loaded, the search goes on to
// the next attribute.
uint8_t* TMftReader::GetEfsData(PNtfsFileInfo FileInfo, uint32_t* Size) {
    if (Size) *Size = 0;
    uint8_t* answer = nullptr;
    TLookupScope ctx(*this, FileInfo, ATTR_LOGGED_UTILITY_STREAM);
    while (!answer) {
        PMftAttr a = LookupAttribute(ctx);
        if (!a) break;
        if (SameStreamName(AttrName(a), u"$EFS")) {
            std::vector<uint8_t> bytes;
            bool ok = true;
            if (AttrIsNonResident(a)) {
                // The size reported for a non-resident value therefore counts whole clusters, not
                // the stream's real length.
                ok = ReadRunsData(DecompressRunList(a), kMaxEfsBytes, bytes);
            } else {
                uint32_t size = 0;
                const uint8_t* v = ExtractAttrData(a, size);
                bytes.assign(v, v + size);
            }
            if (ok && !bytes.empty()) {
                answer = new (std::nothrow) uint8_t[bytes.size()];
                if (answer) {
                    std::memcpy(answer, bytes.data(), bytes.size());
                    if (Size) *Size = uint32_t(bytes.size());
                }
            }
        }
        ReleaseAnswer(ctx, a);
    }
    return answer;
}

}  // namespace delvora
