// File-system classification of arbitrary boot sectors: a defined answer or EDivByZero.
#include <cstring>

#include "engine/DiskScaner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t sector[512] = {};
    std::memcpy(sector, data, size < 512 ? size : 512);
    try {
        delvora::ClassifyBootSector(sector);
    } catch (const vcl::EDivByZero&) {
    }
    return 0;
}
