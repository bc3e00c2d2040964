// The engine pass over a fake engine and POSIX drives: which drives are scanned, in which
// order, how each wait ends, and what a second pass repeats.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

#include "AllocationFaults.h"
#include "BridgeTestSupport.h"
#include "support/PosixDrive.h"
#include "tool/ScanRecords.h"

using plat::posix::DriveSpec;
using tooltest::FakeEngine;

namespace {

DriveSpec Spec(uint32_t driveType, uint32_t bus, bool queryFails = false) {
    DriveSpec s;
    s.driveType = driveType;
    s.busType = bus;
    s.storageQueryFails = queryFails;
    return s;
}

// The records hold one encrypted file, c:\a.txt.wncry of 5 bytes: its record.
EncryptedFileInfo* OneEncryptedFile() {
    g_encryptedFiles.clear();
    auto* encrypted = new EncryptedFileInfo;
    encrypted->plainSize = 5;
    encrypted->path = u"c:\\a.txt.wncry";
    g_encryptedFiles.emplace(5, encrypted);
    return encrypted;
}

}  // namespace

TEST(EnginePass, ScansEveryScannableDriveInOrderAndWalksEachTree) {
    OneEncryptedFile();

    testsupport::TestDrive c(u'c', "", Spec(plat::DRIVE_FIXED_, 11));
    testsupport::TestDrive d(u'd', "", Spec(plat::DRIVE_FIXED_, 7));          // USB disk
    testsupport::TestDrive e(u'e', "", Spec(plat::DRIVE_REMOVABLE_, 11));     // removable
    testsupport::TestDrive g(u'g', "", Spec(plat::DRIVE_FIXED_, 11, true));   // query fails
    testsupport::TestDrive k(u'k', "", Spec(plat::DRIVE_FIXED_, 4));          // IEEE 1394
    testsupport::TestDrive x(u'x', "", Spec(plat::DRIVE_FIXED_, 1));          // SCSI

    std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
    FakeEngine engine;
    engine.Bind(*bridge);
    tooltest::DialogStandIn dialog(*bridge);
    bridge->notifyWnd = dialog.Window();
    delvora::PFileInfo cRoot = engine.MakeRoot(u'c');
    delvora::PFileInfo onC = engine.Add(cRoot, u"a.txt", 5, false, u"c:\\a.txt");
    delvora::PFileInfo xRoot = engine.MakeRoot(u'x');
    delvora::PFileInfo onX = engine.Add(xRoot, u"A.TXT", 5, false, u"x:\\A.TXT");
    // g: has no tree: its scan ends with WM_ENGINE_SCAN_ERROR before ScanDisk returns.

    bridge->ScanAllDrives();
    EXPECT_EQ(engine.scanned, (std::vector<char16_t>{u'c', u'g', u'x'}));
    EXPECT_EQ(engine.initCalls, 1);
    EXPECT_EQ(engine.notifyWnd, dialog.Window());
    ASSERT_NE(bridge->scanDoneEvent, 0u);
    ASSERT_EQ(bridge->matches.size(), 2u);
    EXPECT_EQ(bridge->matches[0]->record, onC);
    EXPECT_EQ(bridge->matches[1]->record, onX);

    // A second pass initialises the engine again and keeps the event.
    plat::THandle event = bridge->scanDoneEvent;
    bridge->ScanAllDrives();
    EXPECT_EQ(engine.initCalls, 2);
    EXPECT_EQ(bridge->scanDoneEvent, event);
    EXPECT_EQ(engine.scanned.size(), 6u);
    tooltest::FreeScanRecords(*bridge);
}

