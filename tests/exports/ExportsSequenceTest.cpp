// Message sequences of stops and errors, and names that must stay inside the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/RecoveryHelper.h"
#include "exports/ExportsEnvironment.h"
#include "platform/Text.h"
#include "support/Manifest.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace exportstest;
namespace fs = std::filesystem;

namespace {

// Holds a task on its engine thread until the stop request has been made.
void WaitForStop(vcl::TObject*) {
    while (!GlobalRecoveryHelper->StopRequested()) std::this_thread::yield();
}

PFileInfo FirstFile(PFileInfo folder) {
    for (int i = 0; i < GetSubFileCount(folder); ++i) {
        PFileInfo c = GetSubFileInfo(folder, i);
        if (!c->IsDir && c->Size > 0) return c;
    }
    return nullptr;
}

}  // namespace

TEST(ExportsSequence, StopDuringAThreadedScan) {
    Drain();
    GlobalRecoveryHelper->OnScanBeginEvent = WaitForStop;
    ASSERT_EQ(ScanDisk(u'h'), DELVORA_S_OK);
    EXPECT_EQ(MessagesUntil(WM_ENGINE_SCAN_BEGIN), std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN});
    EXPECT_EQ(Stop(), DELVORA_S_OK);  // returns after the scan thread has ended
    GlobalRecoveryHelper->OnScanBeginEvent = nullptr;
    EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_SCAN_STOP, WM_ENGINE_SCAN_STOP}));
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsScanAbort);
    // The next scan clears the request and runs to its end.
    EXPECT_EQ(ScanAndWait(u'h'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
}

TEST(ExportsSequence, StopDuringAThreadedRestore) {
    ASSERT_EQ(ScanAndWait(u'h'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    PFileInfo file = FirstFile(GetCurrentDiskRoot());
    ASSERT_NE(file, nullptr);
    fs::create_directories(DestRoot() / "stopped");
    GlobalRecoveryHelper->OnRestoreBeginEvent = WaitForStop;
    PFileInfo cursor = file;
    RestoreFile(&cursor, 1, u"o:\\stopped");  // threaded: ScanDisk came last
    EXPECT_EQ(MessagesUntil(WM_ENGINE_RESTORE_BEGIN),
              std::vector<uint32_t>{WM_ENGINE_RESTORE_BEGIN});
    EXPECT_EQ(Stop(), DELVORA_S_OK);
    GlobalRecoveryHelper->OnRestoreBeginEvent = nullptr;
    EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_RESTORE_DONE, WM_ENGINE_RESTORE_STOP}));
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
    EXPECT_TRUE(fs::is_empty(DestRoot() / "stopped"));
}

TEST(ExportsSequence, RestoreErrorIsFollowedByDone) {
    // The fast NTFS restorer cannot create its file in a folder that is not there.
    ASSERT_EQ(ScanAndWait(u'c'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    PFileInfo file = FirstFile(GetCurrentDiskRoot());
    ASSERT_NE(file, nullptr);
    RestoreSingleFile(file, u"o:\\no\\such\\folder");
    EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_ERROR,
                                              WM_ENGINE_RESTORE_DONE}));
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
}

TEST(ExportsSequence, NamesFromTheVolumeStayInsideTheDestination) {
    const struct {
        const char16_t* name;
        const char* leaf;
    } cases[] = {
        {u"..\\x.txt", ".._x.txt"}, {u"a/b.txt", "a_b.txt"}, {u"c:d.txt", "c_d.txt"},
        {u"..", "_"},               {u"tab\t.txt", "tab_.txt"}, {u"a%b.txt", "a_b.txt"},
    };
    for (char16_t letter : {u'c', u'h'}) {  // the fast NTFS restore and the FAT stream
        ASSERT_EQ(ScanAndWait(letter),
                  (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
        PFileInfo file = FirstFile(GetCurrentDiskRoot());
        ASSERT_NE(file, nullptr);
        std::string folder = std::string("names-") + char(letter);
        fs::path dest = DestRoot() / folder / "inner";
        fs::create_directories(dest);
        String destPath = u"o:\\" + plat::FromUtf8(folder) + u"\\inner";
        for (const auto& c : cases) {
            // A copy of the found item under a name a damaged volume could hold.
            TFileInfo copy = *file;
            std::fill(std::begin(copy.Name), std::end(copy.Name), u'\0');
            std::u16string name = c.name;
            std::copy(name.begin(), name.end(), copy.Name);
            RestoreSingleFile(&copy, destPath.c_str());
            EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_RESTORE_BEGIN,
                                                      WM_ENGINE_RESTORE_DONE}));
            EXPECT_TRUE(fs::exists(dest / c.leaf)) << c.leaf << " on " << char(letter);
            EXPECT_EQ(int64_t(fs::file_size(dest / c.leaf)), file->Size);
            fs::remove(dest / c.leaf);
        }
        // Nothing landed beside the destination folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(DestRoot() / folder), {}), 1);
        EXPECT_TRUE(fs::is_empty(dest));
    }
}

