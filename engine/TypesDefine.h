// Records, enumerations, event types and window messages shared by the engine's units
// and with its caller. Declarations only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/WinApi.h"
#include "platform/vcl/Classes.h"

namespace delvora {

using vcl::String;

class TFileItems;

// FILETIME: 100-ns intervals since 1601-01-01 UTC, as two 32-bit words.
using TFileTime = plat::TFileTime;

// One decoded NTFS cluster run; runs are chained from an item's Segments.
struct TFileSegmentListData {
    uint64_t Lcn;      // first cluster; all bits set for a sparse run
    uint64_t NextVcn;  // first VCN after the run
    TFileSegmentListData* Next;
};
using PFileSegmentListData = TFileSegmentListData*;

// One found file or folder. Its 32-bit layout is binding for the caller of the library
// (632 bytes; checked below in the 32-bit build). Items are allocated zero-filled.
struct TFileInfo {
    char16_t Name[256];  // NUL-terminated when shorter; writers store at most 255 units
    int64_t Size;
    bool IsDir;
    uint32_t Attributes;
    TFileTime CreationTime;
    TFileTime LastWriteTime;
    TFileTime LastAccessTime;
    bool IsAllFileRoot;
    int32_t Condition;  // recoverability grade; 0 is the best
    TFileInfo* Parent;
    uint64_t Clusters;
    uint64_t OldInode;
    uint64_t ParentInode;
    uint64_t Inode;
    bool InUse;
    bool DataInMFT;
    uint32_t DataOffsetInMFT;
    bool HasAttributeList;
    PFileSegmentListData Segments;
    void* FSData;
    bool IsAddedToParent;
    TFileItems* FileItemList;
};
using PFileInfo = TFileInfo*;

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TFileInfo) == 632 && alignof(TFileInfo) == 8, "TFileInfo size");
static_assert(offsetof(TFileInfo, Size) == 512 && offsetof(TFileInfo, IsDir) == 520 &&
                  offsetof(TFileInfo, Attributes) == 524 &&
                  offsetof(TFileInfo, CreationTime) == 528 &&
                  offsetof(TFileInfo, LastWriteTime) == 536 &&
                  offsetof(TFileInfo, LastAccessTime) == 544 &&
                  offsetof(TFileInfo, IsAllFileRoot) == 552 &&
                  offsetof(TFileInfo, Condition) == 556 && offsetof(TFileInfo, Parent) == 560 &&
                  offsetof(TFileInfo, Clusters) == 568 && offsetof(TFileInfo, OldInode) == 576 &&
                  offsetof(TFileInfo, ParentInode) == 584 && offsetof(TFileInfo, Inode) == 592 &&
                  offsetof(TFileInfo, InUse) == 600 && offsetof(TFileInfo, DataInMFT) == 601 &&
                  offsetof(TFileInfo, DataOffsetInMFT) == 604 &&
                  offsetof(TFileInfo, HasAttributeList) == 608 &&
                  offsetof(TFileInfo, Segments) == 612 && offsetof(TFileInfo, FSData) == 616 &&
                  offsetof(TFileInfo, IsAddedToParent) == 620 &&
                  offsetof(TFileInfo, FileItemList) == 624,
              "TFileInfo field offsets");
static_assert(sizeof(TFileSegmentListData) == 24, "TFileSegmentListData size");
#endif

// ---- FAT on-disk records (little-endian, packed) and the FAT data of items

#pragma pack(push, 1)
// The first 90 bytes of a FAT volume's sector 0. From byte 36 on, a FAT12/16 view and a
// FAT32 view share the same bytes.
struct TFAT_BPB {
    uint8_t JmpBoot[3];
    uint8_t OEMName[8];
    uint16_t BytsPerSec;
    uint8_t SecPerClus;
    uint16_t ResSecCnt;
    uint8_t NumFATs;
    uint16_t RootEntCnt;
    uint16_t TotSec16;
    uint8_t Media;
    uint16_t FATSz16;
    uint16_t SecPerTrk;
    uint16_t NumHeads;
    uint32_t HiddSec;
    uint32_t TotSec32;
    union {
        struct {  // FAT12/16
            uint8_t _DrvNum;
            uint8_t _Reserved1;
            uint8_t _BootSig;
            uint32_t _VolID;
            uint8_t _ValLab[11];
            uint8_t FilSysType[8];
        };
        struct {  // FAT32
            uint32_t _32_FatSz32;
            uint16_t _32_ExtFlags;
            uint16_t _32_FSVer;
            uint32_t _32_RootClus;
            uint16_t _32_FSInfo;
            uint16_t _32_BkBootSec;
            uint8_t _32_Reserved1[12];
            uint8_t _32_DrvNum;
            uint8_t _32_Reserved2;
            uint8_t _32_BootSig;
            uint32_t _32_VolID;
            uint8_t _32_VolLab[11];
            uint8_t _32_FilSysType[8];
        };
    };
};

