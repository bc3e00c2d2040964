// Driver of bench/deep-scan: one deep scan of an NTFS image, or a plain sequential read of it.
//
//   deep_scan_bench deep IMAGE ROOT   deep scan of IMAGE mapped as drive x: (ROOT: its folder)
//   deep_scan_bench read IMAGE ROOT   read IMAGE through the same drive, 1 MiB at a time
//
// Prints key=value lines: the items found, the time of the work itself, the process's
// resident memory before it and at its peak, and (deep) the volume reads it asked for.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchMemory.h"
#include "engine/DiskScaner.h"
#include "engine/NTFSScaner.h"
#include "platform/posix/PosixDrives.h"

using namespace delvora;

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void MapDrive(const char* image, const char* root) {
    plat::posix::DriveSpec spec;
    spec.root = root;
    spec.image = image;
    spec.sectorsPerCluster = 8;
    spec.bytesPerSector = 512;
    spec.totalClusters = uint32_t(std::filesystem::file_size(image) / 4096);
    plat::posix::SetDrive(u'x', spec);
}

int Deep() {
    TDiskObject disk(u'x');
    auto* scaner = TDiskScaner::Create<TNtfsDeepScaner>(&disk);
    uint64_t reads = 0, readBytes = 0;
    plat::posix::SetVolumeReadHook([&](char16_t, int64_t, uint32_t size) {
        ++reads;
        readBytes += size;
    });
    long startKiB = StatusKiB("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    scaner->ScanForFiles();
    double t = Seconds(t0);
    long peakKiB = StatusKiB("VmHWM:");
    plat::posix::SetVolumeReadHook(nullptr);
    std::printf("items=%d\nfolders=%d\nvolume_bytes=%lld\nscan_seconds=%.3f\nstart_rss_kib=%ld\n"
                "peak_rss_kib=%ld\nreads=%llu\nread_bytes=%llu\n",
                scaner->ItemCount(), disk.Folders()->Count(), (long long)disk.TotalSpace(), t,
                startKiB, peakKiB, (unsigned long long)reads, (unsigned long long)readBytes);
    scaner->Destroy();
    return 0;
}

int Read() {
    TDiskObject disk(u'x');
    THandle h = disk.AllocHandle();
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t pos = 0; pos < disk.TotalSpace();) {
        uint32_t got = 0;
        if (!plat::ReadFileAt(h, buffer.data(), uint32_t(buffer.size()), pos, &got) || got == 0) break;
        pos += got;
        bytes += got;
    }
    double t = Seconds(t0);
    std::printf("read_bytes=%llu\nread_seconds=%.3f\n", (unsigned long long)bytes, t);
    plat::CloseHandle(h);
    return bytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s deep|read IMAGE ROOT\n", argv[0]);
        return 2;
    }
    MapDrive(argv[2], argv[3]);
    if (std::strcmp(argv[1], "deep") == 0) return Deep();
    if (std::strcmp(argv[1], "read") == 0) return Read();
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
