#include "engine/RecoveryStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/FatScaner.h"
#include "engine/NTFSScaner.h"
#include "engine/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/vcl/SysUtils.h"

namespace delvora {

// ---- factories

TDiskScaner* CreateScaner(TDiskObject* Disk, bool Deep) {
    // A nil result means no disk or a file system without a scanner, and callers must test for it.
    // Deep changes the choice for NTFS only.
    if (!Disk) return nullptr;
    switch (Disk->FileSystem()) {
        case fsFat12:
        case fsFat16: return TDiskScaner::Create<TFat12Scaner>(Disk);
        case fsFat32: return TDiskScaner::Create<TFat32Scaner>(Disk);
        case fsNtfs:
            return Deep ? TDiskScaner::Create<TNtfsDeepScaner>(Disk)
                        : TDiskScaner::Create<TNtfsScaner>(Disk);
        default: return nullptr;
    }
}

// The caller owns the returned stream. StreamName selects a named NTFS data stream; the FAT branch
// ignores it.
TRecoveryStream* CreateRecoveryStream(TDiskObject* Disk, PFileInfo Item, const String& StreamName) {
    if (!Disk) return nullptr;
    switch (Disk->FileSystem()) {
        case fsFat12:
        case fsFat16:
        case fsFat32: return new TRecoveryFatStream(Disk, Item);
        case fsNtfs: return new TRecoveryNtfsStream(Disk, Item, StreamName);
        default: return nullptr;
    }
}

void GetDriveFileSystemName(char16_t Letter, String& Name) {
    // This value stays when the volume query fails, so Name is set on every path.
    Name = u"Unknown";
    char16_t fsName[17];
    std::memset(fsName, 0, sizeof fsName);
    String root{Letter, u':', u'\\'};
    uint32_t scratch = 0;
    // The call is told of 16 characters while the array has 17, so the zero set by memset at the
    // end remains a terminator. Both scratch arguments receive values that nobody uses.
    if (plat::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &scratch, &scratch, fsName,
                                    16)) {
        size_t n = 0;
        while (n < 16 && fsName[n]) ++n;
        Name.assign(fsName, n);
    }
}

// ---- TRecoveryStream

TRecoveryStream::TRecoveryStream(TDiskObject* aDisk, PFileInfo aFileInfo) {
    FDisk = aDisk;
    // An item pointer that cannot be read is treated like no item at all; the later code tests
    // FFileInfo alone.
    FFileInfo = aFileInfo && !plat::IsBadReadPtr(aFileInfo, sizeof(TFileInfo)) ? aFileInfo : nullptr;
    // The stream makes a scanner for itself instead of using the disk's, and the destructor
    // destroys it. It is nil for an unsupported file system.
    FScaner = CreateScaner(FDisk, false);
}

TRecoveryStream::~TRecoveryStream() {
    if (FScaner) {
        // An exception that left a destructor would end the process, so a failing Destroy is
        // swallowed.
        try {
            FScaner->Destroy();
        } catch (...) {
        }
    }
}

int64_t TRecoveryStream::Size() { return FFileInfo ? FFileInfo->Size : 0; }

int64_t TRecoveryStream::Seek(int64_t, vcl::TSeekOrigin) {
    throw vcl::EStreamError("Stream seek not supported");
}

namespace {

// The position a seek asks for (soEnd counts Offset back from Size), saturated at the ends
// of a signed 64-bit position instead of overflowing.
int64_t SeekTarget(int64_t Position, int64_t Size, int64_t Offset, vcl::TSeekOrigin Origin) {
    int64_t target = Position;
    switch (Origin) {
        case vcl::TSeekOrigin::soBeginning: target = Offset; break;
        case vcl::TSeekOrigin::soCurrent:
            if (__builtin_add_overflow(Position, Offset, &target)) target = Offset < 0 ? INT64_MIN : INT64_MAX;
            break;
        case vcl::TSeekOrigin::soEnd:
            if (__builtin_sub_overflow(Size, Offset, &target)) target = Offset < 0 ? INT64_MAX : INT64_MIN;
            break;
    }
    return target;
}

}  // namespace

// ---- TRecoveryFatStream

TRecoveryFatStream::TRecoveryFatStream(TDiskObject* aDisk, PFileInfo aFileInfo)
    : TRecoveryStream(aDisk, aFileInfo) {
    // No cluster index is negative, so the first Read finds a mismatch and loads its cluster.
    FLastCluster = -1;
    if (!FFileInfo) return;
    FEntryInfo = static_cast<TFatEntryInfo*>(FFileInfo->FSData);
    auto* fat = dynamic_cast<TFatScaner*>(FScaner);
    // Without readable entry data or a FAT scanner both pointers are cleared together: Read then
    // answers 0, Seek leaves the position alone and the destructor touches no chain.
    if (!FEntryInfo || plat::IsBadReadPtr(FEntryInfo, 16) || !fat) {
        FFileInfo = nullptr;
        FEntryInfo = nullptr;
        return;
    }
    // The data ends at the recorded size or at the end of the chain, whichever comes first. A size
    // of 10,000 with a chain of two 4,096-byte clusters gives 8,192.
    if (fat->GetFileClusChain(FEntryInfo, uint32_t(uint64_t(FFileInfo->Size))))
        FDataEnd = std::min<int64_t>(FFileInfo->Size,
                                     int64_t(FEntryInfo->ClusChain.size()) * fat->ClusterSize());
    try {
        FBuffer.assign(FScaner->ClusterSize(), 0);
    } catch (const std::bad_alloc&) {
        FBuffer.clear();  // an empty buffer reads nothing
    }
}