namespace {

// The matching's memory: counts its allocations and fails the chosen ones.
struct MatchMemoryFaults {
    static inline size_t calls = 0;
    static inline size_t failAt = SIZE_MAX;  // the first call that fails
    static inline bool failAfter = false;    // every later call fails too
    static void* Allocate(size_t bytes) {
        size_t call = calls++;
        if (call == failAt || (failAfter && call > failAt)) return nullptr;
        return ::operator new(bytes, std::nothrow);
    }
};

using MatchView = std::tuple<delvora::PFileInfo, std::u16string, std::u16string, std::u16string>;

std::vector<MatchView> Matches(const CEngineBridge& bridge) {
    std::vector<MatchView> out;
    for (const EngineMatch* m : bridge.matches)
        out.emplace_back(m->record, m->encryptedPath, m->deletedPath, m->RestoreName());
    return out;
}

bool IsSubsequence(const std::vector<MatchView>& part, const std::vector<MatchView>& whole) {
    size_t i = 0;
    for (const MatchView& m : whole)
        if (i < part.size() && part[i] == m) ++i;
    return i == part.size();
}

}  // namespace

// Memory that runs out while matches are added (a volume whose folders repeat names gives
// millions of them) drops those matches only: the walk goes on and the later drives are
// scanned and matched, whichever allocation fails, once or from then on.
TEST(EnginePass, FailedMatchMemoryDropsOnlyThoseMatches) {
    g_encryptedFiles.clear();
    for (const char16_t* path : {u"c:\\a.txt.wncry", u"c:\\b\\a.txt.wncry", u"e:\\A.TXT.wncry",
                                 u"c:\\one.doc.wncry", u"c:\\two.doc.wncry"}) {
        auto* e = new EncryptedFileInfo;
        e->plainSize = std::u16string(path).find(u".doc") != std::u16string::npos ? 7 : 5;
        e->path = path;
        g_encryptedFiles.emplace(e->plainSize, e);
    }
    testsupport::TestDrive c(u'c', "", Spec(plat::DRIVE_FIXED_, 11));
    testsupport::TestDrive x(u'x', "", Spec(plat::DRIVE_FIXED_, 11));
    FakeEngine engine;
    delvora::PFileInfo cRoot = engine.MakeRoot(u'c');
    engine.Add(engine.Add(cRoot, u"docs", 0, true), u"a.txt", 5);
    // Its path given: the walk writes the attacked names into its Name.
    engine.Add(engine.Add(cRoot, u"$Recycle.Bin", 0, true), u"$R1.doc", 7, false,
               u"c:\\$Recycle.Bin\\$R1.doc");
    engine.Add(cRoot, u"other.txt", 5);
    engine.Add(engine.MakeRoot(u'x'), u"A.txt", 5);

    auto run = [&](size_t failAt, bool failAfter) {
        std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
        engine.Bind(*bridge);
        engine.scanned.clear();
        tooltest::DialogStandIn dialog(*bridge);
        bridge->notifyWnd = dialog.Window();
        MatchMemoryFaults::calls = 0;
        MatchMemoryFaults::failAt = failAt;
        MatchMemoryFaults::failAfter = failAfter;
        MatchAllocator previous = SetMatchAllocator(&MatchMemoryFaults::Allocate);
        bridge->ScanAllDrives();
        SetMatchAllocator(previous);
        EXPECT_EQ(engine.scanned, (std::vector<char16_t>{u'c', u'x'})) << failAt;
        std::vector<MatchView> found = Matches(*bridge);
        CEngineBridgeTestAccess::ReleaseMatches(*bridge);
        return found;
    };
    const std::vector<MatchView> all = run(SIZE_MAX, false);
    const size_t allocations = MatchMemoryFaults::calls;
    ASSERT_EQ(all.size(), 8u);  // a.txt 3, $R1.doc 2 (watched), other.txt 0, A.txt on x: 3
    EXPECT_EQ(std::get<0>(all.back())->Name, std::u16string(u"A.txt"));
    ASSERT_GT(allocations, 5u);
    for (size_t k = 0; k <= allocations; ++k) {
        std::vector<MatchView> once = run(k, false);
        EXPECT_GE(once.size(), all.size() - 1) << "allocation " << k << " failed";
        EXPECT_TRUE(IsSubsequence(once, all)) << "allocation " << k << " failed";
        std::vector<MatchView> exhausted = run(k, true);
        EXPECT_TRUE(IsSubsequence(exhausted, all)) << "allocations from " << k << " on failed";
    }
    for (auto& [size, e] : g_encryptedFiles) delete e;
    g_encryptedFiles.clear();
}

