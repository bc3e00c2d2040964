// NTFS records: the update-sequence fixup, the decoding of mapping pairs into run chains,
// and the parse of one FILE record into file items; then the NTFS scanner.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/TypesDefine.h"

namespace delvora {

// The dynamic array of items indexed by record number.
using TPointerList = std::vector<PFileInfo>;

// ---- on-disk structures

// Bytes per FILE record from the boot sector's ClustersPerFile: v below 128 counts clusters,
// otherwise the size is 2 to the power (256 - v) mod 32.
uint64_t MftRecordSizeOf(uint32_t ClustersPerFile, uint64_t BytesPerSector,
                         uint64_t SectorsPerCluster);

// The volume's geometry from its boot sector (the Buffers area is left as it is).
void FillNtfsVolumeInfo(TNtfsVolumeInfo& Info, const TNTFS_BPB& Bpb);

// Checks the FILE record in Record (Size bytes) and restores, in place, the last word of every
// 512-byte stride that the update sequence protects. False: the record is not usable (not
// "FILE", an update-sequence array outside the record or that does not fit its size, or a
// stride that does not end in the sequence number). Only the record's bytes are touched.
bool ApplyMftFixup(const TNtfsVolumeInfo& VolInfo, void* Record, uint64_t Size);

// One run entry of a mapping-pairs list, as stored.
struct TMappingPair {
    uint8_t LengthBytes;  // L: width of the length field
    uint8_t OffsetBytes;  // O: width of the offset field (0: sparse)
    uint64_t Length;      // the length field, unsigned
    int64_t Offset;       // the offset field, sign-extended
};

// Why a walk over mapping pairs ended.
enum class TPairsEnd {
    Terminator,  // a zero header byte
    Truncated,   // a field reaches the end of the bytes (or no terminator before it)
    Malformed,   // a field wider than 8 bytes
};

// The one bounds-checked decoder of mapping pairs: a cursor over Size bytes at Pairs that
// answers the run entries in order and never reads at or past Pairs + Size.
class TMappingPairsCursor {
public:
    TMappingPairsCursor(const uint8_t* Pairs, uint32_t Size) : p_(Pairs), end_(Pairs + (Pairs ? Size : 0)) {}
    // The next entry; false at the end of the list (then Ending tells why).
    bool Next(TMappingPair& Pair);
    TPairsEnd Ending() const { return ending_; }
    // Bytes consumed so far.
    const uint8_t* Position() const { return p_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    TPairsEnd ending_ = TPairsEnd::Truncated;
};

// ---- record parsing into items

// The display name of an attribute type code; empty for a code without one.
String AttrTypeName(uint32_t AttrType);

// Walks the attributes of one record (Length bytes from the first attribute) into Ctx.
// True: the walk ended at the end marker or at the end of the bytes.
bool ParseRecordAttrs(TInodeData& Ctx, PMFTDataInfo MftDataInfo, const uint8_t* FirstAttr,
                      uint64_t Length);

// Decodes one extent's mapping pairs into the stream entry of Ctx for (Name, AttrType).
// True when the decoding ended at the terminating zero byte.
bool AddStreamRuns(TInodeData& Ctx, const String& Name, uint16_t AttrType, const uint8_t* Pairs,
                   uint32_t PairsLength, int64_t StartVcn, int64_t RealSize);

// The item name of a stream entry (nil: the base name).
String MakeStreamDisplayName(const String& LongName, const String& ShortName,
                             const TNtfsStream* Stream);

// Releases the stream entries of Ctx (and their runs when FreeRuns).
void FreeStreamEntries(TInodeData& Ctx, bool FreeRuns);

// Turns one fixed-up FILE record into items, filed into InodeList (slot RecordNo) or ExtraList.
// False: the record is not fit to parse. True also for an extension record (no item).
bool BuildRecordItems(TPointerList* InodeList, uint64_t RecordNo, uint64_t RecordCount,
                      PMFTDataInfo MftDataInfo, const void* Record, uint64_t RecordSize,
                      vcl::TList* ExtraList);

// ---- NTFS scan

}  // namespace delvora