TRecoveryFatStream::~TRecoveryFatStream() {
    // Swapping with an empty chain gives the memory back, which clear() need not do. The chain
    // hangs on the item, not on the stream, so this also empties it for any other stream open on
    // the same item.
    if (FEntryInfo) TClusChain().swap(FEntryInfo->ClusChain);
}

// Each pass copies from one cluster at most. With 4,096-byte clusters and FCurOffset 5,000, idx is
// 1 and inCluster is 904, so up to 3,192 bytes are copied before the next pass moves to index 2.
// The answer is smaller than Count at the end of the file or of the chain.
int32_t TRecoveryFatStream::Read(void* Buffer, int32_t Count) {
    if (!FFileInfo || !FEntryInfo || Count <= 0) return 0;
    uint32_t clusterSize = uint32_t(FBuffer.size());
    if (clusterSize == 0) return 0;
    const int64_t size = FFileInfo->Size;
    const auto& chain = FEntryInfo->ClusChain;
    auto* out = static_cast<uint8_t*>(Buffer);
    int32_t total = 0;
    while (Count > 0 && FCurOffset < size) {
        int64_t idx = FCurOffset / clusterSize;
        // The chain can be shorter than the recorded size; the read then ends here with what it
        // has.
        if (idx >= int64_t(chain.size())) break;
        // FLastCluster is a position in the chain, not a cluster number. Comparing it lets many
        // small reads inside one cluster cost a single disk read.
        if (idx != FLastCluster) {
            // The chain entry goes to ReadDiskData unchanged, whereas the NTFS code multiplies its
            // cluster number by the cluster size first. Chain entries must therefore already be
            // byte positions.
            FBufSize = ReadDiskData(FScaner->Handle(), FBuffer.data(), clusterSize, chain[size_t(idx)]);
            if (FBufSize < clusterSize) {
                // An unreadable cluster reads as zeros (what did arrive stays), so the data
                // after it still lands at its offset; it is counted for the restore to report.
                std::memset(FBuffer.data() + std::min(FBufSize, clusterSize), 0,
                            clusterSize - std::min(FBufSize, clusterSize));
                FBufSize = clusterSize;
                ++FUnreadable;
            }
            FLastCluster = int32_t(idx);
        }
        int64_t inCluster = FCurOffset - idx * clusterSize;
        int64_t n = int64_t(FBufSize) - inCluster;
        n = std::min<int64_t>(n, size - FCurOffset);
        n = std::min<int64_t>(n, Count);
        if (n <= 0) break;
        std::memcpy(out, FBuffer.data() + inCluster, size_t(n));
        out += n;
        total += int32_t(n);
        FCurOffset += n;
        Count -= int32_t(n);
    }
    return total;
}

int64_t TRecoveryFatStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
    if (!FFileInfo) return FCurOffset;
    const int64_t size = FFileInfo->Size;
    FCurOffset = std::clamp<int64_t>(SeekTarget(FCurOffset, size, Offset, Origin), 0, size);
    return FCurOffset;
}

// ---- LZNT1

uint32_t CompressionUnitClusters(uint32_t Exponent, uint64_t ClusterBytes) {
    // NTFS compresses only on clusters of up to 4 KiB in units of 16: a unit beyond 1 MiB
    // is damage, and would have its buffers sized by it.
    constexpr uint64_t kMaxUnitBytes = 1u << 20;
    if (Exponent == 0 || Exponent > 8 || ClusterBytes == 0 || ClusterBytes > kMaxUnitBytes >> Exponent)
        return 0;
    return 1u << Exponent;
}

bool IsCompressedChunk(const void* Chunk) {
    // The top bit of the two-byte chunk header marks a compressed chunk.
    return (LoadLE<uint16_t>(Chunk) & 0x8000) != 0;
}

namespace {

constexpr int kLznt1ChunkBytes = 4096;

// Decodes the tokens of one compressed chunk (Src..Src+SrcLen, header excluded) into Dest,
// which has room for a whole chunk. Answers the bytes written, or -1 for a token that
// cannot be decoded.
int DecodeLznt1Chunk(uint8_t* Dest, const uint8_t* Src, int SrcLen) {
    int u = 0;
    int p = 0;
    while (p < SrcLen) {
        // One flag byte governs the next eight tokens, lowest bit first: a clear bit means one
        // literal byte, a set bit a two-byte back reference. The last group of a chunk may hold
        // fewer than eight.
        const uint8_t flags = Src[p++];
        for (int bit = 0; bit < 8 && p < SrcLen; ++bit) {
            if (!(flags & (1u << bit))) {
                if (u >= kLznt1ChunkBytes) return -1;
                Dest[u++] = Src[p++];
                continue;
            }
            // A back reference needs both of its bytes and at least one byte of output to point
            // back to.
            if (p + 2 > SrcLen || u == 0) return -1;
            const uint32_t t = LoadLE<uint16_t>(Src + p);
            p += 2;
            int k = 0;
            // The split of the 16 bits between distance and length shifts as output grows: up to
            // 16 bytes written leave 4 bits for the distance, and each doubling adds one. With u
            // at 100, k is 3, so the token 0x0A05 gives a distance of 6 (5 + 1) and a length of 8
            // (5 + 3).
            for (int v = u - 1; v >= 16; v >>= 1) ++k;
            const int disp = int(t >> (12 - k)) + 1;
            const int len = int(t & (0xFFFu >> k)) + 3;
            // Both ends are checked before copying: the source must not lie before the chunk's
            // start, nor the output run past the chunk's 4,096 bytes.
            if (disp > u || u + len > kLznt1ChunkBytes) return -1;
            // The copy must go byte by byte, because source and target may overlap: distance 1
            // with length 5 repeats the last byte five times, reading bytes this same loop has
            // just written.
            for (int i = 0; i < len; ++i, ++u) Dest[u] = Dest[u - disp];
        }
    }
    return u;
}

}  // namespace

