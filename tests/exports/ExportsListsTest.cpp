// Restore lists as callers hand them in: recycle-bin folders restored into a drive's root, an
// item found by the name of its tree's root, a FAT file of size 0, nil entries and items
// without a drive; and a stop that cuts an NTFS copy short.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/PubFun.h"
#include "engine/RecoveryHelper.h"
#include "exports/ExportsEnvironment.h"
#include "platform/Text.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace exportstest;
namespace fs = std::filesystem;

namespace {

const std::vector<uint32_t> kRestoreDone = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE};

void SetName(PFileInfo item, const std::u16string& name) {
    std::fill(std::begin(item->Name), std::end(item->Name), u'\0');
    std::copy(name.begin(), name.end(), item->Name);
}

// The first file of a drive's tree with at least `min` bytes, after a scan of the drive.
PFileInfo ScanForFile(char16_t letter, int64_t min = 1) {
    EXPECT_EQ(ScanAndWait(letter), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    for (const auto& [path, item] : WalkTree(GetCurrentDiskRoot()))
        if (!item->IsDir && item->Size >= min) return item;
    return nullptr;
}

// A folder item made in memory, holding the given items (not owned).
struct Folder {
    PFileInfo item = AllocFileInfo();
    TFileItems children;
    Folder(const std::u16string& name, std::vector<PFileInfo> items) {
        SetName(item, name);
        item->IsDir = true;
        for (PFileInfo c : items) children.Add(c);
        item->FileItemList = &children;
    }
    ~Folder() {
        item->FileItemList = nullptr;
        FreeFileInfo(item);
    }
};

}  // namespace

TEST(ExportsLists, RecycleBinsRestoredIntoADriveRootAreRenamed) {
    PFileInfo file = ScanForFile(u'h');
    ASSERT_NE(file, nullptr);
    const struct {
        const char16_t* folder;
        const char16_t* dest;
        const char* landed;  // below the destination drive's root
    } cases[] = {
        {u"$Recycle.Bin", u"o:\\", "$Recycle.Bin_New"},
        {u"RECYCLED", u"o:", "RECYCLED_New"},
        {u"$RECYCLE.BIN", u"o:\\bins", "bins/$RECYCLE.BIN"},  // not a root: the name stays
    };
    fs::create_directories(DestRoot() / "bins");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.landed);
        TFileInfo copy = *file;  // keeps its parent, so its drive is found
        Folder bin(c.folder, {&copy});
        Drain();
        RestoreSingleFile(bin.item, c.dest);
        EXPECT_EQ(Drain(), kRestoreDone);
        fs::path landed = DestRoot() / c.landed;
        EXPECT_TRUE(fs::is_directory(landed));
        EXPECT_EQ(int64_t(fs::file_size(landed / plat::ToUtf8(ItemName(file)))), file->Size);
        fs::remove_all(landed);
    }
}

