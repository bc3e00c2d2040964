// The one mapping-pairs decoder under both of its users: the record parse's run chains and the
// MFT reader's run lists. Never a read past the pairs, an overflow or a hang.
//
// Input: 8 bytes of start VCN (little-endian), then the mapping pairs. The seeds are the pairs
// of $DATA attributes of the NTFS images (the $MFT, fragmented, sparse, compressed files).
#include <cstring>
#include <memory>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"

using namespace delvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > 60000) return 0;
    int64_t vcn = 0;
    std::memcpy(&vcn, data, 8);
    const uint8_t* pairs = data + 8;
    uint32_t n = uint32_t(size - 8);
    auto exact = std::make_unique<uint8_t[]>(n ? n : 1);
    if (n) std::memcpy(exact.get(), pairs, n);

    TMappingPairsCursor cursor(exact.get(), n);
    TMappingPair pair;
    while (cursor.Next(pair)) {
        if (cursor.Position() > exact.get() + n) __builtin_trap();
    }

    TInodeData ctx;
    AddStreamRuns(ctx, u"", ATTR_DATA, exact.get(), n, vcn, 1);
    AddStreamRuns(ctx, u"", ATTR_DATA, exact.get(), n, 0, 1);  // a second extent
    FreeStreamEntries(ctx, true);

    // The same pairs in a non-resident attribute, for the reader.
    std::vector<uint8_t> attr(64 + n, 0);
    uint32_t len = uint32_t(attr.size());
    std::memcpy(&attr[0], &ATTR_DATA, 4);
    std::memcpy(&attr[4], &len, 4);
    attr[8] = 1;
    std::memcpy(&attr[16], &vcn, 8);
    uint16_t po = 64;
    std::memcpy(&attr[32], &po, 2);
    if (n) std::memcpy(&attr[64], pairs, n);
    static TMftReader reader(INVALID_HANDLE_VALUE);
    TRunList runs = reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(attr.data()));
    (void)runs;
    return 0;
}
