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

using namespace delvora;

namespace {

constexpr size_t kMftOffset = 8 * 512;
constexpr size_t kMaxInput = 64 * 1024;

struct TFuzzVolume {
    std::string image;
    TFuzzVolume() {
        auto base = std::filesystem::temp_directory_path() /
                    ("delvora-fuzz-mft-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base / "root");
        image = (base / "volume.img").string();
        Write(nullptr, 0);
        plat::posix::DriveSpec spec;
        spec.root = (base / "root").string();
        spec.image = image;
        plat::posix::SetDrive(u'x', spec);
    }
    void Write(const uint8_t* data, size_t size) const {
        // Boot sector, the MFT, then as many bytes again behind it.
        size_t total = kMftOffset + ((size + 1023) & ~size_t(1023)) + kMaxInput;
        std::vector<uint8_t> v(total, 0);
        TNTFS_BPB bpb{};
        std::memcpy(bpb.OEMName, "NTFS    ", 8);
        bpb.BytesPerSector = 512;
        bpb.SectorsPerCluster = 1;
        bpb.TotalSectors = int64_t(total / 512);
        bpb.MFTStart = 8;
        bpb.MFTMirrStart = 2;
        bpb.ClustersPerFile = 0xF6;
        bpb.ClustersPerIndex = 1;
        bpb.Signature = 0xAA55;
        std::memcpy(v.data(), &bpb, sizeof bpb);
        if (size) std::memcpy(v.data() + kMftOffset, data, size);
        // Behind the MFT, the MFT again: runs that point there find records.
        if (size) std::memcpy(v.data() + kMftOffset + ((size + 1023) & ~size_t(1023)), data, size);
        FILE* f = std::fopen(image.c_str(), "wb");
        if (!f) return;
        std::fwrite(v.data(), 1, v.size(), f);
        std::fclose(f);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TFuzzVolume volume;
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
