// Records, enumerations, event types and window messages shared by the engine's units
// and with its caller. Declarations only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// ---- NTFS on-disk records (little-endian, packed)

#pragma pack(push, 1)
// The boot sector of an NTFS volume (its first 512 bytes).
struct TNTFS_BPB {
    uint8_t JmpBoot[3];
    uint8_t OEMName[8];
    uint16_t BytesPerSector;
    uint8_t SectorsPerCluster;
    uint16_t ReservedSectors;
    uint8_t Zero1[3];
    uint16_t NotUsed1;
    uint8_t MediaDescriptor;
    uint16_t Zero2;
    uint16_t SectorsPerTrack;
    uint16_t NumOfHeaders;
    uint32_t HiddenSectors;
    uint32_t NotUsed2;
    uint32_t NotUsed3;
    int64_t TotalSectors;
    int64_t MFTStart;
    int64_t MFTMirrStart;
    uint32_t ClustersPerFile;
    uint32_t ClustersPerIndex;
    int64_t VolumeSerialNumer;
    uint32_t Checksum;
    uint8_t BootstrapCode[426];
    uint16_t Signature;
};

// The header of a FILE record (48 bytes).
struct TMftFileRec {
    char Signature[4];  // "FILE"
    uint16_t UpdateSeqOffset;
    uint16_t UpdateSeqSize;  // entries: the sequence number, then one saved word per stride
    int64_t LSN;
    uint16_t SeqNum;
    uint16_t RefCount;
    uint16_t USAOffset;  // offset of the first attribute
    uint16_t Flags;      // 1: in use, 2: directory
    uint32_t RecLength;
    uint32_t AllocSize;
    int64_t BaseMFTRec;  // low 48 bits: base record number; 0 in a base record
    uint16_t NextAttrID;
    uint16_t CurUpdateSeq;
    uint32_t RecNumber;
};
using PMftFileRec = TMftFileRec*;

// The common header of an attribute (16 bytes), followed by its resident or non-resident form.
struct TMftAttr {
    uint32_t AttrType;  // 0xFFFFFFFF ends the record's attributes
    uint16_t FullLength;
    uint16_t Reserved1;  // high half of the 32-bit length
    uint8_t NonResidentFlag;
    uint8_t NameLength;   // UTF-16 units
    uint16_t NameOffset;  // from the attribute start
    uint16_t Flags;
    uint16_t AttrID;
};
using PMftAttr = TMftAttr*;

// The resident form: the value lies in the record.
struct TMftResidentAttr {
    TMftAttr Header;
    uint32_t ValueLength;
    uint16_t ValueOffset;  // from the attribute start
    uint8_t IndexedFlag;
    uint8_t Padding;
};

// The non-resident form: the value lies in clusters given by the mapping pairs.
struct TMftNonResidentAttr {
    TMftAttr Header;
    int64_t StartVcn;
    int64_t LastVcn;
    uint16_t MappingPairsOffset;  // from the attribute start; the pairs run to its end
    uint16_t CompressionUnit;     // exponent of the unit size in clusters
    uint32_t Padding;
    int64_t AllocatedSize;
    int64_t RealSize;
    int64_t InitializedSize;
};

// One entry of an $ATTRIBUTE_LIST (26 bytes and its name).
struct TMftAttrListEntry {
    uint32_t AttrType;
    uint16_t RecLength;
    uint8_t NameLength;
    uint8_t NameOffset;
    int64_t StartingVCN;
    int64_t BaseFileRef;  // low 48 bits: the record that holds the extent
    uint16_t AttrID;
};
using PMftAttrListEntry = TMftAttrListEntry*;

// The value of a $FILE_NAME attribute up to its name, which follows (NameLength units).
struct TMftFileNameValue {
    int64_t ParentRef;  // low 48 bits: the parent folder's record number
    int64_t CreationTime;
    int64_t ChangeTime;
    int64_t MftChangeTime;
    int64_t LastAccessTime;
    int64_t AllocatedSize;
    int64_t RealSize;
    uint32_t FileAttributes;
    uint32_t ReparseTag;
    uint8_t NameLength;  // UTF-16 units
    uint8_t NameSpace;   // 2: the short (8.3) name
};

