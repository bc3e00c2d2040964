// The parse of arbitrary FILE records into items, as the NTFS scan runs it: the record as a
// base record in its slot, and as record 0 filling the $MFT data info. Every run chain and
// resident-data place an item gets must lie inside what was given.
//
// Input: the bytes of one record after its fixup (any length). The seeds are fixed-up records
// of the NTFS images: the $MFT, folders, resident, fragmented, sparse and compressed files, a
// file with an alternate stream and one with an attribute list.
#include <cstring>
#include <memory>

#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"

using namespace delvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto record = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) std::memcpy(record.get(), data, size);

    TPointerList inodes(64, nullptr);
    vcl::TList extra;
    BuildRecordItems(&inodes, 42, inodes.size(), nullptr, record.get(), size, &extra);
    for (PFileInfo p : inodes) {
        if (p && p->DataInMFT && p->DataOffsetInMFT + uint64_t(p->Size) > size) __builtin_trap();
        FreeFileInfo(p);
    }
    for (int i = 0; i < extra.Count(); ++i) FreeFileInfo(static_cast<PFileInfo>(extra.Get(i)));

    TMFTDataInfo info{};
    vcl::TList zero;
    BuildRecordItems(nullptr, 0, 0, &info, record.get(), size, &zero);
    for (int i = 0; i < zero.Count(); ++i) {
        auto* p = static_cast<PFileInfo>(zero.Get(i));
        if (p->Segments == info.MftDataSegments || p->Segments == info.MftBitmapSegments)
            p->Segments = nullptr;  // shared with the data info
        FreeFileInfo(p);
    }
    FreeSegmentList(info.MftDataSegments);
    if (info.MftBitmapSegments != info.MftDataSegments) FreeSegmentList(info.MftBitmapSegments);
    return 0;
}
