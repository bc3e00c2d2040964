// The on-disk layout layer below every NTFS reader: little-endian fields, the record fixup,
// the attribute-bounds check and the walk over a record's attributes, the mapping-pairs
// decoder, the walk over a chain of runs, UTF-16 names, and the writer of an item's name.
// LoadLE, StoreLE and SetItemName are header-only, so callers outside the engine may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "engine/TypesDefine.h"

namespace delvora {

// ---- fields

// The little-endian integer of type T at P, at any alignment.
template <class T>
inline T LoadLE(const void* P) {
    static_assert(std::is_integral<T>::value, "an integer field");
    using U = typename std::make_unsigned<T>::type;
    const auto* b = static_cast<const uint8_t*>(P);
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = U(v | (U(b[i]) << (8 * i)));
    return T(v);
}

// Stores V at P as a little-endian integer of type T, at any alignment.
template <class T>
inline void StoreLE(void* P, T V) {
    static_assert(std::is_integral<T>::value, "an integer field");
    using U = typename std::make_unsigned<T>::type;
    auto* b = static_cast<uint8_t*>(P);
    const U v = U(V);
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(v >> (8 * i));
}

// Field Member of the on-disk record type Record (TypesDefine) in the bytes at P.
#define NTFS_FIELD(P, Record, Member)                                            \
    ::delvora::LoadLE<decltype(Record::Member)>(static_cast<const uint8_t*>(   \
                                                    static_cast<const void*>(P)) + \
                                                offsetof(Record, Member))

// Units units of UTF-16LE text at P, at any alignment; with StopAtNul the text ends before
// its first NUL unit. Reads no byte at or past P + 2 * Units.
inline String LoadUtf16(const void* P, size_t Units, bool StopAtNul = false) {
    const auto* b = static_cast<const uint8_t*>(P);
    String s(Units, u'\0');
    size_t n = 0;
    for (; n < Units; ++n) {
        const char16_t c = char16_t(LoadLE<uint16_t>(b + 2 * n));
        if (StopAtNul && c == 0) break;
        s[n] = c;
    }
    s.resize(n);
    return s;
}

// The one writer of an item's name: the first 255 units of Name and a NUL after them; the
// rest of Item.Name is left as it was.
inline void SetItemName(TFileInfo& Item, std::u16string_view Name) {
    const size_t n = Name.size() < 255 ? Name.size() : 255;
    for (size_t i = 0; i < n; ++i) Item.Name[i] = Name[i];
    Item.Name[n] = 0;
}

// ---- limits

constexpr uint64_t kMaxRecordCount = 0x7FFFFFF;  // records of the largest $MFT read
// The $MFT bitmap holds one bit per record: 16 MiB covers the largest record count. Readers
// that read it in whole clusters allow one cluster more.
constexpr uint64_t kMaxMftBitmapBytes = (kMaxRecordCount + 1) / 8;

// ---- FILE records

// Checks the FILE record in Record (Size bytes) and restores, in place, the last word of every
// 512-byte stride that the update sequence protects. False: the record is not usable (not
// "FILE", an update-sequence array outside the record or that does not fit its size, or a
// stride that does not end in the sequence number). Only the record's bytes are touched.
bool ApplyMftFixup(const TNtfsVolumeInfo& VolInfo, void* Record, uint64_t Size);
// The same fixup, given only the volume's bytes per sector (a volume with fewer than 2 fails).
bool ApplyMftFixup(uint64_t BytesPerSector, void* Record, uint64_t Size);

// ---- attributes

// An attribute's length: the 32-bit word at FullLength (Reserved1 is its high half).
inline uint32_t AttrLength(const void* Attr) {
    return LoadLE<uint32_t>(static_cast<const uint8_t*>(Attr) + offsetof(TMftAttr, FullLength));
}
inline bool AttrIsNonResident(const void* Attr) { return NTFS_FIELD(Attr, TMftAttr, NonResidentFlag) != 0; }
inline bool AttrIsCompressed(const void* Attr) { return (NTFS_FIELD(Attr, TMftAttr, Flags) & 0x0001) != 0; }
// The compression exponent of a non-resident attribute (at most 255); 0 when the attribute is
// not compressed.
inline uint8_t CompressedExponentOf(const void* Attr) {
    if (!AttrIsCompressed(Attr)) return 0;
    const uint16_t exponent = NTFS_FIELD(Attr, TMftNonResidentAttr, CompressionUnit);
    return uint8_t(exponent < 0xFF ? exponent : 0xFF);
}

// The one attribute-bounds check. True when the attribute at Attr, with Avail bytes of its
// block from Attr on, lies whole in them: the common header, a length that covers the header
// and stays within Avail, the name, and for its form the resident header and its value, or
// the non-resident header and a mapping-pairs offset within the length. Reads nothing past
// Attr + Avail; a false answer means the attribute and those after it are not to be used.
bool AttrFits(const uint8_t* Attr, uint64_t Avail);

// Why a walk over a record's attributes ended.
enum class TAttrsEnd {
    Marker,     // the end marker
    Exhausted,  // the last attribute ended exactly at the end of the bytes
    Short,      // fewer bytes than an attribute type were left
    Unfit,      // an attribute that AttrFits refuses
};

// The one walk over a record's attributes: from byte First of the Size bytes at Record, each
// attribute answered only once AttrFits has checked it against the bytes left. The walk ends
// at the end marker, at the end of the bytes, or at the first attribute that does not fit;
// it never reads at or past Record + Size.
class TAttrCursor {
public:
    TAttrCursor(const uint8_t* Record, uint64_t First, uint64_t Size)
        : base_(Record), pos_(First), size_(Record ? Size : 0) {}
    // The next attribute; nil at the end (then Ending tells why).
    const uint8_t* Next() {
        if (done_) return nullptr;
        done_ = true;
        if (pos_ >= size_) {
            ending_ = TAttrsEnd::Exhausted;
            return nullptr;
        }
        if (size_ - pos_ < 4) {
            ending_ = TAttrsEnd::Short;
            return nullptr;
        }
        const uint8_t* a = base_ + pos_;
        if (NTFS_FIELD(a, TMftAttr, AttrType) == ATTR_END) {
            ending_ = TAttrsEnd::Marker;
            return nullptr;
        }
        if (!AttrFits(a, size_ - pos_)) {
            ending_ = TAttrsEnd::Unfit;
            return nullptr;
        }
        done_ = false;
        at_ = pos_;
        pos_ += AttrLength(a);
        return a;
    }
    // Where the attribute answered last starts, as an offset from Record.
    uint64_t Offset() const { return at_; }
    TAttrsEnd Ending() const { return ending_; }

private:
    const uint8_t* base_;
    uint64_t pos_;
    uint64_t size_;
    uint64_t at_ = 0;
    bool done_ = false;
    TAttrsEnd ending_ = TAttrsEnd::Exhausted;
};

// Stream names compared without regard to case for the user's default locale.
bool SameStreamName(const String& A, const String& B);

// ---- runs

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

// A + B, or 2^64 - 1 where the sum does not fit: cluster counts read from a volume.
inline uint64_t SatAdd(uint64_t A, uint64_t B) { return A > ~uint64_t(0) - B ? ~uint64_t(0) : A + B; }

// One run of a chain as TRunWalker yields it.
struct TSegmentRun {
    uint64_t Vcn;     // first VCN of the run
    uint64_t Lcn;     // first cluster; SPARSE_LCN for a sparse run
    uint64_t Length;  // clusters; 0 for a segment that covers nothing
};

// The one walk over a chain of runs (an item's Segments, the $MFT's runs). The chain is read
// from StartVcn (0 for a whole stream): each segment covers the VCNs from the furthest end of
// the segments before it up to its NextVcn. A segment whose NextVcn does not pass that end
// (a damaged chain) is yielded with length 0 and moves nothing, so the runs yielded never
// overlap and their VCNs only grow. Reads the chain only; lengths are not checked against
// a volume (callers do that).
class TRunWalker {
public:
    explicit TRunWalker(const TFileSegmentListData* Head, uint64_t StartVcn = 0)
        : next_(Head), end_(StartVcn) {}
    // The next run; false after the last.
    bool Next(TSegmentRun& Run) {
        if (!next_) return false;
        Run.Vcn = end_;
        Run.Lcn = next_->Lcn;
        Run.Length = next_->NextVcn > end_ ? next_->NextVcn - end_ : 0;
        if (next_->NextVcn > end_) end_ = next_->NextVcn;
        next_ = next_->Next;
        return true;
    }
    // The first VCN past every run yielded so far.
    uint64_t EndVcn() const { return end_; }

private:
    const TFileSegmentListData* next_;
    uint64_t end_;
};

}  // namespace delvora
