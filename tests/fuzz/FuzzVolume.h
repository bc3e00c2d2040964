// A volume for the fuzz targets over NTFS records: the input as an MFT (1024-byte records,
// protected as on disk) behind a boot sector with 512-byte sectors and clusters that puts the
// MFT at cluster 8, then the MFT's bytes once more, so that runs the records name read what
// lies there. Mapped as drive x: of the POSIX stand-in.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/TypesDefine.h"
#include "platform/posix/PosixDrives.h"

namespace fuzzsupport {

using namespace delvora;

constexpr size_t kMftOffset = 8 * 512;
constexpr size_t kMaxInput = 64 * 1024;

struct TFuzzVolume {
    std::string image;
    explicit TFuzzVolume(const std::string& name) {
        auto base = std::filesystem::temp_directory_path() /
                    (name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base / "root");
        image = (base / "volume.img").string();
        Write(nullptr, 0);
        plat::posix::DriveSpec spec;
        spec.sectorsPerCluster = 1;
        spec.bytesPerSector = 512;
        spec.totalClusters = uint32_t((kMftOffset + 2 * kMaxInput + 1024) / 512);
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


}  // namespace fuzzsupport
