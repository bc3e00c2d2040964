#include "engine/NtfsLayout.h"

#include <cstring>

#include "platform/WinApi.h"

namespace delvora {

bool ApplyMftFixup(const TNtfsVolumeInfo& VolInfo, void* Record, uint64_t Size) {
    return ApplyMftFixup(VolInfo.BytesPerSector, Record, Size);
}

bool ApplyMftFixup(uint64_t BytesPerSector, void* Record, uint64_t Size) {
    auto* rec = static_cast<uint8_t*>(Record);
    if (!rec || Size < 16) return false;
    if (std::memcmp(rec, "FILE", 4) != 0) return false;
    if (BytesPerSector < 2) return false;
    uint64_t usaOffset = NTFS_FIELD(rec, TMftFileRec, UpdateSeqOffset);
    uint64_t usaCount = NTFS_FIELD(rec, TMftFileRec, UpdateSeqSize);
    // Checked before anything changes: the array lies inside the record, and the strides it
    // protects fit the record's size.
    if (usaCount == 0) return false;
    if (usaOffset + 2 * usaCount > Size) return false;
    if ((usaCount - 1) * NTFS_FIXUP_STRIDE > Size) return false;
    const uint8_t* usa = rec + usaOffset;
    uint16_t usn = LoadLE<uint16_t>(usa);
    for (uint64_t k = 1; k < usaCount; ++k) {
        uint8_t* last = rec + k * NTFS_FIXUP_STRIDE - 2;
        if (LoadLE<uint16_t>(last) != usn) return false;
        StoreLE<uint16_t>(last, LoadLE<uint16_t>(usa + 2 * k));
    }
    return true;
}

bool AttrFits(const uint8_t* Attr, uint64_t Avail) {
    if (!Attr || Avail < sizeof(TMftAttr)) return false;
    const uint32_t len = AttrLength(Attr);
    if (len < sizeof(TMftAttr) || len > Avail) return false;
    const uint32_t nameLength = NTFS_FIELD(Attr, TMftAttr, NameLength);
    if (nameLength &&
        uint64_t(NTFS_FIELD(Attr, TMftAttr, NameOffset)) + 2 * nameLength > len)
        return false;
    if (!AttrIsNonResident(Attr)) {
        if (len < sizeof(TMftResidentAttr)) return false;
        return uint64_t(NTFS_FIELD(Attr, TMftResidentAttr, ValueOffset)) +
                   NTFS_FIELD(Attr, TMftResidentAttr, ValueLength) <=
               len;
    }
    if (len < sizeof(TMftNonResidentAttr)) return false;
    return NTFS_FIELD(Attr, TMftNonResidentAttr, MappingPairsOffset) <= len;
}

bool TMappingPairsCursor::Next(TMappingPair& Pair) {
    if (p_ >= end_) {
        ending_ = TPairsEnd::Truncated;
        return false;
    }
    uint8_t header = *p_;
    if (header == 0) {
        ending_ = TPairsEnd::Terminator;
        return false;
    }
    uint8_t l = header & 0x0F, o = header >> 4;
    if (l > 8 || o > 8) {
        ending_ = TPairsEnd::Malformed;
        return false;
    }
    // The header, both fields and the byte after them (at least the terminator) must lie in
    // the bytes: a field that reaches the end cuts the list short.
    if (size_t(end_ - p_) <= size_t(1) + l + o) {
        ending_ = TPairsEnd::Truncated;
        p_ = end_;
        return false;
    }
    const uint8_t* q = p_ + 1;
    uint64_t length = 0;
    for (int i = 0; i < l; ++i) length |= uint64_t(q[i]) << (8 * i);
    q += l;
    uint64_t offset = 0;
    for (int i = 0; i < o; ++i) offset |= uint64_t(q[i]) << (8 * i);
    if (o > 0 && o < 8 && (q[o - 1] & 0x80)) offset |= ~uint64_t(0) << (8 * o);
    q += o;
    Pair.LengthBytes = l;
    Pair.OffsetBytes = o;
    Pair.Length = length;
    Pair.Offset = int64_t(offset);
    p_ = q;
    return true;
}

bool SameStreamName(const String& A, const String& B) {
    return plat::CompareStringW(plat::LOCALE_USER_DEFAULT_, plat::NORM_IGNORECASE_, A.c_str(),
                                int(A.size()), B.c_str(), int(B.size())) == plat::CSTR_EQUAL_;
}

}  // namespace delvora
