#include "engine/NTFSScaner.h"

#include <cstring>

#include "engine/PubFun.h"

namespace delvora {

// ---- on-disk structures

uint64_t MftRecordSizeOf(uint32_t ClustersPerFile, uint64_t BytesPerSector,
                         uint64_t SectorsPerCluster) {
    return 0;
}

void FillNtfsVolumeInfo(TNtfsVolumeInfo& Info, const TNTFS_BPB& Bpb) {}

bool ApplyMftFixup(const TNtfsVolumeInfo& VolInfo, void* Record, uint64_t Size) { return false; }

bool TMappingPairsCursor::Next(TMappingPair& Pair) { return false; }

// ---- record parsing into items

String AttrTypeName(uint32_t AttrType) { return String(); }

bool ParseRecordAttrs(TInodeData& Ctx, PMFTDataInfo MftDataInfo, const uint8_t* FirstAttr,
                      uint64_t Length) {
    return false;
}

bool AddStreamRuns(TInodeData& Ctx, const String& Name, uint16_t AttrType, const uint8_t* Pairs,
                   uint32_t PairsLength, int64_t StartVcn, int64_t RealSize) {
    return false;
}

String MakeStreamDisplayName(const String& LongName, const String& ShortName,
                             const TNtfsStream* Stream) {
    return String();
}

void FreeStreamEntries(TInodeData& Ctx, bool FreeRuns) {}

bool BuildRecordItems(TPointerList* InodeList, uint64_t RecordNo, uint64_t RecordCount,
                      PMFTDataInfo MftDataInfo, const void* Record, uint64_t RecordSize,
                      vcl::TList* ExtraList) {
    return false;
}

// ---- NTFS scan

}  // namespace delvora
