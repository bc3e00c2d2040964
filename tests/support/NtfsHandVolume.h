// A small NTFS volume image laid out byte by byte in a test (4096-byte clusters), written to
// a temporary file and mapped as a POSIX drive.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/DiskScaner.h"
#include "support/NtfsRecordBuilder.h"
#include "support/PosixDrive.h"

namespace ntfstest {

constexpr uint32_t kHandCluster = 4096;

class HandVolume {
public:
    // `clusters` clusters of zeros (of `cluster` bytes, 512 to 65,536), with a boot sector for
    // 1024-byte records and the MFT at `mftLcn`.
    HandVolume(uint64_t clusters, int64_t mftLcn, char16_t letter = u'v', uint32_t cluster = kHandCluster)
        : bytes_(clusters * cluster, 0), letter_(letter) {
        TNTFS_BPB bpb{};
        std::memcpy(bpb.OEMName, "NTFS    ", 8);
        bpb.BytesPerSector = 512;
        bpb.SectorsPerCluster = uint8_t(cluster / 512);
        bpb.TotalSectors = int64_t(clusters * (cluster / 512));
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

    // Writes the image to a file.
    void Save(const std::string& path) const {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), long(bytes_.size()));
    }

    // Writes the image and maps it as the drive (`letter`:), with the drive's facts.
    void Map(const plat::posix::DriveSpec& facts = {}) {
        path_ = (std::filesystem::temp_directory_path() /
                 ("delvora-hand-" + std::to_string(::getpid()) + "-" + char(letter_) + ".img"))
                    .string();
        Save(path_);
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

// Mapping pairs of the runs given as (length in clusters, LCN delta from the previous run),
// each field in as few bytes as it needs; a delta of kSparseRun makes a sparse run.
constexpr int64_t kSparseRun = INT64_MIN;
inline Bytes Pairs(const std::vector<std::pair<uint64_t, int64_t>>& Runs) {
    Bytes out;
    for (auto [length, delta] : Runs) {
        Bytes len, lcn;
        for (uint64_t v = length; v || len.empty() || (len.back() & 0x80); v >>= 8)
            len.push_back(uint8_t(v));
        if (delta != kSparseRun) {
            int64_t v = delta;
            do {
                lcn.push_back(uint8_t(v));
                v >>= 8;
            } while (!((v == 0 && !(lcn.back() & 0x80)) || (v == -1 && (lcn.back() & 0x80))));
        }
        out.push_back(uint8_t(len.size() | (lcn.size() << 4)));
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), lcn.begin(), lcn.end());
    }
    out.push_back(0);
    return out;
}

// A hand-made volume that the NTFS scan takes whole: 1024-byte records in one MFT run of
// `mftClusters` clusters at cluster 16, the $MFT bitmap (all set) at cluster 8, the volume
// bitmap at cluster 12 with the system area in use, record 5 the root folder. Tests add their
// records with Write, then Map the volume.
class ScanVolume {
public:
    static constexpr uint64_t kMftLcn = 16, kMftBitmapLcn = 8, kVolumeBitmapLcn = 12;
    static constexpr uint64_t kRecordSize = 1024;

    ScanVolume(uint64_t clusters, uint64_t mftClusters, char16_t letter = u'v')
        : vol_(clusters, int64_t(kMftLcn), letter) {
        const uint64_t records = mftClusters * kHandCluster / kRecordSize;
        Write(0, Record({FileName(u"$MFT", 5),
                         NonResident(ATTR_DATA, Pairs({{mftClusters, int64_t(kMftLcn)}}), 0,
                                     int64_t(records * kRecordSize)),
                         NonResident(ATTR_BITMAP, Pairs({{1, int64_t(kMftBitmapLcn)}}), 0,
                                     int64_t((records / 8 + 7) & ~uint64_t(7)))},
                        1));
        Write(5, Record({FileName(u".", 5)}, 3));
        const uint64_t bitmapBytes = (clusters / 8 + 7) & ~uint64_t(7);
        Write(6, Record({FileName(u"$Bitmap", 5),
                         NonResident(ATTR_DATA, Pairs({{1, int64_t(kVolumeBitmapLcn)}}), 0,
                                     int64_t(bitmapBytes))},
                        1));
        vol_.Put(kMftBitmapLcn * kHandCluster, Bytes(kHandCluster, 0xFF));
        Bytes used(kHandCluster, 0);
        for (uint64_t c = 0; c < kMftLcn + mftClusters; ++c) used[c / 8] |= uint8_t(1u << (c % 8));
        vol_.Put(kVolumeBitmapLcn * kHandCluster, used);
    }

    // Record n as it lies on disk (protected by the update sequence).
    void Write(uint64_t n, const Bytes& record) {
        vol_.Put(kMftLcn * kHandCluster + n * kRecordSize, Protect(record));
    }
    void Put(uint64_t offset, const Bytes& b) { vol_.Put(offset, b); }
    void Save(const std::string& path) const { vol_.Save(path); }
    void Map() { vol_.Map(); }

private:
    HandVolume vol_;
};

}  // namespace ntfstest
