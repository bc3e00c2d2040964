// Which drives the engine scans and which folders may receive the restore, as decision tables
// over the device answers of the POSIX stand-in.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include "support/PosixDrive.h"
#include "tool/EngineBridge.h"
#include "tool/RestoreThread.h"

using plat::posix::DriveSpec;

namespace {

// Runs two decisions over the same simulated drive answers: whether the engine may scan a drive,
// and whether a folder may receive the restore. Each case is turned into a DriveSpec, mounted as
// drive q: and put to a new CDriveTypeCache and to IsUsbDestination. The drive's answers are then
// changed under the same letter, which shows whether the first scan verdict was stored. The
// remaining tests cover the limits of that storing, the destination check, which keeps nothing,
// and paths without a usable drive.
struct DeviceCase {
    const char* what;
    uint32_t driveType;
    const char16_t* dosDevice;  // null: the default \Device\HarddiskVolumeN
    bool dosDeviceFails;
    bool deviceOpens;
    bool queryFails;
    uint32_t bus;
    bool scannable;  // IsScannable
    bool stored;     // the verdict is kept for later calls
    bool usb;        // IsUsbDestination
};

// With a fixed drive that opens, bus 7 (USB) and bus 4 (IEEE 1394) rule out scanning, but only bus
// 7 makes a destination. A failed storage query counts in favour of both decisions, and its scan
// verdict is not stored. Neither is the refusal of a device that does not open, of a SUBST target
// or of a drive that is not fixed.
const DeviceCase kCases[] = {
    {"SATA disk", plat::DRIVE_FIXED_, nullptr, false, true, false, 11, true, true, false},
    {"SCSI disk", plat::DRIVE_FIXED_, nullptr, false, true, false, 1, true, true, false},
    {"USB disk", plat::DRIVE_FIXED_, nullptr, false, true, false, 7, false, true, true},
    {"IEEE 1394 disk", plat::DRIVE_FIXED_, nullptr, false, true, false, 4, false, true, false},
    {"storage query fails", plat::DRIVE_FIXED_, nullptr, false, true, true, 11, true, false, true},
    {"device does not open", plat::DRIVE_FIXED_, nullptr, false, false, false, 11, false, false,
     false},
    {"SUBST drive", plat::DRIVE_FIXED_, u"\\??\\C:\\folder", false, true, false, 7, false, false,
     false},
    {"upper-case hard-disk target", plat::DRIVE_FIXED_, u"\\DEVICE\\HARDDISKVOLUME3", false, true,
     false, 7, false, true, true},
    {"no DOS device, goes on", plat::DRIVE_FIXED_, nullptr, true, true, false, 11, true, true,
     false},
    {"no DOS device, image drive", plat::DRIVE_FIXED_, nullptr, true, true, true, 11, true, false,
     true},
    {"removable drive on USB", plat::DRIVE_REMOVABLE_, nullptr, false, true, false, 7, false,
     false, true},
    {"network drive", plat::DRIVE_REMOTE_, u"\\Device\\LanmanRedirector\\;Q:000\\srv\\s", false,
     true, false, 11, false, false, false},
};

// Leaves the spec's root unset, so a caller that passes the result to SetDrive itself must fill it
// in.
DriveSpec SpecOf(const DeviceCase& c) {
    DriveSpec spec;
    spec.driveType = c.driveType;
    if (c.dosDevice) spec.dosDevice = c.dosDevice;
    spec.dosDeviceFails = c.dosDeviceFails;
    spec.deviceOpens = c.deviceOpens;
    spec.storageQueryFails = c.queryFails;
    spec.busType = c.bus;
    return spec;
}

}  // namespace

TEST(DriveDecisions, IsScannableAndIsUsbDestination) {
    for (const auto& c : kCases) {
        testsupport::TestDrive drive(u'q', "", SpecOf(c));
        CDriveTypeCache cache;
        EXPECT_EQ(cache.IsScannable(u"q:"), c.scannable) << c.what;
        EXPECT_EQ(IsUsbDestination(u"q:\\Restored"), c.usb) << c.what;

        // Flip the bus and the query: a stored verdict stays; anything else is asked afresh.
        DriveSpec flipped = SpecOf(c);
        // The new spec replaces the old one under the same letter, so it has to carry the folder
        // that TestDrive made.
        flipped.root = drive.Root().string();
        // Bus 7 becomes 11 and every other bus becomes 7, so a new query can lead to the opposite
        // verdict. The stored refusal of the USB disk must hold although the drive now reports 11.
        flipped.busType = c.bus == 7 ? 11 : 7;
        flipped.storageQueryFails = false;
        plat::posix::SetDrive(u'q', flipped);
        if (c.stored) {
            // The capital letter must find the verdict stored under the small one.
            EXPECT_EQ(cache.IsScannable(u"Q:"), c.scannable) << c.what << ", cached";
        } else {
            // A cache with no history gives the reference answer. For the failed query the first
            // verdict was true; now the query succeeds with bus 7, and both caches must refuse.
            CDriveTypeCache fresh;
            EXPECT_EQ(cache.IsScannable(u"q:"), fresh.IsScannable(u"q:")) << c.what << ", afresh";
        }
    }
}

// The stored verdict is true, yet the answer turns false once the drive is removable or gone. The
// drive type therefore has to be checked before a stored verdict is used.
TEST(DriveDecisions, StoredVerdictDoesNotOutliveTheFixedDriveType) {
    testsupport::TestDrive drive(u'q', "");
    CDriveTypeCache cache;
    EXPECT_TRUE(cache.IsScannable(u"q:"));
    DriveSpec removable;
    removable.root = drive.Root().string();
    removable.driveType = plat::DRIVE_REMOVABLE_;
    plat::posix::SetDrive(u'q', removable);
    EXPECT_FALSE(cache.IsScannable(u"q:"));
    plat::posix::RemoveDrive(u'q');
    EXPECT_FALSE(cache.IsScannable(u"q:"));
}

// Changing only the bus from 7 to 11 between two calls must turn the answer round, so a verdict
// cached per letter would fail here.
TEST(DriveDecisions, DestinationIsAskedAfreshAtEveryCall) {
    DriveSpec usb;
    usb.busType = 7;
    testsupport::TestDrive drive(u'q', "", usb);
    EXPECT_TRUE(IsUsbDestination(u"q:\\"));
    usb.root = drive.Root().string();
    usb.busType = 11;
    plat::posix::SetDrive(u'q', usb);
    EXPECT_FALSE(IsUsbDestination(u"q:\\"));
}

TEST(DriveDecisions, UnusableDestinationPaths) {
    // The drive reports USB, so each refusal below comes from the path and not from the bus.
    testsupport::TestDrive drive(u'q', "", [] {
        DriveSpec s;
        s.busType = 7;
        return s;
    }());
    EXPECT_TRUE(IsUsbDestination(u"q:\\"));
    EXPECT_TRUE(IsUsbDestination(u"Q:\\a\\b"));
    EXPECT_FALSE(IsUsbDestination(u"\\\\server\\share\\folder"));  // no drive to open
    EXPECT_FALSE(IsUsbDestination(u"r:\\"));                        // no such drive
    EXPECT_FALSE(IsUsbDestination(u""));
    EXPECT_FALSE(IsUsbDestination(nullptr));
}
#endif