// The value of a $STANDARD_INFORMATION attribute up to its version fields.
struct TMftStdInfoValue {
    int64_t CreationTime;
    int64_t ChangeTime;  // the data's last modification
    int64_t MftChangeTime;
    int64_t LastAccessTime;
    uint32_t FileAttributes;
    uint32_t MaxVersions;
};
#pragma pack(pop)
static_assert(sizeof(TNTFS_BPB) == 512, "TNTFS_BPB size");
static_assert(sizeof(TMftFileRec) == 48, "TMftFileRec size");
static_assert(sizeof(TMftAttr) == 16, "TMftAttr size");
static_assert(sizeof(TMftResidentAttr) == 24, "TMftResidentAttr size");
static_assert(sizeof(TMftNonResidentAttr) == 64, "TMftNonResidentAttr size");
static_assert(sizeof(TMftAttrListEntry) == 26, "TMftAttrListEntry size");
static_assert(sizeof(TMftFileNameValue) == 66, "TMftFileNameValue size");
static_assert(sizeof(TMftStdInfoValue) == 40, "TMftStdInfoValue size");

// Attribute type codes.
constexpr uint32_t ATTR_STANDARD_INFORMATION = 0x10;
constexpr uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
constexpr uint32_t ATTR_FILE_NAME = 0x30;
constexpr uint32_t ATTR_OBJECT_ID = 0x40;
constexpr uint32_t ATTR_SECURITY_DESCRIPTOR = 0x50;
constexpr uint32_t ATTR_VOLUME_NAME = 0x60;
constexpr uint32_t ATTR_VOLUME_INFORMATION = 0x70;
constexpr uint32_t ATTR_DATA = 0x80;
constexpr uint32_t ATTR_INDEX_ROOT = 0x90;
constexpr uint32_t ATTR_INDEX_ALLOCATION = 0xA0;
constexpr uint32_t ATTR_BITMAP = 0xB0;
constexpr uint32_t ATTR_REPARSE_POINT = 0xC0;
constexpr uint32_t ATTR_EA_INFORMATION = 0xD0;
constexpr uint32_t ATTR_EA = 0xE0;
constexpr uint32_t ATTR_PROPERTY_SET = 0xF0;
constexpr uint32_t ATTR_LOGGED_UTILITY_STREAM = 0x100;
constexpr uint32_t ATTR_END = 0xFFFFFFFFu;  // also "any type" or "any identifier" in look-ups

// The first sector of a volume is read whole: 4,096 bytes at offset 0 serve drives with 512-
// and with 4,096-byte sectors, since a volume handle of a 4,096-byte-sector drive refuses
// shorter reads. A volume shorter than that gives what it has.
constexpr uint32_t kFirstSectorBytes = 4096;

// The update sequence protects the last word of every 512 bytes, whatever the sector size.
constexpr uint32_t NTFS_FIXUP_STRIDE = 512;
// The low 48 bits of an MFT reference: the record number.
constexpr uint64_t MFT_REF_MASK = 0x0000FFFFFFFFFFFFull;
constexpr uint64_t SPARSE_LCN = ~uint64_t(0);

// ---- NTFS in memory: the scan's volume geometry and $MFT runs

// The volume's geometry as read from the boot sector.
struct TNtfsVolumeInfo {
    uint64_t BytesPerSector;
    uint64_t SectorsPerCluster;
    uint64_t TotalSectors;
    uint64_t MftStartLcn;
    uint64_t Mft2StartLcn;
    uint64_t BytesPerMftRecord;
    uint64_t ClustersPerIndexRecord;
    uint8_t Buffers[786480];  // travels with the record when it is copied; never read
};
using PNtfsVolumeInfo = TNtfsVolumeInfo*;

// The runs and sizes of the $MFT's own data and bitmap, taken from record 0.
struct TMFTDataInfo {
    uint64_t MftBitmapSize;
    PFileSegmentListData MftBitmapSegments;
    uint64_t MftDataSize;
    PFileSegmentListData MftDataSegments;
};
using PMFTDataInfo = TMFTDataInfo*;

