// Driver of bench/collect-matches --wine: the program's scan in the Windows build (the scan
// thread's body: the search for the ransomware's files on c: to z:, then the engine pass over
// every scannable drive, each drive's scan followed by the matching walk), as the dialog runs
// it, under Wine. Prints key=value lines: the scan's time; the engine scans that ended (done,
// stopped, failed); whether the scan's end was posted; the matches, and the matches of each
// drive letter; and the committed memory of the process before the scan, after it and at its
// peak.
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "tests/tool/BridgeTestSupport.h"
#include "tool/EngineBridge.h"
#include "tool/Messages.h"
#include "tool/Search.h"

namespace {

PROCESS_MEMORY_COUNTERS Memory() {
    PROCESS_MEMORY_COUNTERS m{};
    m.cb = sizeof m;
    GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m);
    return m;
}

}  // namespace

int main() {
    CEngineBridge& bridge = CEngineBridge::Instance();
    tooltest::DialogStandIn dialog(bridge);
    bridge.notifyWnd = dialog.Window();

    PROCESS_MEMORY_COUNTERS before = Memory();
    auto t0 = std::chrono::steady_clock::now();
    ScanThreadProc(reinterpret_cast<void*>(dialog.Window()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    PROCESS_MEMORY_COUNTERS after = Memory();

    std::map<uint32_t, int> ended;
    bool finished = false;
    for (const tooltest::Posted& p : dialog.Take()) {
        if (p.msg == tooltest::kEngineScanDone || p.msg == tooltest::kEngineScanStop ||
            p.msg == tooltest::kEngineScanError)
            ++ended[p.msg];
        finished = p.msg == WM_SCAN_FINISHED;  // the last message of the scan
    }
    std::map<char, size_t> byDrive;
    for (const EngineMatch* m : bridge.matches)
        ++byDrive[m->deletedPath.empty() ? '?' : char(m->deletedPath[0])];

    std::printf("scan_seconds=%.3f\nscans_done=%d\nscans_stopped=%d\nscans_failed=%d\n", seconds,
                ended[tooltest::kEngineScanDone], ended[tooltest::kEngineScanStop],
                ended[tooltest::kEngineScanError]);
    std::printf("scan_finished_posted=%d\nencrypted=%u\nmatches=%u\n", finished ? 1 : 0,
                unsigned(g_encryptedFiles.size()), unsigned(bridge.matches.size()));
    for (const auto& [letter, n] : byDrive) std::printf("matches_%c=%u\n", letter, unsigned(n));
    std::printf("match_record_bytes=%u\n", unsigned(sizeof(EngineMatch)));
    std::printf("commit_before_kib=%u\ncommit_after_kib=%u\ncommit_peak_kib=%u\n",
                unsigned(before.PagefileUsage / 1024), unsigned(after.PagefileUsage / 1024),
                unsigned(after.PeakPagefileUsage / 1024));
    std::fflush(stdout);
    return 0;
}