int DecompressLznt1(void* Dest, int DestLen, const void* Src, int SrcLen) {
    auto* out = static_cast<uint8_t*>(Dest);
    const auto* in = static_cast<const uint8_t*>(Src);
    int written = 0;
    int pos = 0;
    while (pos < SrcLen) {
        if (in[pos] == 0 && (pos + 1 == SrcLen || in[pos + 1] == 0)) break;  // header 0: the end
        if (written >= DestLen) break;
        if (DestLen - written < kLznt1ChunkBytes) return -1;
        // Only a chunk whose header or data do not fit is refused: the last chunk of data a
        // byte or two past whole chunks is 4 or 5 bytes long and may end the source.
        if (SrcLen - pos < 2) return -1;
        const uint32_t h = LoadLE<uint16_t>(in + pos);
        const int chunkLen = int(h & 0xFFF) + 3;
        if (chunkLen > SrcLen - pos) return -1;
        const uint8_t* data = in + pos + 2;
        const int dataLen = chunkLen - 2;
        pos += chunkLen;
        if (!(h & 0x8000)) {
            if ((h & 0xFFF) != 0xFFF) return -1;  // a stored chunk holds exactly 4,096 bytes
            std::memcpy(out + written, data, kLznt1ChunkBytes);
            written += kLznt1ChunkBytes;
            continue;
        }
        const int n = DecodeLznt1Chunk(out + written, data, dataLen);
        if (n < 0) return -1;
        if (n == kLznt1ChunkBytes) {
            written += n;
            continue;
        }
        // A short chunk ends the data. When nothing (or one byte) follows, the unit's
        // remainder was all zeros and the chunk stands for a whole 4,096 bytes.
        if (SrcLen - pos <= 1) {
            std::memset(out + written + n, 0, size_t(kLznt1ChunkBytes - n));
            return written + kLznt1ChunkBytes;
        }
        return written + n;
    }
    return written;
}

// Decodes one unit from its stored bytes. False means the unit is not held compressed or does not
// decode; Unit may then be partly overwritten, and FillUnit replaces it with the bytes as stored.
// A unit that takes its full size on disk was stored uncompressed, hence the refusal when
// StoredBytes reaches UnitBytes.
bool DecodeCompressionUnit(uint8_t* Unit, uint32_t UnitBytes, const uint8_t* Stored,
                           uint32_t StoredBytes, uint32_t DataBytes) {
    // No test of the first chunk's compressed bit: a unit whose first 4,096 bytes did not
    // compress starts with a stored chunk and is LZNT1 all the same.
    if (StoredBytes < 2 || StoredBytes >= UnitBytes) return false;
    const int n = DecompressLznt1(Unit, int(UnitBytes), Stored, int(StoredBytes));
    // The decoded bytes must reach as far as the file's data in this unit. A DataBytes of 0 waives
    // that and accepts any output that is not empty.
    if (n <= 0 || uint32_t(n) < std::min(DataBytes, UnitBytes)) return false;
    // NTFS holds the rest of a unit that decodes short as zeros.
    std::memset(Unit + n, 0, UnitBytes - uint32_t(n));
    return true;
}

namespace {

// Reads Count clusters from cluster Lcn on into At: in one piece, or cluster by cluster when
// that falls short, each cluster that cannot be read whole then kept as far as it was read,
// zeros after, and counted in Unreadable.
void ReadClusters(THandle Handle, uint32_t ClusterBytes, uint64_t Lcn, uint32_t Count, uint8_t* At,
                  uint64_t& Unreadable) {
    const uint32_t want = Count * ClusterBytes;
    if (ReadDiskData(Handle, At, want, int64_t(Lcn * ClusterBytes)) >= want) return;
    for (uint32_t k = 0; k < Count; ++k) {
        uint8_t* slot = At + size_t(k) * ClusterBytes;
        const uint32_t got = std::min(
            ReadDiskData(Handle, slot, ClusterBytes, int64_t((Lcn + k) * ClusterBytes)), ClusterBytes);
        if (got < ClusterBytes) {
            std::memset(slot + got, 0, ClusterBytes - got);
            ++Unreadable;
        }
    }
}

}  // namespace