// One 32-byte directory entry: a short entry, or (Attr low four bits all set) a long-name
// entry over the same bytes.
struct TFAT_DirEntry {
    union {
        struct {
            uint8_t Name[11];
            uint8_t Attr;
            uint8_t NTRes;
            uint8_t CrtTimeTength;
            uint16_t CrtTime;
            uint16_t CrtDate;
            uint16_t LstAccDate;
            uint16_t FstClusHi;
            uint16_t WrtTime;
            uint16_t WrtDate;
            uint16_t FstClusLo;
            uint32_t FileSize;
        };
        struct {
            uint8_t l_Order;
            char16_t l_Name1[5];
            uint8_t l_Attrib;
            uint8_t l_bType;
            uint8_t l_Checksum;
            char16_t l_Name2[6];
            uint16_t l_FstClusLo;
            char16_t l_Name3[2];
        };
    };
};
#pragma pack(pop)
static_assert(sizeof(TFAT_BPB) == 90, "TFAT_BPB size");
static_assert(sizeof(TFAT_DirEntry) == 32, "TFAT_DirEntry size");

// A cluster chain: the volume byte offset of each cluster-sized window, in order.
using TClusChain = std::vector<int64_t>;
// A list of item indexes.
using TIdxArray = std::vector<int32_t>;

// The FAT data of an entry; a file item's FSData points to one.
struct TFatEntryInfo {
    bool IsDir = false;
    bool IsDeleted = false;
    uint32_t FirstCluster = 0;
    TClusChain ClusChain;
    TFileInfo* Parent = nullptr;  // the folder item in which the entry was read
};
using PFatEntryInfo = TFatEntryInfo*;

// The FAT data of a folder item (its FSData).
struct TFatDirInfo {
    TIdxArray Files;
    bool Empty = false;  // no deleted file found in the folder or below since it was read
    TFatEntryInfo EntryInfo;  // the folder's own entry; its ClusChain is the folder's chain
};

// File-system kind of a drive.
enum TFileSystem : uint8_t { fsUnknown = 0, fsFat12 = 1, fsFat16 = 2, fsFat32 = 3, fsNtfs = 4 };

// What to do with a restore target that exists already (stored in 32 bits).
enum TConfirm : int32_t { cfOver = 0, cfJump = 1, cfRename = 2 };

// Event types: a callback bound to an object, or empty.
using TNotifyEvent = std::function<void(vcl::TObject* Sender)>;
using TErrorEvent = std::function<void(vcl::TObject* Sender, const String& ErrorMsg)>;
using TProgressEvent =
    std::function<void(vcl::TObject* Sender, int64_t TotalProcess, int64_t CurProcess)>;
using TRestoreProgressEvent =
    std::function<void(vcl::TObject* Sender, const String& FileName, int32_t percent)>;

// Window messages posted to the caller's window (wParam and lParam 0).
constexpr uint32_t WM_ENGINE_SCAN_BEGIN = 5122;
constexpr uint32_t WM_ENGINE_SCAN_DONE = 5124;
constexpr uint32_t WM_ENGINE_SCAN_STOP = 5128;
constexpr uint32_t WM_ENGINE_SCAN_ERROR = 5136;
constexpr uint32_t WM_ENGINE_RESTORE_BEGIN = 5140;
constexpr uint32_t WM_ENGINE_RESTORE_STOP = 5141;
constexpr uint32_t WM_ENGINE_RESTORE_DONE = 5142;
constexpr uint32_t WM_ENGINE_RESTORE_ERROR = 5143;
constexpr uint32_t WM_ENGINE_RESTORE_OVERWRITE = 5170;  // sent, not posted

}  // namespace delvora
