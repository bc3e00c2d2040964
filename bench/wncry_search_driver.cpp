// Driver of bench/wncry-search: the search passes of a scan over one drive.
//
//   wncry_search_bench X     FindEncryptedFiles over X:\, then FindTempCopies over X:\
//                            (drive X set up through DELVORA_DRIVES)
//
// Prints key=value lines: the encrypted files indexed, the temporary copies paired, the
// time of each pass and the process's peak resident memory.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/BenchMemory.h"
#include "tool/Search.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !argv[1][0]) {
        std::fprintf(stderr, "usage: %s DRIVE-LETTER\n", argv[0]);
        return 2;
    }
    std::u16string root = std::u16string(1, char16_t(argv[1][0])) + u":\\";
    std::printf("rss_before_kib=%ld\n", StatusKiB("VmRSS:"));
    auto t0 = std::chrono::steady_clock::now();
    FindEncryptedFiles(root);
    double encrypted = Seconds(t0);
    auto t1 = std::chrono::steady_clock::now();
    FindTempCopies(root);
    double copies = Seconds(t1);
    std::printf("encrypted=%zu\ncopies=%zu\n", g_encryptedFiles.size(), g_tempCopies.size());
    std::printf("encrypted_seconds=%.4f\ncopies_seconds=%.4f\nsearch_seconds=%.4f\n", encrypted,
                copies, encrypted + copies);
    std::printf("peak_rss_kib=%ld\n", StatusKiB("VmHWM:"));
    return 0;
}