TGatheredUnit GatherCompressionUnit(THandle Handle, uint32_t ClusterBytes, uint64_t VolumeClusters,
                                    uint64_t UnitVcn, uint32_t UnitClusters, TUnitRunSource& Runs,
                                    TOutsideRun Outside, uint8_t* Stored) {
    TGatheredUnit unit;
    std::memset(Stored, 0, size_t(UnitClusters) * ClusterBytes);
    const uint64_t end = UnitVcn + UnitClusters;
    for (TSegmentRun r; Runs.Current(r) && r.Vcn < end;) {
        const bool sparse = r.Lcn == SPARSE_LCN;
        const bool outside =
            r.Length > VolumeClusters || (!sparse && r.Lcn > VolumeClusters - r.Length);
        if (outside) {
            unit.Outside = true;
            if (Outside == TOutsideRun::EndsData) return unit;
        }
        const uint64_t from = std::max(r.Vcn, UnitVcn);
        const uint64_t to = std::min(r.Vcn + r.Length, end);
        if (to > from) {
            unit.Covered = uint32_t(to - UnitVcn);
            if (outside) {
                unit.Unreadable += to - from;
            } else if (!sparse) {
                ReadClusters(Handle, ClusterBytes, r.Lcn + (from - r.Vcn), uint32_t(to - from),
                             Stored + size_t(from - UnitVcn) * ClusterBytes, unit.Unreadable);
                unit.StoredBytes = uint32_t(to - UnitVcn) * ClusterBytes;
            }
        }
        if (r.Vcn + r.Length > end) break;  // goes on into the next unit
        Runs.Advance();
    }
    return unit;
}

// ---- the raw EFS export

uint8_t* BuildEfsDataBlockHeader(uint32_t Len, int Index) {
    auto* h = new (std::nothrow) uint8_t[kEfsBlockHeader];
    if (!h) return nullptr;
    std::memset(h, 0, kEfsBlockHeader);
    const uint32_t rounded = (Len + 511) & ~uint32_t(511);
    static const uint8_t kFlags[8] = {0x00, 0x00, 0x10, 0x10, 0x09, 0x01, 0x01, 0x00};
    StoreLE<uint32_t>(h + 0, rounded + kEfsBlockHeader);
    std::memcpy(h + 8, u"GURE", 8);
    StoreLE<uint32_t>(h + 36, uint32_t(Index));
    StoreLE<uint32_t>(h + 48, 0x1F0);
    StoreLE<uint32_t>(h + 56, Len);
    StoreLE<uint32_t>(h + 64, Len);
    std::memcpy(h + 72, kFlags, sizeof kFlags);
    StoreLE<uint32_t>(h + 88, rounded);
    return h;
}

// Called by WriteEncryptedFileRaw whenever it wants more data. ulLength carries the buffer size in
// and the number of bytes supplied out; a length of 0 with success tells the system that the data
// has ended.
uint32_t PLAT_WINAPI EfsImportCallback(uint8_t* pbData, void* pvCallbackContext,
                                       uint32_t* ulLength) {
    auto* stream = static_cast<TRecoveryStream*>(pvCallbackContext);
    // An exception must not travel through the system function that calls this, so it is turned
    // into an error code.
    try {
        // Read takes a signed 32-bit count, and a larger request would turn negative.
        int32_t want = int32_t(std::min<uint32_t>(*ulLength, 0x7FFFFFFFu));
        int32_t n = stream->Read(pbData, want);
        *ulLength = uint32_t(std::max(n, 0));
        return plat::ERROR_SUCCESS_;
    } catch (...) {
        *ulLength = 0;
        return plat::GetLastError();
    }
}

// Creates FileName through the raw import, pulling the export from the stream's current position
// onwards. The stream must therefore stand at its start and deliver the export format, not plain
// data.
bool WriteEncryptedFile(TRecoveryStream* Stream, const String& FileName) {
    const TEfsRawApi& api = EfsRawApi();
    if (!api.Ready || !Stream) return false;
    using TOpenRaw = uint32_t(PLAT_WINAPI*)(const char*, uint32_t, void**);
    using TImportFunc = uint32_t(PLAT_WINAPI*)(uint8_t*, void*, uint32_t*);
    using TWriteRaw = uint32_t(PLAT_WINAPI*)(TImportFunc, void*, void*);
    using TCloseRaw = void(PLAT_WINAPI*)(void*);
    // The ANSI form that the function takes, without best-fit look-alikes: a full-width
    // solidus must not become a path separator. A character the code page lacks becomes
    // "?", which no file name holds, so the open fails.
    const uint32_t flags = plat::WC_NO_BEST_FIT_CHARS_;
    // The length -1 makes the call count the terminating zero too, so need covers the whole C
    // string.
    int need = plat::WideCharToMultiByte(plat::CP_ACP_, flags, FileName.c_str(), -1, nullptr, 0);
    if (need <= 0) return false;
    std::string ansi(size_t(need), '\0');
    if (plat::WideCharToMultiByte(plat::CP_ACP_, flags, FileName.c_str(), -1, &ansi[0], need) <= 0)
        return false;
    void* context = nullptr;
    constexpr uint32_t CREATE_FOR_IMPORT = 1;
    if (reinterpret_cast<TOpenRaw>(api.OpenEncryptedFileRawA)(ansi.c_str(), CREATE_FOR_IMPORT,
                                                               &context) != 0)
        return false;
    // The result is kept until after the close, so the context is released whether the import
    // succeeded or not.
    uint32_t rc = reinterpret_cast<TWriteRaw>(api.WriteEncryptedFileRaw)(&EfsImportCallback,
                                                                          Stream, context);
    reinterpret_cast<TCloseRaw>(api.CloseEncryptedFileRaw)(context);
    return rc == 0;
}

// ---- TRecoveryNtfsStream

TRecoveryNtfsStream::TRecoveryNtfsStream(TDiskObject* aDisk, PFileInfo aFileInfo)
    : TRecoveryNtfsStream(aDisk, aFileInfo, String()) {}

