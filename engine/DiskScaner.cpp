#include "engine/DiskScaner.h"

#include <cstring>
#include <vector>

namespace delvora {

namespace {

// Positions the file pointer at Offset; false when the system reports a failure.
bool SeekVolume(THandle Handle, int64_t Offset) {
    int32_t high = int32_t(uint64_t(Offset) >> 32);
    uint32_t r = plat::SetFilePointer(Handle, int32_t(uint32_t(Offset)), &high, plat::FILE_BEGIN_);
    return !(r == plat::INVALID_SET_FILE_POINTER_ && plat::GetLastError() != 0);
}

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}

class TErrorModeScope {
public:
    TErrorModeScope() : previous_(plat::SetErrorMode(plat::SEM_FAILCRITICALERRORS_)) {}
    ~TErrorModeScope() { plat::SetErrorMode(previous_); }

private:
    uint32_t previous_;
};

}  // namespace

uint32_t ReadDiskData(THandle Handle, void* Buffer, uint32_t Size, int64_t Offset) {
    if (!SeekVolume(Handle, Offset)) return 0;
    uint32_t read = 0;
    if (!plat::ReadFile(Handle, Buffer, Size, &read)) return read;
    return read;
}

uint32_t ReadDiskDataBuffered(THandle Handle, void* Buffer, uint32_t Size, int64_t Offset) {
    if (!SeekVolume(Handle, Offset)) return 0;
    std::vector<uint8_t> block(Size, 0);
    uint32_t read = 0;
    plat::ReadFile(Handle, block.data(), Size, &read);
    if (read > Size) read = Size;
    if (read) std::memcpy(Buffer, block.data(), read);
    return read;
}

TFileSystem ClassifyBootSector(const uint8_t* Sector) {
    const uint8_t* s = Sector;
    if (s[16] == 0 && s[17] == 0 && s[18] == 0 && U16(s + 22) == 0) return fsNtfs;

    uint32_t bytsPerSec = U16(s + 11);
    uint32_t secPerClus = s[13];
    uint32_t resSecCnt = U16(s + 14);
    uint32_t numFATs = s[16];
    uint32_t rootEntCnt = U16(s + 17);
    uint32_t totSec = U16(s + 19) ? U16(s + 19) : U32(s + 32);
    uint32_t fatSz = U16(s + 22) ? U16(s + 22) : U32(s + 36);
    if (bytsPerSec == 0 || secPerClus == 0) throw vcl::EDivByZero("Division by zero");
    uint32_t rootDirSectors = (rootEntCnt * 32 + bytsPerSec - 1) / bytsPerSec;
    uint32_t dataSectors = totSec - (resSecCnt + numFATs * fatSz + rootDirSectors);
    uint32_t clusters = dataSectors / secPerClus;
    if (clusters < 4085) return fsFat12;
    if (clusters < 65525) return fsFat16;
    return fsFat32;
}

TFileSystem DetectFileSystem(TDiskObject* Disk) {
    if (!Disk) return fsUnknown;
    THandle h = Disk->AllocHandle();
    if (h == INVALID_HANDLE_VALUE) return fsUnknown;
    struct CloseOnExit {
        THandle h;
        ~CloseOnExit() { plat::CloseHandle(h); }
    } closer{h};
    if (!AdjustPrivilege(u"SeBackupPrivilege")) return fsUnknown;
    uint8_t sector[512];
    std::memset(sector, 0, sizeof sector);
    if (ReadDiskData(h, sector, 512, 0) != 512 && ReadDiskDataBuffered(h, sector, 512, 0) != 512)
        return fsUnknown;
    return ClassifyBootSector(sector);
}

// ---- TDiskObject

TDiskObject::TDiskObject(char16_t ADiskLetter) : FDiskLetter(ADiskLetter) {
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
    SetScaner(nullptr);
}

void TDiskObject::SetScaner(TDiskScaner* Value) {
    if (FScaner == Value) return;
    TDiskScaner* old = FScaner;
    FScaner = Value;
    if (old) old->Destroy();
}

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

void TDiskObject::RefreshInfo() {
    TErrorModeScope errorMode;
    String root = RootPath();
    FDriveType = int32_t(plat::GetDriveTypeW(root.c_str()));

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
    uint32_t bytesPerCluster = sectorsPerCluster * bytesPerSector;
    FTotalSpace = int64_t(uint64_t(bytesPerCluster) * totalClusters);
    FFreeSpace = int64_t(uint64_t(bytesPerCluster) * freeClusters);

    FFileSystem = DetectFileSystem(this);

    char16_t display[260];
    display[0] = 0;
    if (!plat::GetShellDisplayName(root.c_str(), display)) display[0] = 0;
    display[259] = 0;
    FDisplayName = display;
}

THandle TDiskObject::AllocHandle() {
    EnablePrivilegeByName(u"SeDebugPrivilege");
    String device = String(u"\\\\.\\") + FDiskLetter + u":";
    return plat::CreateFileW(device.c_str(), plat::GENERIC_READ_,
                             plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_,
                             plat::OPEN_EXISTING_, 0);
}

bool TDiskObject::IsValidDrive() {
    TErrorModeScope errorMode;
    FDriveType = int32_t(plat::GetDriveTypeW(RootPath().c_str()));
    return FDriveType != int32_t(plat::DRIVE_NO_ROOT_DIR_);
}

String TDiskObject::VolumeLabel() const {
    return FVolumeLabel.empty() ? String(u"本地磁盘") : FVolumeLabel;
}

// ---- TDiskScaner

TDiskScaner::TDiskScaner(TDiskObject* Disk) {
    FItems = new TFileItems;
    FDisk = Disk;
    FHandle = OpenVolumeOfPath(Disk ? Disk->RootPath() : String());
}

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

void TDiskScaner::Destroy() {
    Clear();
    delete FItems;
    FItems = nullptr;
    if (FHandle != INVALID_HANDLE_VALUE) plat::CloseHandle(FHandle);
    destroyed_ = true;
    delete this;
}

void TDiskScaner::AddItem(PFileInfo Item) {
    if (FFilterFile && !MatchFile(Item)) return;
    FItems->Add(Item);
}

void TDiskScaner::FreeItem(PFileInfo) { throw vcl::Exception("Abstract Error"); }

void TDiskScaner::Clear() {
    if (FItems) FItems->Clear();
}

bool TDiskScaner::Init() {
    SetTerminated(false);
    Clear();
    return true;
}

void TDiskScaner::ScanForFiles() {
    Clear();
    SetTerminated(false);
}

bool TDiskScaner::MatchFile(PFileInfo AFileItem) {
    if (!AFileItem) return false;
    if (FFilterNullFile && !AFileItem->IsDir && AFileItem->Size == 0) return false;
    if (AFileItem->IsDir) return true;
    uint64_t inode = AFileItem->Inode;
    if (inode < 16 && inode != 0 && inode != 5 && inode != 6) return false;
    return true;
}

void TDiskScaner::SetFilterFile(bool Value) {
    if (Value == FFilterFile) return;
    FFilterFile = Value;
    if (!Value) FFilterNullFile = false;
}

String TDiskScaner::GetRootName() const {
    if (FDisk && !FDisk->DisplayName().empty()) return FDisk->DisplayName();
    return String{FDisk ? FDisk->DiskLetter() : u'?', u':', u'\\'};
}

}  // namespace delvora
