// Driver of bench/collect-matches: the engine's scan of a drive through the exports, then the
// bridge's matching walk of that drive's tree against a generated index of encrypted files.
//
//   collect_matches_bench X COUNT [dense|spread|deleted]   drive X (set up through
//                                            DELVORA_DRIVES), COUNT encrypted files
//
// Dense (the default): every encrypted file is one of the tree's deleted files: half of them
// take its name and size (so they match), a quarter its name with another size, a quarter its
// size with another name; every item of the tree then has encrypted files of its size. Spread:
// one in ten is such a file, the others have sizes and names of their own. Deleted: every
// deleted file of the tree is one encrypted file, under its own name and size (COUNT unused).
// Prints key=value lines: the scan's time (ScanDisk to WM_ENGINE_SCAN_DONE), the time to index
// the encrypted files (as the engine pass does before its first drive), the matching walk's
// time, the items walked, the matches, and the resident memory before the walk, after it and
// at its peak.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench/BenchMemory.h"
#include "engine/ExportFunction.h"
#include "platform/Text.h"
#include "platform/posix/PosixDrives.h"
#include "tests/support/EngineExports.h"
#include "tests/tool/BridgeTestSupport.h"
#include "tool/EngineBridge.h"
#include "tool/ScanRecords.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of the whole process (all its threads): on a busy machine it counts what
// the work cost, not the time it waited for a processor.
double ProcessorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void Files(delvora::PFileInfo item, std::vector<delvora::PFileInfo>& out) {
    int32_t n = GetSubFileCount(item);
    for (int32_t i = 0; i < n; ++i) {
        delvora::PFileInfo child = GetSubFileInfo(item, i);
        if (!child) continue;
        if (child->IsDir) Files(child, out);
        else out.push_back(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !argv[1][0]) {
        std::fprintf(stderr, "usage: %s DRIVE-LETTER COUNT [spread]\n", argv[0]);
        return 2;
    }
    const bool spread = argc > 3 && std::strcmp(argv[3], "spread") == 0;
    const bool deleted = argc > 3 && std::strcmp(argv[3], "deleted") == 0;
    char16_t letter = char16_t(argv[1][0] | 0x20);
    size_t count = size_t(std::atol(argv[2]));

    plat::THwnd wnd = plat::posix::CreateWindowQueue();
    InitEngine(wnd);
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessorSeconds();
    ScanDisk(letter);
    plat::posix::Message m;
    while (plat::posix::GetQueuedMessage(wnd, &m, std::chrono::hours(1)))
        if (m.msg == 5124 || m.msg == 5128 || m.msg == 5136) break;
    double scanSeconds = Seconds(t0), scanProcessor = ProcessorSeconds() - c0;
    delvora::PFileInfo root = GetCurrentDiskRoot();
    if (m.msg != 5124 || !root) {
        std::fprintf(stderr, "the scan of %c: did not succeed\n", char(letter));
        return 1;
    }

    std::vector<delvora::PFileInfo> files;
    Files(root, files);
    if (deleted) count = 0;
    for (size_t i = 0; deleted && i < files.size(); ++i) {
        auto* e = new EncryptedFileInfo;
        e->valid = 1;
        e->plainSize = uint64_t(files[i]->Size);
        e->path = u"c:\\users\\me\\documents\\" + plat::FromUtf8(std::to_string(i)) + u"\\" +
                  std::u16string(files[i]->Name) + u".wncry";
        g_encryptedFiles.emplace(e->plainSize, e);
    }
    for (size_t i = 0; i < count && !files.empty(); ++i) {
        delvora::PFileInfo f = files[(i * 7919) % files.size()];
        std::u16string name(f->Name);
        uint64_t size = uint64_t(f->Size);
        if (spread && i % 10 != 0) {
            // Documents of their own: sizes spread from 1 KiB to 64 MiB, names of their own.
            size = 1024 + (uint64_t(i) * 2654435761u) % (64u << 20);
            name = u"doc" + std::u16string(name.begin() + 4, name.end());
        } else if (i % 4 == 2) {
            size += 1 + i;  // a name of the tree, another size
        } else if (i % 4 == 3) {
            name = u"other" + name;  // a size of the tree, another name
        }
        auto* e = new EncryptedFileInfo;
        e->valid = 1;
        e->plainSize = size;
        e->path = u"c:\\users\\me\\documents\\" + name + u".wncry";
        g_encryptedFiles.emplace(size, e);
    }

    // The bridge loads the engine as the program does: the stand-in library file beside the
    // program on drive p:, the engine's exports registered under the library's name.
    char programRoot[] = "/tmp/collect-matches-XXXXXX";
    if (!mkdtemp(programRoot)) return 1;
    std::string library = std::string(programRoot) + "/Delvora.dll";
    std::ifstream in(DELVORA_ENGINE_FILE, std::ios::binary);
    std::ofstream(library, std::ios::binary) << in.rdbuf();
    plat::posix::DriveSpec program;
    program.root = programRoot;
    program.driveType = plat::DRIVE_REMOVABLE_;
    plat::posix::SetDrive(u'p', program);
    plat::posix::SetModuleFileName(u"p:\\Restavo.exe");
    plat::posix::RegisterModule(u"Delvora.dll", testsupport::NativeEngineExports());
    CEngineBridge& bridge = CEngineBridge::Instance();
    bool loaded = bridge.Load();
    std::remove(library.c_str());
    rmdir(programRoot);
    if (!loaded) {
        std::fprintf(stderr, "the engine library did not load\n");
        return 1;
    }

    auto t2 = std::chrono::steady_clock::now();
    CEngineBridgeTestAccess::IndexRecords(bridge);
    double indexSeconds = Seconds(t2);

    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on, not the scan's
    long startKiB = StatusKiB("VmRSS:");
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = ProcessorSeconds();
    int32_t n = GetSubFileCount(root);
    for (int32_t i = 0; i < n; ++i) bridge.CollectMatches(GetSubFileInfo(root, i));
    double collectSeconds = Seconds(t1), collectProcessor = ProcessorSeconds() - c1;

    long peakKiB = StatusKiB("VmHWM:");
    long endKiB = StatusKiB("VmRSS:");
    // A digest of the list (each match's item path, encrypted path and restore name, in
    // order), so that two builds can be shown to find the same matches in the same order.
    uint64_t digest = 1469598103934665603ull;
    auto mix = [&](std::u16string_view text) {
        for (char16_t c : text) digest = (digest ^ c) * 1099511628211ull;
        digest = (digest ^ 0xffff) * 1099511628211ull;
    };
    for (const EngineMatch* match : bridge.matches) {
        mix(match->deletedPath.view());
        mix(match->encryptedPath.view());
        mix(match->RestoreName());
    }

    std::printf("scan_seconds=%.3f\nindex_seconds=%.3f\ncollect_seconds=%.3f\nfiles=%zu\n"
                "encrypted=%zu\nmatches=%zu\nmatch_record_bytes=%zu\n",
                scanSeconds, indexSeconds, collectSeconds, files.size(), g_encryptedFiles.size(),
                bridge.matches.size(), sizeof(EngineMatch));
    std::printf("scan_cpu_seconds=%.3f\ncollect_cpu_seconds=%.3f\n", scanProcessor, collectProcessor);
    std::printf("matches_digest=%016llx\n", (unsigned long long)digest);
    std::printf("start_rss_kib=%ld\nend_rss_kib=%ld\npeak_rss_kib=%ld\n", startKiB, endKiB, peakKiB);
    return 0;
}