TRecoveryNtfsStream::TRecoveryNtfsStream(TDiskObject* aDisk, PFileInfo aFileInfo,
                                         const String& StreamName)
    : TRecoveryStream(aDisk, aFileInfo) {
    if (FFileInfo) FNtfsFileInfo = static_cast<PNtfsFileInfo>(FFileInfo->FSData);
    auto* ntfs = dynamic_cast<TNtfsScaner*>(FScaner);
    if (ntfs && FNtfsFileInfo) {
        // The reader comes from FScaner, which lives until the base destructor runs, after this
        // class's own destructor.
        FMftReader = ntfs->MftReader();
        OpenStream(StreamName);
    }
}

TRecoveryNtfsStream::~TRecoveryNtfsStream() {
    FreeMftBlock(FDataAttr);
    delete[] FEfsData;
}

void TRecoveryNtfsStream::OpenStream(const String& StreamName) {
    FPosition = 0;
    FVCN = kNoUnit;
    FRawSize = FFileInfo->Size;
    const uint32_t cs = FMftReader ? FMftReader->ClusterSize() : 0;
    // No volume has clusters above 2 MiB; a unit of such clusters could not be held.
    if (cs == 0 || cs > kMaxClusterBytes) return;

    if (FNtfsFileInfo->Encrypted) {
        auto* own = dynamic_cast<TNtfsScaner*>(FDisk ? FDisk->Scaner() : nullptr);
        if (!own) own = static_cast<TNtfsScaner*>(FScaner);
        FEfsData = own->CreateEfsRecoveryData(FFileInfo, FEfsDataSize);
        // Without an export header the stored bytes are served plainly, now and later.
        if (FEfsDataSize == 0) FNtfsFileInfo->Encrypted = false;
    }

    FDataAttr = FMftReader->GetFileDataStreamRunList(FNtfsFileInfo, StreamName, FRunList);

    // The unit: 2^exponent clusters, 16 for an uncompressed stream. A unit that the fast
    // restore would not decode either is read as stored, in pieces of 16 clusters.
    uint32_t exponent = FNtfsFileInfo->CmpUnitSize;
    const bool nonResident = FDataAttr && AttrIsNonResident(FDataAttr);
    if (nonResident) {
        const uint16_t unit = NTFS_FIELD(FDataAttr, TMftNonResidentAttr, CompressionUnit);
        FCompressed = AttrIsCompressed(FDataAttr) && unit != 0;
        if (FCompressed) exponent = unit;
    }
    FUnitSize = CompressionUnitClusters(exponent, cs);
    if (FUnitSize == 0) {
        FUnitSize = 16;
        FCompressed = false;
    }
    try {
        FChunk.assign(size_t(FUnitSize) * cs, 0);
        FWork.assign(size_t(FUnitSize) * cs, 0);
    } catch (const std::bad_alloc&) {
        FChunk.clear();
        FWork.clear();
    }

    if (FDataAttr) {
        // The stream's own length: a named stream is not as long as the file's data.
        if (nonResident) {
            FSize = FRawSize = NTFS_FIELD(FDataAttr, TMftNonResidentAttr, RealSize);
        } else {
            uint32_t len = 0;
            const uint8_t* value = FMftReader->ExtractAttrData(FDataAttr, len);
            FResident = true;
            try {
                FChunk.assign(value, value + len);
            } catch (const std::bad_alloc&) {
                FChunk.clear();
            }
            FChunkSize = uint32_t(FChunk.size());
            FSize = FRawSize = FChunkSize;
        }
    } else {
        FSize = FRawSize = 0;
    }
    if (FRawSize < 0) FSize = FRawSize = 0;

    // Every block of the export has its header, a last partial or empty block included, so
    // the size is the number of bytes the stream delivers.
    if (Encrypted()) FSize += int64_t(kEfsBlockHeader) * (FRawSize / kEfsBlockData + 1);
    FSize += FEfsDataSize;
    LoadUnit(-int64_t(FEfsDataSize));
}

namespace {

// A stream's run list from the run at First on; a negative LCN is a sparse run.
class TRunListSource final : public TUnitRunSource {
public:
    TRunListSource(const TRunList& Runs, size_t First) : runs_(Runs), at_(First) {}
    bool Current(TSegmentRun& Run) override {
        if (at_ >= runs_.size()) return false;
        const TDataRun& r = runs_[at_];
        Run = {uint64_t(r.VCN), r.LCN < 0 ? SPARSE_LCN : uint64_t(r.LCN), r.Length};
        return true;
    }
    void Advance() override { ++at_; }

private:
    const TRunList& runs_;
    size_t at_;
};

}  // namespace

void TRecoveryNtfsStream::FillUnit(int64_t UnitVcn) {
    const uint32_t cs = FMftReader->ClusterSize();
    if (FRunIdx >= FRunList.size() || FRunList[FRunIdx].VCN > UnitVcn) FRunIdx = 0;
    while (FRunIdx < FRunList.size() &&
           FRunList[FRunIdx].VCN + int64_t(FRunList[FRunIdx].Length) <= UnitVcn)
        ++FRunIdx;
    // Runs are bounded by where a byte can be addressed: a cluster past the volume's end
    // fails to read and is counted with the unreadable ones.
    TRunListSource runs(FRunList, FRunIdx);
    const TGatheredUnit unit =
        GatherCompressionUnit(FMftReader->Handle(), cs, uint64_t(INT64_MAX) / cs, uint64_t(UnitVcn),
                              FUnitSize, runs, TOutsideRun::Unreadable, FWork.data());
    FUnreadable += unit.Unreadable;
    // A unit with a cluster that could not be read decodes short: what decodes is kept.
    const int64_t dataInUnit =
        unit.Unreadable != 0
            ? 0
            : std::clamp<int64_t>(FRawSize - UnitVcn * int64_t(cs), 0, int64_t(FChunk.size()));
    if (FCompressed && DecodeCompressionUnit(FChunk.data(), uint32_t(FChunk.size()), FWork.data(),
                                             unit.StoredBytes, uint32_t(dataInUnit))) {
        FChunkSize = uint32_t(FChunk.size());
    } else {
        std::copy(FWork.begin(), FWork.end(), FChunk.begin());
        FChunkSize = unit.Covered * cs;
    }
    FVCN = UnitVcn;
}