TEST(ExportsSequence, AScanDiskDuringAScanKeepsItsCurrentDrive) {
    // g: is scanned; while its scan thread is held at its start, the caller names a letter
    // the list does not hold, or a drive whose root has gone. That drive (or none) stays
    // current after g:'s scan ends.
    for (char16_t letter : {u'@', u'k'}) {
        SCOPED_TRACE(char(letter));
        Drain();
        std::atomic<bool> go{false};
        GlobalRecoveryHelper->OnScanBeginEvent = [&go](vcl::TObject*) {
            while (!go) std::this_thread::yield();
        };
        ASSERT_EQ(ScanDisk(u'g'), DELVORA_S_OK);
        EXPECT_EQ(MessagesUntil(WM_ENGINE_SCAN_BEGIN),
                  std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN});
        EXPECT_EQ(ScanDisk(letter), DELVORA_S_OK);
        go = true;
        EXPECT_EQ(MessagesUntil(WM_ENGINE_SCAN_DONE),
                  (std::vector<uint32_t>{WM_ENGINE_SCAN_ERROR, WM_ENGINE_SCAN_DONE}));
        GlobalRecoveryHelper->OnScanBeginEvent = nullptr;
        EXPECT_EQ(GetCurrentDiskRoot(), nullptr);  // not g:'s tree
    }
    EXPECT_EQ(ScanAndWait(u'g'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    EXPECT_NE(GetCurrentDiskRoot(), nullptr);
}

namespace {

// Holds the first scan that begins until the stop request has been made; later scans run.
struct HoldFirstScan {
    std::atomic<int> begun{0};
    HoldFirstScan() {
        GlobalRecoveryHelper->OnScanBeginEvent = [this](vcl::TObject*) {
            if (begun++ == 0) WaitForStop(nullptr);
        };
    }
    ~HoldFirstScan() { GlobalRecoveryHelper->OnScanBeginEvent = nullptr; }
};

}  // namespace

TEST(ExportsSequence, StopWhileASecondScanDiskWaitsStopsTheRunningScan) {
    Drain();
    HoldFirstScan hold;
    ASSERT_EQ(ScanDisk(u'h'), DELVORA_S_OK);
    EXPECT_EQ(MessagesUntil(WM_ENGINE_SCAN_BEGIN), std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN});
    // A second ScanDisk makes g: current at once, then waits for h:'s scan.
    TDiskObject* g = GlobalRecoveryHelper->Volumes()[size_t(GlobalRecoveryHelper->GetDiskIndex(u'g'))];
    std::thread second([] { ScanDisk(u'g'); });
    while (GlobalRecoveryHelper->CurDisk() != g) std::this_thread::yield();
    EXPECT_EQ(Stop(), DELVORA_S_OK);  // returns after h:'s scan has ended
    std::vector<uint32_t> messages = Drain();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], WM_ENGINE_SCAN_STOP);
    EXPECT_EQ(messages[1], WM_ENGINE_SCAN_STOP);
    second.join();
    // The waiting scan was not the one stopped: it starts after the stop and runs to its end.
    if (messages.back() != WM_ENGINE_SCAN_DONE) {
        std::vector<uint32_t> rest = MessagesUntil(WM_ENGINE_SCAN_DONE);
        messages.insert(messages.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(messages, (std::vector<uint32_t>{WM_ENGINE_SCAN_STOP, WM_ENGINE_SCAN_STOP,
                                               WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsReady);
    EXPECT_NE(GetCurrentDiskRoot(), nullptr);
}

TEST(ExportsSequence, UnlistedLetterDuringAScanThenStopStillStopsIt) {
    Drain();
    HoldFirstScan hold;
    ASSERT_EQ(ScanDisk(u'h'), DELVORA_S_OK);
    EXPECT_EQ(MessagesUntil(WM_ENGINE_SCAN_BEGIN), std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN});
    EXPECT_EQ(ScanDisk(u'@'), DELVORA_S_OK);
    EXPECT_EQ(Drain(), std::vector<uint32_t>{WM_ENGINE_SCAN_ERROR});
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsScanning);  // h: still scans
    EXPECT_EQ(Stop(), DELVORA_S_OK);
    EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_SCAN_STOP, WM_ENGINE_SCAN_STOP}));
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsScanAbort);
    EXPECT_EQ(GetCurrentDiskRoot(), nullptr);  // the unlisted letter left no current drive
}

