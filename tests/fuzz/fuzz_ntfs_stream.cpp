// The NTFS recovery stream and the deep scan over an arbitrary MFT: each record read through
// the stream (its unnamed and a named $DATA, compressed units and the raw EFS export
// included), then a deep scan of the volume and a read of every item it finds. Every input
// ends, without a read outside a buffer or an allocation sized by unchecked data.
//
// Input: the MFT's bytes, laid out as a volume by FuzzVolume.h. The seeds are records of the
// compressed image (compressed, sparse, resident files) and of the formatted-over image.
#include <memory>
#include <vector>

#include "FuzzVolume.h"
#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "engine/RecoveryStream.h"
#include "engine/Utils.h"

using namespace delvora;

namespace {

// Reads at most 256 KiB of a stream in odd pieces, then seeks to its end and reads again.
void Drain(TRecoveryStream* s) {
    if (!s) return;
    std::vector<uint8_t> buf(4097);
    for (int64_t total = 0; total < (256 << 10);) {
        int32_t n = s->Read(buf.data(), int32_t(buf.size()));
        if (n <= 0) break;
        total += n;
    }
    s->Seek(1, vcl::TSeekOrigin::soEnd);
    s->Read(buf.data(), 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzsupport::TFuzzVolume volume("delvora-fuzz-stream");
    static bool templates = (LoadEfsTemplates(), true);
    (void)templates;
    if (size > fuzzsupport::kMaxInput) return 0;
    volume.Write(data, size);
    TDiskObject disk(u'x');
    if (disk.FileSystem() != fsNtfs) return 0;
    disk.SetScaner(CreateScaner(&disk, true));
    auto* deep = dynamic_cast<TNtfsDeepScaner*>(disk.Scaner());
    if (!deep || !deep->MftReader()) return 0;
    TMftReader* reader = deep->MftReader();
    for (size_t i = 0; i < size / 1024 + 1; ++i) {
        bool scs = false;
        PNtfsFileInfo fi = reader->ReadFileInfo(reader->GetMftRecOffset(int64_t(i)), 0, scs);
        if (!fi) continue;
        PFileInfo item = AllocFileInfo();
        item->FSData = fi;
        item->Size = reader->GetFileSize(fi);
        reader->GetFileStdInfo(*item, fi);
        for (const char16_t* name : {u"", u"a"}) {
            std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&disk, item, name));
            Drain(s.get());
        }
        FreeFileInfo(item);
    }
    deep->ScanForFiles();
    for (int i = 0; i < deep->ItemCount(); ++i) {
        std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&disk, deep->ItemList()->Item(i), u""));
        Drain(s.get());
    }
    return 0;
}
