// The update-sequence fixup of arbitrary FILE records: a defined answer, never a read or
// write outside the record.
//
// Input: one byte that chooses the volume's bytes per sector (512 << (byte % 4)), then the
// record's bytes as read from the volume. The seeds are protected records of the NTFS images
// (1024-byte records, 4096-byte records).
#include <cstring>
#include <memory>

#include "engine/NTFSScaner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint64_t sector = uint64_t(512) << (data[0] % 4);
    size_t n = size - 1;
    auto record = std::make_unique<uint8_t[]>(n ? n : 1);
    if (n) std::memcpy(record.get(), data + 1, n);
    delvora::ApplyMftFixup(sector, record.get(), n);
    return 0;
}