// A ScanDisk that answers a failure (no engine object: InitEngine could not make it) started
// no scan and posts nothing: the pass does not wait for that drive and goes on with the next.
// The pass runs on a thread of its own; should it wait for a scan that never ends, the test
// ends that wait itself after a minute and fails, rather than hanging.
TEST(EnginePass, RefusedScanIsNotWaitedFor) {
    g_encryptedFiles.clear();
    testsupport::TestDrive c(u'c', "", Spec(plat::DRIVE_FIXED_, 11));
    testsupport::TestDrive x(u'x', "", Spec(plat::DRIVE_FIXED_, 11));
    std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
    FakeEngine engine;
    engine.Bind(*bridge);
    tooltest::DialogStandIn dialog(*bridge);
    bridge->notifyWnd = dialog.Window();
    engine.MakeRoot(u'c');
    engine.MakeRoot(u'x');
    engine.refused = {u'c'};

    std::promise<void> ended;
    std::future<void> passEnded = ended.get_future();
    std::thread pass([&] {
        bridge->ScanAllDrives();
        ended.set_value();
    });
    const bool endedByItself = passEnded.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    while (passEnded.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        plat::SetEvent(bridge->scanDoneEvent);
    pass.join();
    EXPECT_TRUE(endedByItself) << "the pass waited for the end of a scan that was refused";
    EXPECT_EQ(engine.scanned, (std::vector<char16_t>{u'c', u'x'}));
}

// Memory that fails in the walk itself (its stack of folders) or in the index of the encrypted
// files ends at most the part of the tree being walked: the later drives are still scanned
// and matched, so a scan never ends early as if it had ended well.
TEST(EnginePass, FailedWalkMemoryEndsNoLaterDrive) {
    EncryptedFileInfo* encrypted = OneEncryptedFile();
    testsupport::TestDrive c(u'c', "", Spec(plat::DRIVE_FIXED_, 11));
    testsupport::TestDrive x(u'x', "", Spec(plat::DRIVE_FIXED_, 11));
    FakeEngine engine;
    delvora::PFileInfo cRoot = engine.MakeRoot(u'c');
    delvora::PFileInfo top = engine.Add(cRoot, u"top", 0, true);
    static delvora::PFileInfo inner;
    inner = engine.Add(top, u"inner", 0, true);
    engine.Add(inner, u"a.txt", 5);
    delvora::PFileInfo onX = engine.Add(engine.MakeRoot(u'x'), u"a.txt", 5);

    // The allocation right after the inner folder is counted: the walk's stack grows for it.
    // Then the first allocation of the pass: the index of the encrypted files.
    for (bool inWalk : {true, false}) {
        SCOPED_TRACE(inWalk ? "the walk's stack" : "the index");
        std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
        engine.Bind(*bridge);
        engine.scanned.clear();
        engine.scanned.reserve(4);  // the fake's own record of the scans never allocates here
        tooltest::DialogStandIn dialog(*bridge);
        bridge->notifyWnd = dialog.Window();
        engine.onCount = nullptr;
        if (inWalk)
            engine.onCount = [](delvora::PFileInfo folder) {
                if (folder == inner) tooltest::FailAllocation(1);
            };
        if (!inWalk) tooltest::FailAllocation(1);
        bridge->ScanAllDrives();
        EXPECT_TRUE(tooltest::AllocationFailed());
        tooltest::FailAllocation(0);
        engine.onCount = nullptr;
        EXPECT_EQ(engine.scanned, (std::vector<char16_t>{u'c', u'x'}));
        ASSERT_FALSE(bridge->matches.empty());
        EXPECT_EQ(bridge->matches.back()->record, onX);
        CEngineBridgeTestAccess::ReleaseMatches(*bridge);
    }
    g_encryptedFiles.clear();
    delete encrypted;
}

TEST(EnginePass, WithoutTheLibraryThereIsNoPass) {
    std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
    bridge->module = 1;  // loaded, an export missing
    bridge->ScanAllDrives();
    EXPECT_EQ(bridge->scanDoneEvent, 0u);
    EXPECT_TRUE(bridge->matches.empty());
}
#endif
