// Driver of bench/wncry-search: the search stages of a scan, as the scan thread runs them.
//
//   wncry_search_bench       FindEncryptedFilesOnEveryDrive (c:\ to z:\), then
//                            FindTempCopiesInTempAndRecycle (the temporary folder that TMP
//                            names, then every drive's "$recycle")
//
// Prints key=value lines: the encrypted files indexed, the temporary copies paired, the
// time of each stage, the process's own processor time of both (user and kernel) and its
// peak memory (working set under Windows).
#include <chrono>
#include <cstdio>

#include "tool/Search.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>

#include "bench/BenchMemory.h"
#endif

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The resident memory in KiB: now, or its peak so far.
long MemoryKiB(bool peak) {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return long((peak ? c.PeakWorkingSetSize : c.WorkingSetSize) >> 10);
#else
    return StatusKiB(peak ? "VmHWM:" : "VmRSS:");
#endif
}

// The processor time (user and kernel) that the process has used, in seconds.
double ProcessorSeconds() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& t) { return double(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime); };
    return (ticks(kernel) + ticks(user)) / 1e7;
#else
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
}

}  // namespace

int main() {
    std::printf("rss_before_kib=%ld\n", MemoryKiB(false));
    double cpu0 = ProcessorSeconds();
    auto t0 = std::chrono::steady_clock::now();
    FindEncryptedFilesOnEveryDrive();
    double encrypted = Seconds(t0);
    auto t1 = std::chrono::steady_clock::now();
    FindTempCopiesInTempAndRecycle();
    double copies = Seconds(t1);
    double cpu = ProcessorSeconds() - cpu0;
    std::printf("encrypted=%zu\ncopies=%zu\n", g_encryptedFiles.size(), g_tempCopies.size());
    std::printf("encrypted_seconds=%.4f\ncopies_seconds=%.4f\nsearch_seconds=%.4f\n", encrypted,
                copies, encrypted + copies);
    std::printf("cpu_seconds=%.4f\n", cpu);
    std::printf("peak_rss_kib=%ld\n", MemoryKiB(true));
    return 0;
}
