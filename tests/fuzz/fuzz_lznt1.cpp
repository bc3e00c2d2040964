// LZNT1 decoding of arbitrary input: never a write past DestLen or a read past SrcLen, and
// an answer of -1 or at most DestLen bytes.
//
// Input: two bytes that choose DestLen (little-endian, plus 1: 1 to 65,536, the size of a
// unit of 16 clusters of 4,096 bytes), then the source. Both buffers have exactly their
// sizes, so ASan sees any access outside them. The seeds are compressed units of the
// compressed NTFS image.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/RecoveryStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int destLen = int(data[0] | (data[1] << 8)) + 1;
    const size_t srcLen = size - 2;
    auto src = std::make_unique<uint8_t[]>(srcLen ? srcLen : 1);
    if (srcLen) std::memcpy(src.get(), data + 2, srcLen);
    auto dest = std::make_unique<uint8_t[]>(size_t(destLen));
    int n = delvora::DecompressLznt1(dest.get(), destLen, srcLen ? src.get() : nullptr,
                                     int(srcLen));
    if (n < -1 || n > destLen) std::abort();
    return 0;
}
