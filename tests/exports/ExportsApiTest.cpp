// The exports as a caller uses them: results, argument checks and message sequences.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/RecoveryHelper.h"
#include "exports/ExportsEnvironment.h"

using namespace delvora;
using namespace exportstest;

namespace {

const std::vector<uint32_t> kScanDone = {WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE};
const std::vector<uint32_t> kScanError = {WM_ENGINE_SCAN_ERROR};
const std::vector<uint32_t> kRestoreDone = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE};

}  // namespace

TEST(ExportsApi, DriveListHoldsFixedDrivesWithReadableFacts) {
    std::string letters;
    for (TDiskObject* d : GlobalRecoveryHelper->Volumes()) letters += char(d->DiskLetter());
    // j: (garbage boot sector) is left out, n: (CD-ROM) is never listed; k: was listed
    // before its root vanished; o: is a fixed drive without a volume.
    EXPECT_EQ(letters, "cdefghiklmopqrstuvwxy");
}

// A volume that is found but whose geometry, $MFT or root folder cannot be used ends its scan
// with the error, so that the caller can tell it from a drive without deleted files.
TEST(ExportsApi, UnreadableVolumesEndTheScanWithTheError) {
    for (char16_t letter : {u's', u't', u'u'}) {
        SCOPED_TRACE(char(letter));
        EXPECT_EQ(ScanAndWait(letter),
                  (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_ERROR}));
        EXPECT_EQ(GetCurrentDiskRoot(), nullptr);
        EXPECT_EQ(GlobalRecoveryHelper->Status(), tsScanAbort);
    }
}

TEST(ExportsApi, UnlistedOrVanishedDrivesEndTheWaitWithAnError) {
    ASSERT_EQ(ScanAndWait(u'g'), kScanDone);
    ASSERT_NE(GetCurrentDiskRoot(), nullptr);

    for (char16_t letter : {u'j', u'n', u'b', u'@'}) {
        EXPECT_EQ(ScanAndWait(letter), kScanError) << char(letter);
        EXPECT_EQ(GetCurrentDiskRoot(), nullptr) << char(letter);
    }
    // Listed, but its root is gone: the error is posted before ScanDisk returns.
    Drain();
    EXPECT_EQ(ScanDisk(u'k'), DELVORA_S_OK);
    EXPECT_EQ(Drain(), kScanError);
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsScanAbort);
    EXPECT_EQ(GetCurrentDiskRoot(), nullptr);  // never scanned: no scanner, no tree

    // A drive without a file system the engine knows: begin, then error.
    EXPECT_EQ(ScanAndWait(u'o'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_ERROR}));
    EXPECT_EQ(GetCurrentDiskRoot(), nullptr);

    // Upper case names the same drive.
    EXPECT_EQ(ScanAndWait(u'G'), kScanDone);
    EXPECT_NE(GetCurrentDiskRoot(), nullptr);
}

TEST(ExportsApi, ChildAccessAndFullPaths) {
    ASSERT_EQ(ScanAndWait(u'h'), kScanDone);
    PFileInfo root = GetCurrentDiskRoot();
    ASSERT_NE(root, nullptr);
    int count = GetSubFileCount(root);
    ASSERT_GT(count, 0);
    EXPECT_EQ(GetSubFileInfo(root, count), nullptr);
    EXPECT_EQ(GetSubFileInfo(root, -1), nullptr);
    EXPECT_EQ(GetSubFileInfo(nullptr, 0), nullptr);
    EXPECT_EQ(GetSubFileCount(nullptr), 0);

    char16_t buf[1041];
    ASSERT_EQ(GetFileFullPath(root, buf, 1040), DELVORA_S_OK);
    EXPECT_EQ(String(buf), u"h:");
    PFileInfo child = GetSubFileInfo(root, 0);
    ASSERT_EQ(GetFileFullPath(child, buf, 1040), DELVORA_S_OK);
    EXPECT_EQ(String(buf), String(u"h:\\") + child->Name);

    // Cut to nLen characters and a NUL.
    std::memset(buf, 0x55, sizeof buf);
    ASSERT_EQ(GetFileFullPath(child, buf, 4), DELVORA_S_OK);
    EXPECT_EQ(String(buf), (String(u"h:\\") + child->Name).substr(0, 4));
    EXPECT_EQ(buf[4], 0);

    EXPECT_EQ(GetFileFullPath(nullptr, buf, 10), DELVORA_E_INVALIDARG);
    EXPECT_EQ(GetFileFullPath(child, nullptr, 10), DELVORA_E_INVALIDARG);
    EXPECT_EQ(GetFileFullPath(child, buf, 0), DELVORA_E_INVALIDARG);
}

TEST(ExportsApi, RestoreArgumentChecksAndEmptyLists) {
    ASSERT_EQ(ScanAndWait(u'g'), kScanDone);
    std::u16string dest = u"o:\\empty-lists";
    Drain();
    RestoreSingleFile(nullptr, dest.c_str());
    RestoreSingleFile(GetCurrentDiskRoot(), nullptr);
    PFileInfo none = nullptr;
    RestoreFile(&none, 1, dest.c_str());
    RestoreFile(nullptr, 1, dest.c_str());
    EXPECT_TRUE(Drain().empty());

    // A negative count takes no record and restores an empty list, on the caller's thread
    // after a RestoreSingleFile.
    PFileInfo root = GetCurrentDiskRoot();
    RestoreSingleFile(root, dest.c_str());
    EXPECT_EQ(Drain(), kRestoreDone);
    PFileInfo cursor = root;
    RestoreFile(&cursor, -1, dest.c_str());
    EXPECT_EQ(cursor, root);
    EXPECT_EQ(Drain(), kRestoreDone);
}

TEST(ExportsApi, RestoreFileStepsThroughAnArrayOfRecords) {
    ASSERT_EQ(ScanAndWait(u'g'), kScanDone);
    // Three copies of a folder item lying one after another; threaded after ScanDisk.
    static TFileInfo records[3];
    PFileInfo root = GetCurrentDiskRoot();
    for (auto& r : records) {
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.Name, u"empty", sizeof(u"empty"));
        r.IsDir = true;
        r.Parent = root;
    }
    PFileInfo cursor = &records[0];
    Drain();
    RestoreFile(&cursor, 3, u"o:\\array");
    EXPECT_EQ(reinterpret_cast<char*>(cursor) - reinterpret_cast<char*>(&records[0]),
              3 * std::ptrdiff_t(sizeof(TFileInfo)));
    EXPECT_EQ(MessagesUntil(WM_ENGINE_RESTORE_DONE), kRestoreDone);
    EXPECT_EQ(Stop(), DELVORA_S_OK);
    // The three folders, the later ones numbered.
    for (const char* name : {"empty", "empty(1)", "empty(2)"})
        EXPECT_TRUE(std::filesystem::is_directory(DestRoot() / "array" / name)) << name;
}

TEST(ExportsApi, StopWhileNothingRunsPostsNothing) {
    ASSERT_EQ(ScanAndWait(u'g'), kScanDone);
    Drain();
    EXPECT_EQ(Stop(), DELVORA_S_OK);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(GlobalRecoveryHelper->Status(), tsReady);
}