TEST(ExportsSequence, StopInTheMiddleOfTheWalkEndsItEarly) {
    testsupport::StandInScope faults;
    // The reads of a whole scan of h:, counted on a warm second scan.
    std::atomic<int> reads{0};
    plat::posix::SetVolumeReadHook([&](char16_t letter, int64_t, uint32_t) {
        if (letter == u'h') ++reads;
    });
    ASSERT_EQ(ScanAndWait(u'h'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    reads = 0;
    ASSERT_EQ(ScanAndWait(u'h'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    const int whole = reads;
    ASSERT_GT(whole, 4);

    // Again, held at the read halfway through until the scanner has been told to stop.
    reads = 0;
    TDiskObject* h = GlobalRecoveryHelper->Volumes()[size_t(GlobalRecoveryHelper->GetDiskIndex(u'h'))];
    std::atomic<bool> held{false};
    plat::posix::SetVolumeReadHook([&](char16_t letter, int64_t, uint32_t) {
        if (letter != u'h' || ++reads != whole / 2) return;
        held = true;
        while (!h->Scaner()->Terminated()) std::this_thread::yield();
    });
    Drain();
    ASSERT_EQ(ScanDisk(u'h'), DELVORA_S_OK);
    while (!held) std::this_thread::yield();
    EXPECT_EQ(Stop(), DELVORA_S_OK);
    EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_STOP,
                                              WM_ENGINE_SCAN_STOP}));
    EXPECT_LT(reads, whole);  // the walk ended at the stop, not at its end
}

namespace {

// The deleted files of a fixture that restore byte for byte, as a caller lists them.
std::vector<TFileInfo> RecoverableRecords(char16_t letter, const char* image) {
    nlohmann::json manifest =
        nlohmann::json::parse(std::ifstream(testsupport::FixturePath(std::string(image) + ".json")));
    const bool fat = manifest["fs"].get<std::string>().rfind("fat", 0) == 0;
    EXPECT_EQ(ScanAndWait(letter), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    auto items = WalkTree(GetCurrentDiskRoot());
    std::vector<TFileInfo> records;
    for (const auto& e : manifest["deleted"]) {
        if (!testsupport::Recoverable(e, fat)) continue;
        PFileInfo item = testsupport::FindItem(
            items, testsupport::EnginePath(letter, e, [](const std::string& s) { return plat::FromUtf8(s); }),
            fat);
        if (item) records.push_back(*item);
    }
    return records;
}

}  // namespace

// RestoreFile on the engine's thread and a Stop at once, before the thread has begun its
// list: the list ends as stopped, every round.
TEST(ExportsSequence, StopBeforeAThreadedRestoreBeginsEndsItAsStopped) {
    const std::vector<uint32_t> kStopped = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE,
                                            WM_ENGINE_RESTORE_STOP};
    for (auto [letter, image] : {std::pair{u'c', "ntfs-basic.img"}, std::pair{u'h', "fat16.img"}}) {
        SCOPED_TRACE(image);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            // Scanned each round, so that RestoreFile runs on the engine's thread.
            std::vector<TFileInfo> records = RecoverableRecords(letter, image);
            ASSERT_GT(records.size(), 5u);
            fs::path host;
            const String dest = Dest("stopped-early", &host);
            Drain();
            PFileInfo cursor = records.data();
            RestoreFile(&cursor, int32_t(records.size()), dest.c_str());
            EXPECT_EQ(Stop(), DELVORA_S_OK);  // returns once the list has ended
            std::vector<uint32_t> messages = MessagesUntil(WM_ENGINE_RESTORE_DONE);
            for (uint32_t m : Drain()) messages.push_back(m);
            EXPECT_EQ(messages, kStopped);
            EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
        }
    }
}