// Points FBuffer at the byte for Position, counted in the data without export headers, and sets
// FBufSize to what follows it in the unit. With 4,096-byte clusters and 16 per unit, position
// 100,000 is in cluster 24, the unit starts at 16, off is 34,464 and 31,072 bytes remain. FBufSize
// 0 means no data.
void TRecoveryNtfsStream::LoadUnit(int64_t Position) {
    FBuffer = nullptr;
    FBufSize = 0;
    if (Position < 0 || Position >= FRawSize) return;
    if (FResident) {
        FBuffer = FChunk.data() + Position;
        FBufSize = FChunkSize - uint32_t(Position);
        return;
    }
    if (FRunList.empty() || FChunk.empty() || !FMftReader) return;
    const int64_t cs = FMftReader->ClusterSize();
    const int64_t vcn = Position / cs;
    const int64_t unitVcn = vcn - vcn % FUnitSize;
    // FVCN names the unit now in FChunk, so reads within it need no disk access.
    if (unitVcn != FVCN) FillUnit(unitVcn);
    const int64_t off = Position - FVCN * cs;
    if (off >= int64_t(FChunkSize)) return;
    FBuffer = FChunk.data() + off;
    FBufSize = FChunkSize - uint32_t(off);
}

int32_t TRecoveryNtfsStream::ReadData(uint8_t* Out, int64_t DataPos, int64_t Limit) {
    LoadUnit(DataPos);
    if (FBufSize == 0) return 0;
    // A unit usually reaches past the end of the data; FRawSize cuts off that slack.
    int64_t n = std::min<int64_t>({int64_t(FBufSize), Limit, FRawSize - DataPos});
    if (Encrypted()) {
        // In an export the next block's header has to come between the blocks, so one copy stops
        // at the block's end.
        const int64_t blockEnd = (DataPos / kEfsBlockData + 1) * kEfsBlockData;
        n = std::min(n, blockEnd - DataPos);
    }
    if (n <= 0) return 0;
    std::memcpy(Out, FBuffer, size_t(n));
    return int32_t(n);
}

// Each pass serves one region: plain data, the export's leading data, a block header or a block's
// data. FPosition says where to resume, so a caller may split its reads anywhere, even inside a
// header.
int32_t TRecoveryNtfsStream::Read(void* Buffer, int32_t Count) {
    auto* out = static_cast<uint8_t*>(Buffer);
    int32_t total = 0;
    while (Count > 0 && FPosition >= 0) {
        int32_t n = 0;
        if (!Encrypted()) {
            n = ReadData(out, FPosition, Count);
        } else if (FPosition < int64_t(FEfsDataSize)) {
            n = int32_t(std::min<int64_t>(Count, int64_t(FEfsDataSize) - FPosition));
            std::memcpy(out, FEfsData + FPosition, size_t(n));
        } else {
            // Past the leading data the export repeats header and block. k is the block's number
            // and m the place within the pair; blockStart is where that block begins in the data.
            const int64_t rel = FPosition - FEfsDataSize;
            const int64_t k = rel / (kEfsBlockHeader + kEfsBlockData);
            const int64_t m = rel % (kEfsBlockHeader + kEfsBlockData);
            const int64_t blockStart = k * kEfsBlockData;
            // The test lets equality through: after exactly two full blocks, k = 2 still sends a
            // header with length 0, and k = 3 ends the stream.
            if (blockStart > FRawSize) break;
            if (m < kEfsBlockHeader) {
                const uint32_t len = uint32_t(std::min<int64_t>(kEfsBlockData, FRawSize - blockStart));
                std::unique_ptr<uint8_t[]> header(BuildEfsDataBlockHeader(len, int(k)));
                if (!header) break;
                n = int32_t(std::min<int64_t>(Count, kEfsBlockHeader - m));
                std::memcpy(out, header.get() + m, size_t(n));
            } else {
                n = ReadData(out, blockStart + (m - kEfsBlockHeader), Count);
            }
        }
        if (n <= 0) break;
        FPosition += n;
        out += n;
        total += n;
        Count -= n;
    }
    return total;
}

int64_t TRecoveryNtfsStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
    FPosition = SeekTarget(FPosition, FSize, Offset, Origin);
    return FPosition;
}

// ---- TRecoveryNtfsStreamEx

TRecoveryNtfsStreamEx::TRecoveryNtfsStreamEx(const TNtfsVolumeInfo& AVolInfo,
                                             THandle AVolumeHandle, TMFTDataInfo* AMFTDataInfo)
    : FVolumeHandle(AVolumeHandle),
      FVolInfo(std::make_unique<TNtfsVolumeInfo>(AVolInfo)),
      FMFTDataInfo(AMFTDataInfo) {}

TRecoveryNtfsStreamEx::~TRecoveryNtfsStreamEx() = default;