// The normal scan's parse of one record: one stream entry per attribute type and name.
struct TNtfsStream {
    TNtfsStream* Next = nullptr;
    String StreamName;
    uint16_t StreamType = 0;
    PFileSegmentListData Segments = nullptr;
    uint64_t Clusters = 0;
    uint64_t Size = 0;
};
using PNtfsStream = TNtfsStream*;

// The parse context of one record.
struct TInodeData {
    uint64_t Inode = 0;
    uint64_t ParentInode = 0;
    bool Directory = false;
    String LongFilename;
    String ShortFilename;
    uint64_t Bytes = 0;
    uint64_t CreationTime = 0;
    uint64_t MftChangeTime = 0;
    uint64_t LastAccessTime = 0;
    PNtfsStream Streams = nullptr;
    bool InUse = false;
    bool HasAttributeList = false;
    bool DataInMFT = false;
    uint32_t DataOffset = 0;
};

// What the scan saw in the header of one FILE record, kept so that a restore that reads the
// record again can tell whether it still belongs to the file found there.
struct TRecordMark {
    uint16_t SeqNum = 0;
    uint16_t Flags = 0;  // in use (1), directory (2)
    bool Seen = false;   // the record was read and its fixup held
    // The compression exponent of the record's first compressed $DATA extent at VCN 0, its
    // own or, for data wholly in extension records, the listed one (0: none), for a restore
    // that cannot learn it from the record again.
    uint8_t DataUnit = 0;
};
using TRecordMarks = std::vector<TRecordMark>;

// ---- NTFS in memory: the MFT reader's records

// One run of a decoded run list; LCN -1 for a sparse run.
struct TDataRun {
    int64_t VCN;
    int64_t LCN;
    uint32_t Length;
};
using TRunList = std::vector<TDataRun>;
using TPtrArray = std::vector<void*>;

// Slots of TNtfsFileInfo::MftAttrs.
enum : int {
    MFT_SLOT_DATA = 0,
    MFT_SLOT_FILE_NAME = 1,
    MFT_SLOT_STANDARD_INFORMATION = 2,
    MFT_SLOT_ATTRIBUTE_LIST = 3,
    MFT_SLOT_BITMAP = 4,
    MFT_SLOT_LOGGED_UTILITY_STREAM = 5,
    MFT_SLOT_COUNT = 6
};

// What the MFT reader knows of one FILE record; released by FreeNtfsFileInfo.
struct TNtfsFileInfo {
    TRunList RunList;
    TPtrArray MftAttrs[MFT_SLOT_COUNT];  // pointers into MftRec, by type, in record order
    void* FileData = nullptr;
    uint16_t CmpUnitSize = 0;
    int64_t MftRef = 0;
    int64_t ParentMftRef = 0;
    bool Compressed = false;
    bool Encrypted = false;
    bool Deleted = false;
    bool IsDir = false;
    PMftFileRec MftRec = nullptr;  // owned; MftRecSize bytes
    uint32_t MftRecSize = 0;       // bytes of MftRec (the bound of every pointer into it)
    int64_t RecordNo = -1;         // the record's number from its header; -1 when not known
};
using PNtfsFileInfo = TNtfsFileInfo*;

// A walk through one record's attribute list.
struct TNtfsAttrSearchContext {
    bool FirstTime = false;
    PMftAttr Attr = nullptr;
    uint8_t* Data = nullptr;
    uint32_t Size = 0;
    uint8_t* CurEntry = nullptr;
    std::vector<uint8_t> Buffer;  // the list's bytes when it is non-resident
    // The record the last entry named, kept for the entries after it that name it too.
    std::unique_ptr<uint8_t[]> HeldRecord;
    int64_t HeldRecordNo = -1;
};

// One attribute look-up.
struct TNtfsAttrLookupContext {
    PNtfsFileInfo FileInfo = nullptr;
    const TPtrArray* Attrs = nullptr;
    int CurAttrIdx = 0;
    uint32_t AttrType = 0;
    uint32_t AttrId = 0;
    bool ExternalAttr = false;
    TNtfsAttrSearchContext SearchCtx;
};

// One data stream of a record: its name (empty for the unnamed stream) and size.
struct TNtfsDataStreamInfo {
    String Name;
    int64_t Size = 0;
};
using TNtfsDataStreamInfoArr = std::vector<TNtfsDataStreamInfo>;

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