TEST(ExportsLists, AnItemsDriveIsFoundByTheNameOfItsTreesRoot) {
    PFileInfo file = ScanForFile(u'h');
    ASSERT_NE(file, nullptr);
    // Trees whose root is no scanner's root: the letter in the root's name names the drive.
    const struct {
        const char16_t* root;
        bool found;
    } cases[] = {
        {u"DELVORA16 (H:)", true}, {u"h:\\", true}, {u"H", true}, {u"本地磁盘 (B:)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.root));
        TFileInfo copy = *file;
        Folder root(c.root, {&copy});
        copy.Parent = root.item;
        fs::path host = DestRoot() / "by-name";
        fs::remove_all(host);
        fs::create_directories(host);
        Drain();
        RestoreSingleFile(&copy, u"o:\\by-name");
        EXPECT_EQ(Drain(), kRestoreDone);  // an item without a drive is skipped silently
        EXPECT_EQ(fs::exists(host / plat::ToUtf8(ItemName(file))), c.found);
    }
}

TEST(ExportsLists, NilEntriesAndItemsWithoutADriveAreSkippedAndTheListGoesOn) {
    PFileInfo file = ScanForFile(u'h');
    ASSERT_NE(file, nullptr);
    TFileInfo orphan = *file;  // a tree of its own, whose root names no drive
    orphan.Parent = nullptr;
    SetName(&orphan, u"b-orphan.bin");  // names drive b:, which is not listed
    TFileInfo good = *file;
    fs::path host = DestRoot() / "skips";
    fs::create_directories(host);
    std::vector<int32_t> percents;
    GlobalRecoveryHelper->OnRestoreUpdateEvent = [&](vcl::TObject*, const String&, int32_t p) {
        percents.push_back(p);
    };
    GlobalRecoveryHelper->SetThreaded(false);
    vcl::TList list;
    list.Add(nullptr);
    list.Add(&orphan);
    list.Add(&good);
    Drain();
    GlobalRecoveryHelper->Restore(&list, u"o:\\skips");
    GlobalRecoveryHelper->OnRestoreUpdateEvent = nullptr;
    EXPECT_EQ(Drain(), kRestoreDone);
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsReady);
    EXPECT_FALSE(fs::exists(host / "b-orphan.bin"));
    EXPECT_EQ(int64_t(fs::file_size(host / plat::ToUtf8(ItemName(file)))), file->Size);
    // The nil entry counts: the two items are announced at 67 and 100 percent.
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 67);
}

TEST(ExportsLists, FatFileOfSizeZeroGivesAnEmptyFile) {
    ASSERT_EQ(ScanAndWait(u'h'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    PFileInfo empty = nullptr;
    for (const auto& [path, item] : WalkTree(GetCurrentDiskRoot()))
        if (!item->IsDir && item->Size == 0) empty = item;
    ASSERT_NE(empty, nullptr);
    fs::path host = DestRoot() / "empty";
    fs::create_directories(host);
    int32_t last = -1;
    GlobalRecoveryHelper->OnRestoreUpdateEvent = [&](vcl::TObject*, const String&, int32_t p) {
        last = p;
    };
    Drain();
    RestoreSingleFile(empty, u"o:\\empty");
    GlobalRecoveryHelper->OnRestoreUpdateEvent = nullptr;
    EXPECT_EQ(Drain(), kRestoreDone);
    EXPECT_EQ(last, 100);
    fs::path out = host / plat::ToUtf8(ItemName(empty));
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
}

TEST(ExportsLists, StopDuringAnNtfsCopyRemovesThePartialFile) {
    testsupport::StandInScope faults;
    PFileInfo file = ScanForFile(u'c', 200000);  // many clusters
    ASSERT_NE(file, nullptr);
    // The copy is held at its third volume read until the restorer has been told to stop.
    std::atomic<int> reads{0};
    std::atomic<bool> held{false};
    plat::posix::SetVolumeReadHook([&](char16_t letter, int64_t, uint32_t) {
        if (letter != u'c' || ++reads != 3) return;
        held = true;
        while (!GlobalRecoveryHelper->RestoreStream() ||
               !GlobalRecoveryHelper->RestoreStream()->Terminated())
            std::this_thread::yield();
    });
    fs::path host = DestRoot() / "stopped-copy";
    fs::create_directories(host);
    Drain();
    PFileInfo cursor = file;
    RestoreFile(&cursor, 1, u"o:\\stopped-copy");  // threaded: ScanDisk came last
    while (!held) std::this_thread::yield();
    EXPECT_TRUE(fs::exists(host / plat::ToUtf8(ItemName(file))));  // the copy has begun
    EXPECT_EQ(Stop(), DELVORA_S_OK);
    EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE,
                                              WM_ENGINE_RESTORE_STOP}));
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
    EXPECT_LT(reads, file->Size / 4096);  // the copy ended at the stop
    EXPECT_TRUE(fs::is_empty(host));      // and its partial file is gone
}
