// The engine pass over a fake engine and POSIX drives: which drives are scanned, in which
// order, how each wait ends, and what a second pass repeats.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <memory>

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

}  // namespace

TEST(EnginePass, ScansEveryScannableDriveInOrderAndWalksEachTree) {
    g_encryptedFiles.clear();
    auto* encrypted = new EncryptedFileInfo;
    encrypted->plainSize = 5;
    encrypted->path = u"c:\\a.txt.wncry";
    g_encryptedFiles.emplace(5, encrypted);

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

TEST(EnginePass, WithoutTheLibraryThereIsNoPass) {
    std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
    bridge->module = 1;  // loaded, an export missing
    bridge->ScanAllDrives();
    EXPECT_EQ(bridge->scanDoneEvent, 0u);
    EXPECT_TRUE(bridge->matches.empty());
}
#endif
