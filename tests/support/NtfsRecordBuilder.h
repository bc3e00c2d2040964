// Hand-made NTFS FILE records and attributes, laid out as NTFS writes them, for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/TypesDefine.h"

namespace ntfstest {

using namespace delvora;

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, whatever the host's byte order, over bytes that must already exist:
// the Put helpers never grow the buffer.
inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// Two bytes per UTF-16 unit, low byte first, with no terminator, since the records store name
// lengths separately.
inline Bytes Utf16(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    return b;
}

// Attributes, built as NTFS lays them out (lengths rounded up to 8).
inline Bytes Resident(uint32_t type, const Bytes& value, const std::u16string& name = u"") {
    // The value starts at the next multiple of 8 after the name: with no name at 24, with a
    // three-letter name (24 + 6 = 30) at 32.
    size_t nameOff = 24, valueOff = (nameOff + 2 * name.size() + 7) & ~size_t(7);
    size_t len = (valueOff + value.size() + 7) & ~size_t(7);
    Bytes a(len, 0);
    Put32(a, 0, type);
    Put32(a, 4, uint32_t(len));
    // The name length counts UTF-16 units, not bytes.
    a[9] = uint8_t(name.size());
    Put16(a, 10, uint16_t(nameOff));
    Bytes n = Utf16(name);
    std::copy(n.begin(), n.end(), a.begin() + long(nameOff));
    Put32(a, 16, uint32_t(value.size()));
    Put16(a, 20, uint16_t(valueOff));
    std::copy(value.begin(), value.end(), a.begin() + long(valueOff));
    return a;
}

// The run list comes ready-made in pairs, terminator included; realSize is not checked against the
// clusters it maps.
inline Bytes NonResident(uint32_t type, const Bytes& pairs, int64_t startVcn, int64_t realSize,
                  const std::u16string& name = u"") {
    size_t nameOff = 64, pairsOff = (nameOff + 2 * name.size() + 7) & ~size_t(7);
    size_t len = (pairsOff + pairs.size() + 7) & ~size_t(7);
    Bytes a(len, 0);
    Put32(a, 0, type);
    Put32(a, 4, uint32_t(len));
    a[8] = 1;
    a[9] = uint8_t(name.size());
    Put16(a, 10, uint16_t(nameOff));
    Bytes n = Utf16(name);
    std::copy(n.begin(), n.end(), a.begin() + long(nameOff));
    Put64(a, 16, uint64_t(startVcn));
    Put16(a, 32, uint16_t(pairsOff));
    // Allocated, real and initialized size all get the same value.
    Put64(a, 40, uint64_t(realSize));
    Put64(a, 48, uint64_t(realSize));
    Put64(a, 56, uint64_t(realSize));
    std::copy(pairs.begin(), pairs.end(), a.begin() + long(pairsOff));
    return a;
}

// The parent reference holds the record number in its low 48 bits and sequence number 3 above
// them, so parent 5 becomes 0x0003000000000005.
inline Bytes FileName(const std::u16string& name, uint64_t parent, uint8_t space = 1) {
    Bytes v(66, 0);
    Put64(v, 0, parent | (uint64_t(3) << 48));
    v[64] = uint8_t(name.size());
    v[65] = space;
    Bytes n = Utf16(name);
    v.insert(v.end(), n.begin(), n.end());
    return Resident(ATTR_FILE_NAME, v);
}

inline Bytes StdInfo(uint64_t created, uint64_t modified, uint64_t changed, uint64_t accessed,
              uint32_t attributes = 0x20) {
    Bytes v(72, 0);
    Put64(v, 0, created);
    Put64(v, 8, modified);
    Put64(v, 16, changed);
    Put64(v, 24, accessed);
    Put32(v, 32, attributes);
    return Resident(ATTR_STANDARD_INFORMATION, v);
}

constexpr uint16_t kUsn = 0x0A0B;

// A fixed-up FILE record (as after ApplyMftFixup): header, attributes, end marker.
inline Bytes Record(const std::vector<Bytes>& attrs, uint16_t flags = 0, uint32_t size = 1024,
             uint64_t base = 0) {
    Bytes r(size, 0);
    std::memcpy(r.data(), "FILE", 4);
    // One array entry for the sequence number plus one per 512 bytes: 3 for a 1024-byte record.
    uint16_t count = uint16_t(size / 512 + 1);
    Put16(r, 4, 48);
    Put16(r, 6, count);
    // Attributes start at the first multiple of 8 past the array at 48: offset 56 for 1024-byte
    // records, 72 for 4096-byte ones.
    Put16(r, 20, 56 + ((2 * count + 7) & ~7) - 8);
    size_t p = Get16(r, 20);
    Put16(r, 22, flags);
    Put64(r, 32, base);
    // Attributes are packed without gaps, so each must have a length that is a multiple of 8, and
    // together with the end marker they must fit in size.
    for (const Bytes& a : attrs) {
        std::copy(a.begin(), a.end(), r.begin() + long(p));
        p += a.size();
    }
    Put32(r, p, ATTR_END);
    // The used size counts 8 bytes for the end marker, keeping it a multiple of 8.
    Put32(r, 24, uint32_t(p + 8));
    Put32(r, 28, size);
    return r;
}

// The record as it lies on disk: the last word of each 512 bytes saved in the array and
// replaced by the update sequence number.
inline Bytes Protect(Bytes r) {
    uint16_t count = Get16(r, 6);
    size_t usa = Get16(r, 4);
    Put16(r, usa, kUsn);
    // Each original word must be saved before it is overwritten; entry 1 keeps the word at 510,
    // entry 2 the one at 1022.
    for (size_t k = 1; k < count; ++k) {
        Put16(r, usa + 2 * k, Get16(r, k * 512 - 2));
        Put16(r, k * 512 - 2, kUsn);
    }
    return r;
}

inline Bytes WithRecordNumber(Bytes r, uint32_t no) {
    Put32(r, 44, no);
    return r;
}

// An attribute-list entry.
inline Bytes ListEntry(uint32_t type, uint64_t record, uint16_t id, int64_t vcn = 0) {
    // An entry without a name: the name offset 26 rounds up to the 32-byte length, and the record
    // reference carries sequence number 1.
    Bytes e(32, 0);
    Put32(e, 0, type);
    Put16(e, 4, 32);
    e[7] = 26;
    Put64(e, 8, uint64_t(vcn));
    Put64(e, 16, record | (uint64_t(1) << 48));
    Put16(e, 24, id);
    return e;
}

// The attribute builders leave the id 0; set it here to match the id given to ListEntry.
inline Bytes WithId(Bytes attr, uint16_t id) {
    Put16(attr, 14, id);
    return attr;
}

}  // namespace ntfstest
