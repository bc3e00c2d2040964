// Driver of bench/ntfs-scan and bench/fat-walk: one full scan of a drive, or a plain read of
// its MFT.
//
//   ntfs_scan_bench scan X       scan NTFS drive X (set up through DELVORA_DRIVES)
//   ntfs_scan_bench read-mft X   read the bytes of X's MFT along its runs, 256 KiB at a time
//   ntfs_scan_bench scan-fat X   scan FAT drive X, then build and release every found file's
//                                chain as its restore does
//
// Prints key=value lines: the record count, the items found, the time of the work itself
// and the process's resident memory before it and at its peak. On Windows the memory comes
// from GetProcessMemoryInfo: the working set and the private bytes (PagefileUsage).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/FatScaner.h"
#include "engine/NTFSScaner.h"
#include "engine/RecoveryStream.h"

#ifndef _WIN32
#include "bench/BenchMemory.h"
#endif

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

#include <thread>
#endif

using namespace delvora;

namespace {

#ifdef _WIN32
PROCESS_MEMORY_COUNTERS Counters() {
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return c;
}

// Wine answers PeakPagefileUsage with the current private bytes, so the peak of the private
// bytes is also sampled every millisecond while the scan runs.
class TPrivatePeak {
public:
    TPrivatePeak() : thread_([this] {
        while (!stop_.load()) {
            Sample();
            Sleep(1);
        }
    }) {}
    size_t Stop() {
        stop_.store(true);
        thread_.join();
        Sample();
        return peak_;
    }

private:
    void Sample() { peak_ = std::max<size_t>(peak_, Counters().PagefileUsage); }
    std::atomic<bool> stop_{false};
    size_t peak_ = 0;
    std::thread thread_;
};
#endif

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Deleted files reachable from the root, counted without recursion.
uint64_t CountTreeFiles(PFileInfo root) {
    uint64_t files = 0;
    std::vector<PFileInfo> todo;
    if (root) todo.push_back(root);
    while (!todo.empty()) {
        PFileInfo f = todo.back();
        todo.pop_back();
        if (!f->IsDir) ++files;
        if (f->FileItemList)
            for (int i = 0; i < f->FileItemList->Count(); ++i)
                todo.push_back(f->FileItemList->Item(i));
    }
    return files;
}

int Scan(char16_t letter) {
    TDiskObject disk(letter);
    TNtfsScaner* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
#ifdef _WIN32
    TPrivatePeak privatePeak;
    PROCESS_MEMORY_COUNTERS start = Counters();
#else
    long startKiB = StatusKiB("VmRSS:");
#endif
    auto t0 = std::chrono::steady_clock::now();
    scaner->ScanForFiles();
    double t = Seconds(t0);
#ifdef _WIN32
    size_t sampledPrivate = privatePeak.Stop();
    PROCESS_MEMORY_COUNTERS end = Counters();
    long startKiB = long(start.WorkingSetSize >> 10), peakKiB = long(end.PeakWorkingSetSize >> 10);
#else
    long peakKiB = StatusKiB("VmHWM:");
#endif
    int grades[5] = {};
    for (int i = 0; i < scaner->ItemCount(); ++i) {
        int32_t c = scaner->ItemList()->Item(i)->Condition;
        if (c >= 0 && c <= 4) ++grades[c];
    }
    std::printf("records=%llu\ndeleted_items=%d\ntree_files=%llu\nscan_seconds=%.3f\n",
                (unsigned long long)scaner->MaxInode(), scaner->ItemCount(),
                (unsigned long long)CountTreeFiles(scaner->Root()), t);
    std::printf("grades=%d %d %d %d %d\nstart_rss_kib=%ld\npeak_rss_kib=%ld\n", grades[0],
                grades[1], grades[2], grades[3], grades[4], startKiB, peakKiB);
#ifdef _WIN32
    std::printf("start_private_kib=%ld\nend_private_kib=%ld\npeak_private_kib=%ld\n"
                "sampled_peak_private_kib=%ld\n",
                long(start.PagefileUsage >> 10), long(end.PagefileUsage >> 10),
                long(end.PeakPagefileUsage >> 10), long(sampledPrivate >> 10));
#endif
    bool ok = scaner->Root() != nullptr;
    scaner->Destroy();
    return ok ? 0 : 1;
}

int ScanFat(char16_t letter) {
    TDiskObject disk(letter);
    auto* scaner = dynamic_cast<TFatScaner*>(CreateScaner(&disk, false));
    if (!scaner) {
        std::fprintf(stderr, "drive %c is not FAT\n", char(letter));
        return 1;
    }
#ifdef _WIN32
    TPrivatePeak privatePeak;
    PROCESS_MEMORY_COUNTERS start = Counters();
    long startKiB = long(start.WorkingSetSize >> 10);
#else
    long startKiB = StatusKiB("VmRSS:");
#endif
    auto t0 = std::chrono::steady_clock::now();
    bool unreadable = false;
    try {
        scaner->ScanForFiles();
    } catch (const EVolumeUnreadable&) {
        unreadable = true;
    }
    double t = Seconds(t0);
    // Every file's chain, as the restore builds it, released again as the restore does.
    uint64_t windows = 0;
    std::vector<PFileInfo> todo;
    if (scaner->Root()) todo.push_back(scaner->Root());
    auto t1 = std::chrono::steady_clock::now();
    while (!todo.empty()) {
        PFileInfo f = todo.back();
        todo.pop_back();
        if (!f->IsDir) {
            auto* entry = static_cast<TFatEntryInfo*>(f->FSData);
            scaner->GetFileClusChain(entry, uint32_t(uint64_t(f->Size)));
            windows += entry->ClusChain.size();
            TClusChain().swap(entry->ClusChain);
        }
        if (f->FileItemList)
            for (int i = 0; i < f->FileItemList->Count(); ++i)
                todo.push_back(f->FileItemList->Item(i));
    }
    double tc = Seconds(t1);
#ifdef _WIN32
    size_t sampledPrivate = privatePeak.Stop();
    long peakKiB = long(Counters().PeakWorkingSetSize >> 10);
#else
    long peakKiB = StatusKiB("VmHWM:");
#endif
    std::printf("clusters=%u\ndeleted_items=%d\ntree_files=%llu\nunreadable=%d\n"
                "scan_seconds=%.3f\nchain_windows=%llu\nchain_seconds=%.3f\n"
                "start_rss_kib=%ld\npeak_rss_kib=%ld\n",
                scaner->ClustersCount(), scaner->ItemCount(),
                (unsigned long long)CountTreeFiles(scaner->Root()), int(unreadable), t,
                (unsigned long long)windows, tc, startKiB, peakKiB);
#ifdef _WIN32
    std::printf("sampled_peak_private_kib=%ld\n", long(sampledPrivate >> 10));
#endif
    scaner->Destroy();
    return 0;
}

// The MFT's bytes as they lie in its runs, read in order with the scan's batch size and no
// parsing. The runs are those the scan took from record 0 (a scan runs first, untimed).
int ReadMft(char16_t letter) {
    TDiskObject disk(letter);
    TNtfsScaner* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    scaner->ScanForFiles();
    const TNtfsVolumeInfo& vol = scaner->VolInfo();
    const uint64_t cluster = vol.BytesPerSector * vol.SectorsPerCluster;
    const PMFTDataInfo info = scaner->MFTDataInfo();
    std::vector<uint8_t> buffer(0x40000);
    uint64_t bytes = 0, left = info ? info->MftDataSize : 0, prev = 0;
    bool ok = cluster != 0 && left != 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto* s = ok ? info->MftDataSegments : nullptr; s && left && ok; s = s->Next) {
        uint64_t len = s->NextVcn - prev;
        prev = s->NextVcn;
        if (s->Lcn == SPARSE_LCN) continue;
        uint64_t pos = s->Lcn * cluster, end = pos + len * cluster;
        while (pos < end && left) {
            uint32_t n = uint32_t(std::min<uint64_t>(buffer.size(), end - pos));
            uint32_t got = 0;
            if (!plat::ReadFileAt(scaner->Handle(), buffer.data(), n, int64_t(pos), &got) ||
                got != n) {
                ok = false;
                break;
            }
            pos += n;
            bytes += n;
            left -= std::min<uint64_t>(left, n);
        }
    }
    double t = Seconds(t0);
    std::printf("mft_bytes=%llu\nread_seconds=%.3f\n", (unsigned long long)bytes, t);
    scaner->Destroy();
    return ok && bytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !argv[2][0]) {
        std::fprintf(stderr, "usage: %s scan|read-mft|scan-fat DRIVE-LETTER\n", argv[0]);
        return 2;
    }
    char16_t letter = char16_t(argv[2][0] | 0x20);
    if (std::strcmp(argv[1], "scan") == 0) return Scan(letter);
    if (std::strcmp(argv[1], "read-mft") == 0) return ReadMft(letter);
    if (std::strcmp(argv[1], "scan-fat") == 0) return ScanFat(letter);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
