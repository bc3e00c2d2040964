// The MFT reader over an arbitrary MFT: record 0 with its runs, attribute list and bitmap,
// then each record's information, names, standard information, sizes, run lists, streams and
// "$EFS" bytes. Every input ends, without a read outside a buffer or an allocation sized by
// unchecked data.
//
// Input: the MFT's bytes (1024-byte records, protected as on disk). They are laid out as a
// volume with 512-byte sectors and clusters, a boot sector that puts the MFT at cluster 8,
// and room behind it, so that runs the records name read what lies there. The seeds are a few
// records of the NTFS images: the first records with the $MFT, and files with a resident
// value, runs and an attribute list.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/PubFun.h"
#include "platform/posix/PosixDrives.h"
#include "FuzzVolume.h"

using namespace delvora;

using fuzzsupport::kMaxInput;
using fuzzsupport::TFuzzVolume;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TFuzzVolume volume("delvora-fuzz-mft");
    if (size > kMaxInput) return 0;
    volume.Write(data, size);
    THandle h = plat::CreateFileW(u"\\\\.\\X:", plat::GENERIC_READ_,
                                  plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_,
                                  plat::OPEN_EXISTING_, 0);
    if (h == INVALID_HANDLE_VALUE) return 0;
    {
        TMftReader reader(h);
        size_t records = size / 1024 + 1;
        for (size_t i = 0; i < records; ++i) {
            bool scs = false;
            PNtfsFileInfo fi = reader.ReadFileInfo(reader.GetMftRecOffset(int64_t(i)), 0, scs);
            if (!fi) continue;
            reader.GetFileName(fi);
            TFileInfo item{};
            reader.GetFileStdInfo(item, fi);
            reader.GetFileSize(fi);
            reader.GetFileRunList(fi);
            TRunList runs;
            FreeMftBlock(reader.GetFileDataStreamRunList(fi, u"", runs));
            item.FSData = fi;
            reader.GetFileStreams(&item);
            uint32_t efsSize = 0;
            FreeMftBlock(reader.GetEfsData(fi, &efsSize));
            FreeNtfsFileInfo(fi);
            bool scs2 = false;
            FreeNtfsFileInfo(reader.ReadFileInfo(reader.GetMftRecOffset(int64_t(i)), 1, scs2));
        }
    }
    plat::CloseHandle(h);
    return 0;
}