// A Stop that lands while the restorer's flag is being refreshed from the engine's (the copy
// made before each item read the flag before the Stop and stores it after): the stop still
// reaches the running copy. The read hook holds the copy at its first cluster until the Stop
// has been made, then lets that late copy land.
TEST(ExportsSequence, AStopDuringAThreadedRestoreIsNeverUndone) {
    testsupport::StandInScope faults;
    std::vector<TFileInfo> records = RecoverableRecords(u'c', "ntfs-basic.img");
    auto big = std::find_if(records.begin(), records.end(),
                            [](const TFileInfo& r) { return r.Size >= 300000; });
    ASSERT_NE(big, records.end());
    std::rotate(records.begin(), big, big + 1);  // the large file first, the rest after it
    const TFileInfo& first = records.front();
    ASSERT_NE(first.Segments, nullptr);
    const int64_t firstCluster = int64_t(first.Segments->Lcn) * 4096;

    std::thread stopper;
    std::atomic<bool> held{false};
    plat::posix::SetVolumeReadHook([&](char16_t letter, int64_t offset, uint32_t) {
        if (letter != u'c' || offset != firstCluster || held.exchange(true)) return;
        stopper = std::thread([] { Stop(); });
        TRecoveryNtfsStreamEx* restorer = GlobalRecoveryHelper->RestoreStream();
        // Bounded only so that a fault cannot hang the run; the verdict is the file below.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((!GlobalRecoveryHelper->StopRequested() || !restorer->Terminated()) &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        restorer->SetTerminated(false);  // the refresh that read the flag before the Stop
    });
    fs::path host;
    const String dest = Dest("stopped-late", &host);
    Drain();
    PFileInfo cursor = records.data();
    RestoreFile(&cursor, int32_t(records.size()), dest.c_str());
    std::vector<uint32_t> messages = MessagesUntil(WM_ENGINE_RESTORE_DONE);
    if (stopper.joinable()) stopper.join();  // Stop returns once the list has ended
    for (uint32_t m : Drain()) messages.push_back(m);
    EXPECT_EQ(messages, (std::vector<uint32_t>{WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE,
                                               WM_ENGINE_RESTORE_STOP}));
    plat::posix::SetVolumeReadHook(nullptr);
    EXPECT_TRUE(held);
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
    // The copy stopped at its next cluster and its file was removed; no later item began.
    EXPECT_TRUE(fs::is_empty(host));
}

// On a damaged disk: the list's first item could not be read whole (its loss is reported and
// the list goes on), then a Stop comes while the next item is being copied. The Stop still
// ends the list as stopped, once the list has ended, and the item it cut is not left behind.
TEST(ExportsSequence, AStopAfterAnItemWasLostEndsTheListAsStopped) {
    testsupport::StandInScope faults;
    std::vector<TFileInfo> records = RecoverableRecords(u'c', "ntfs-basic.img");
    auto big = std::find_if(records.begin(), records.end(),
                            [](const TFileInfo& r) { return r.Size >= 300000 && r.Segments; });
    auto lost = std::find_if(records.begin(), records.end(),
                             [&](const TFileInfo& r) { return &r != &*big && r.Segments && !r.DataInMFT; });
    ASSERT_NE(big, records.end());
    ASSERT_NE(lost, records.end());
    const std::vector<TFileInfo> list = {*lost, *big};
    plat::posix::AddBadRange(u'c', int64_t(lost->Segments->Lcn) * 4096, 4096);
    const int64_t bigCluster = int64_t(big->Segments->Lcn) * 4096;

    std::thread stopper;
    std::atomic<bool> held{false};
    plat::posix::SetVolumeReadHook([&](char16_t letter, int64_t offset, uint32_t) {
        if (letter != u'c' || offset != bigCluster || held.exchange(true)) return;
        stopper = std::thread([] { Stop(); });
        // Bounded only so that a fault cannot hang the run; the verdict is the messages below.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!GlobalRecoveryHelper->StopRequested() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
    });
    fs::path host;
    const String dest = Dest("stopped-after-loss", &host);
    Drain();
    PFileInfo cursor = const_cast<PFileInfo>(list.data());
    RestoreFile(&cursor, int32_t(list.size()), dest.c_str());
    std::vector<uint32_t> messages = MessagesUntil(WM_ENGINE_RESTORE_DONE);
    if (stopper.joinable()) stopper.join();
    for (uint32_t m : Drain()) messages.push_back(m);
    plat::posix::SetVolumeReadHook(nullptr);
    EXPECT_TRUE(held);
    // The Stop's message comes after the list's end: the Stop waited for it.
    EXPECT_EQ(messages, (std::vector<uint32_t>{WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_ERROR,
                                               WM_ENGINE_RESTORE_DONE, WM_ENGINE_RESTORE_STOP}));
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
    // The lost item is kept as far as it was read; the one the Stop cut is removed.
    EXPECT_TRUE(fs::exists(host / fs::path(std::u16string(lost->Name))));
    EXPECT_FALSE(fs::exists(host / fs::path(std::u16string(big->Name))));
}