void TRecoveryNtfsStreamEx::SetVolInfo(const TNtfsVolumeInfo& Value) { *FVolInfo = Value; }

// Restores a file, or a folder with everything below it, by calling itself for each child with the
// new folder as destination. An item in use or without a name is skipped together with its
// children.
void TRecoveryNtfsStreamEx::ProcessItem(PFileInfo AItem, const String& ADestinationDirectory) {
    FDataLost = false;
    if (Terminated() || !AItem || AItem->InUse || ItemName(AItem).empty()) return;
    if (!AItem->IsDir) {
        RestoreFile(AItem, ADestinationDirectory);
        return;
    }
    String path = vcl::IncludeTrailingPathDelimiter(ADestinationDirectory) + CleanLeafName(ItemName(AItem));
    // A folder that already exists is reused and its contents are merged, whereas RestoreFile
    // numbers a file whose name is taken. If the folder cannot be made, its children are not
    // tried.
    if (!vcl::ForceDirectories(path)) return;
    TFileItems* children = AItem->FileItemList;
    if (!children) return;
    int count = children->Count();
    for (int i = 0; i < count; ++i) {
        if (Terminated()) break;
        ProcessItem(children->Item(i), path);
    }
}

bool TRecoveryNtfsStreamEx::RestoreFile(PFileInfo AItem, const String& ADestinationDirectory) {
    FDataLost = false;
    if (!AItem || AItem->InUse) return false;
    String name = ItemName(AItem);
    if (name.empty()) return false;
    name = CleanLeafName(name);
    String target = vcl::IncludeTrailingPathDelimiter(ADestinationDirectory) + name;

    ProgressData.FileSize = uint64_t(AItem->Size);
    ProgressData.WrittenSize = 0;
    ProgressData.RestoringFileName = ItemName(AItem);
    ProgressData.DestinationDirctory = ADestinationDirectory;

    // Nothing at the destination is overwritten: a taken name, file or folder, is numbered.
    auto rename = [this] {
        ProgressData.Confirm = cfRename;
        return true;
    };
    if (FreeTargetName(target, rename) != TFreeName::Free) {
        FDataLost = true;  // no free name: the file is not restored
        return false;
    }

    bool result = false;
    const uint64_t recordSize = FVolInfo->BytesPerMftRecord;
    if (AItem->DataInMFT) {
        if (AItem->Size <= 0) return false;
        // A value that does not end inside the record yields no file.
        FDataLost = true;
        if (recordSize == 0 || recordSize > 65536 ||
            uint64_t(AItem->DataOffsetInMFT) + uint64_t(AItem->Size) >= recordSize)
            return false;
        // A record that cannot be read, or that holds another file now, gives none of the
        // item's bytes: the file is written at its size as zeros, and the loss reported.
        std::vector<uint8_t> record;
        const bool own = ReadItemRecord(AItem, record, nullptr) == TItemRecord::Own;
        if (!own) record.assign(size_t(recordSize), 0);
        vcl::TFileStream out(target, vcl::fmCreate | vcl::fmShareDenyWrite);
        uint32_t count = uint32_t(uint64_t(AItem->Size));
        result = out.Write(record.data() + AItem->DataOffsetInMFT, int32_t(count)) == int32_t(count) &&
                 own;
        FDataLost = !result;
    } else {
        vcl::TFileStream out(target, vcl::fmCreate | vcl::fmShareDenyWrite);
        result = ExtractFileData(FVolumeHandle, *FVolInfo, AItem, &out);
    }

    if (Terminated()) {
        plat::DeleteFileW(target.c_str());
        FDataLost = false;
        return false;
    }
    if (result) {
        ++ProgressData.FilesRestored;
        if (OnRestoreSuccess) OnRestoreSuccess(this, target);
    }
    return result;
}

namespace {

// Whether the runs of one extent's mapping pairs are the first runs of Segments.
bool RunsBeginAs(const uint8_t* Attr, PFileSegmentListData Segments) {
    const uint32_t pairs = NTFS_FIELD(Attr, TMftNonResidentAttr, MappingPairsOffset);
    TInodeData ctx;
    struct TEntriesScope {
        TInodeData& ctx;
        ~TEntriesScope() { FreeStreamEntries(ctx, true); }
    } scope{ctx};
    // Decoded as the scan decoded them: a list cut short by damage gave the item those runs.
    AddStreamRuns(ctx, String(), ATTR_DATA, Attr + pairs, AttrLength(Attr) - pairs, 0, 0);
    PFileSegmentListData own = Segments;
    for (PFileSegmentListData s = ctx.Streams ? ctx.Streams->Segments : nullptr; s; s = s->Next) {
        if (!own || own->Lcn != s->Lcn || own->NextVcn != s->NextVcn) return false;
        own = own->Next;
    }
    return true;
}

}  // namespace

