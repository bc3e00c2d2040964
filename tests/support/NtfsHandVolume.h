// A small NTFS volume image laid out byte by byte in a test (4096-byte clusters), written to
// a temporary file and mapped as a POSIX drive.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/DiskScaner.h"
#include "support/NtfsRecordBuilder.h"
#include "support/PosixDrive.h"

namespace ntfstest {

constexpr uint32_t kHandCluster = 4096;

class HandVolume {
public:
    // `clusters` clusters of zeros, with a boot sector for 1024-byte records and the MFT at
    // `mftLcn`.
    HandVolume(uint64_t clusters, int64_t mftLcn, char16_t letter = u'v')
        : bytes_(clusters * kHandCluster, 0), letter_(letter) {
        TNTFS_BPB bpb{};
        std::memcpy(bpb.OEMName, "NTFS    ", 8);
        bpb.BytesPerSector = 512;
        bpb.SectorsPerCluster = kHandCluster / 512;
        bpb.TotalSectors = int64_t(clusters * (kHandCluster / 512));
        bpb.MFTStart = mftLcn;
        bpb.ClustersPerFile = 0xF6;
        std::memcpy(bytes_.data(), &bpb, sizeof bpb);
    }
    HandVolume(const HandVolume&) = delete;
    HandVolume& operator=(const HandVolume&) = delete;
    ~HandVolume() {
        if (handle_ != INVALID_HANDLE_VALUE) plat::CloseHandle(handle_);
        drive_.reset();
        if (!path_.empty()) std::filesystem::remove(path_);
    }

    void Put(uint64_t offset, const Bytes& b) {
        std::copy(b.begin(), b.end(), bytes_.begin() + long(offset));
    }

    // Writes the image and maps it as the drive (`letter`:), with the drive's facts.
    void Map(const plat::posix::DriveSpec& facts = {}) {
        path_ = (std::filesystem::temp_directory_path() /
                 ("delvora-hand-" + std::to_string(::getpid()) + "-" + char(letter_) + ".img"))
                    .string();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), long(bytes_.size()));
        drive_ = std::make_unique<testsupport::TestDrive>(letter_, path_, facts);
    }

    // Maps the image and answers a raw handle on the drive.
    THandle Open() {
        Map();
        const char16_t device[] = {u'\\', u'\\', u'.', u'\\', char16_t(letter_ - 32), u':', 0};
        handle_ = plat::CreateFileW(device, plat::GENERIC_READ_, 3, plat::OPEN_EXISTING_, 0);
        return handle_;
    }

private:
    Bytes bytes_;
    char16_t letter_;
    std::string path_;
    std::unique_ptr<testsupport::TestDrive> drive_;
    THandle handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace ntfstest