TRecoveryNtfsStreamEx::TItemRecord TRecoveryNtfsStreamEx::ReadItemRecord(
    PFileInfo AItem, std::vector<uint8_t>& Record, const uint8_t** Attr) const {
    if (Attr) *Attr = nullptr;
    const uint64_t recordSize = FVolInfo->BytesPerMftRecord;
    if (!AItem || !FMFTDataInfo || recordSize < sizeof(TMftFileRec) || recordSize > 65536)
        return TItemRecord::Unreadable;
    Record.assign(size_t(recordSize), 0);
    if (!ReadMftRecordByIndex(FVolumeHandle, *FVolInfo, FMFTDataInfo->MftDataSegments,
                              int64_t(AItem->Inode), Record.data(), uint32_t(recordSize)))
        return TItemRecord::Unreadable;
    const uint8_t* base = Record.data();

    // The header as the scan saw it: a new file in the record, or the record freed again
    // since (which moves its sequence number on), is not the scanned file.
    const uint16_t flags = NTFS_FIELD(base, TMftFileRec, Flags) & 3;
    if (FRecordMarks && AItem->Inode < FRecordMarks->size()) {
        const TRecordMark& mark = (*FRecordMarks)[size_t(AItem->Inode)];
        if (mark.Seen && (mark.SeqNum != NTFS_FIELD(base, TMftFileRec, SeqNum) || mark.Flags != flags))
            return TItemRecord::Foreign;
    }
    if ((uint64_t(NTFS_FIELD(base, TMftFileRec, BaseMFTRec)) & MFT_REF_MASK) != 0)
        return TItemRecord::Foreign;

    TAttrCursor attrs(base, NTFS_FIELD(base, TMftFileRec, USAOffset), recordSize);
    while (const uint8_t* a = attrs.Next()) {
        const uint64_t at = attrs.Offset();
        if (AItem->DataInMFT) {
            if (NTFS_FIELD(a, TMftAttr, AttrType) != ATTR_DATA || AttrIsNonResident(a) ||
                NTFS_FIELD(a, TMftAttr, NameLength) != 0)
                continue;
            const bool same =
                at + NTFS_FIELD(a, TMftResidentAttr, ValueOffset) == AItem->DataOffsetInMFT &&
                NTFS_FIELD(a, TMftResidentAttr, ValueLength) == uint64_t(AItem->Size);
            if (same && Attr) *Attr = a;
            return same ? TItemRecord::Own : TItemRecord::Foreign;
        }
        // The stream is found by what the item holds of it, not by the item's name, which
        // the caller may have changed.
        if (!AttrIsNonResident(a) || NTFS_FIELD(a, TMftNonResidentAttr, StartVcn) != 0 ||
            NTFS_FIELD(a, TMftNonResidentAttr, RealSize) != AItem->Size ||
            !RunsBeginAs(a, AItem->Segments))
            continue;
        if (Attr) *Attr = a;
        return TItemRecord::Own;
    }
    return AItem->HasAttributeList && !AItem->DataInMFT ? TItemRecord::Own : TItemRecord::Foreign;
}

namespace {

// The compression unit in clusters of a non-resident attribute; 0 when it is not compressed.
uint32_t UnitOf(const uint8_t* Attr, uint64_t Cluster) {
    if (!Attr || NTFS_FIELD(Attr, TMftAttr, AttrType) != ATTR_DATA) return 0;
    return CompressionUnitClusters(CompressedExponentOf(Attr), Cluster);
}

// The unit to read a file in when neither its record nor the scan can tell whether it is
// compressed: the one NTFS uses (16 clusters, on clusters of up to 4 KiB), so that a unit
// stored short and decoding as LZNT1 is decoded and every other unit is written as stored;
// 0 where NTFS cannot compress.
uint32_t UnitWhenUnknown(uint64_t Cluster) { return Cluster != 0 && Cluster <= 4096 ? 16 : 0; }

}  // namespace

uint32_t TRecoveryNtfsStreamEx::ScannedUnit(PFileInfo AItem, uint64_t Cluster, uint32_t Otherwise) const {
    if (FRecordMarks && AItem->Inode < FRecordMarks->size()) {
        const TRecordMark& mark = (*FRecordMarks)[size_t(AItem->Inode)];
        if (mark.Seen) return CompressionUnitClusters(mark.DataUnit, Cluster);
    }
    return Otherwise;
}

bool TRecoveryNtfsStreamEx::ExtractFileData(THandle VolumeHandle, const TNtfsVolumeInfo& VolInfo,
                                            PFileInfo AFileItem, vcl::TStream* AStream) {
    // Unreadable clusters are written as zeros, so the file keeps its size and layout and
    // every readable cluster lands at its offset. A compressed stream is written decoded.
    // Whether it is compressed, its record tells; a record that cannot be read or holds
    // another file now cannot, and the file is reported as not whole.
    TClusterCopy copy;
    bool own = true;
    try {
        uint32_t unit = 0;
        if (AFileItem && AFileItem->Size > 0) {
            std::vector<uint8_t> record;
            const uint8_t* attr = nullptr;
            const uint64_t cluster = VolInfo.BytesPerSector * VolInfo.SectorsPerCluster;
            own = ReadItemRecord(AFileItem, record, &attr) == TItemRecord::Own;
            // The record's own extent tells; where the attribute list holds it, or the record
            // cannot tell, what the scan saw of the record does.
            unit = own && attr ? UnitOf(attr, cluster)
                               : ScannedUnit(AFileItem, cluster, own ? 0 : UnitWhenUnknown(cluster));
        }
        copy = unit ? TNtfsScaner::ReadCompressedToStream(VolumeHandle, VolInfo, AFileItem, AStream,
                                                          StopFlag(), unit)
                    : TNtfsScaner::ReadSegmentsToStream(VolumeHandle, VolInfo, AFileItem, AStream,
                                                        StopFlag(), true);
    } catch (const std::bad_alloc&) {
        copy.ReadFailed = true;  // no copy buffer
    }
    FDataLost = copy.Lost() || (!own && !copy.Stopped);
    return copy.Whole() && own;
}

}  // namespace delvora
