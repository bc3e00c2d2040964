// The drive test and the destination test against Wine's drives, as measured with Wine 8:
// every mapped drive answers QueryDosDeviceW with \Device\HarddiskVolumeN; c: and a drive
// mapped to a folder only (t:) answer the storage query with bus type 1 (SCSI); a drive
// mapped to a folder and an image (n:) fails it with error 50; an unmapped letter (q:) has no
// DOS device (error 433) and its device cannot be opened. See WINE_DRIVES of tool_tests.
#include <gtest/gtest.h>

#include "platform/WinApi.h"
#include "tool/EngineBridge.h"
#include "tool/RestoreThread.h"

TEST(WineDrives, DeviceAnswersAsMeasured) {
    char16_t target[1024] = {};
    ASSERT_GT(plat::QueryDosDeviceW(u"c:", target, 1024), 0u);
    EXPECT_EQ(std::u16string(target), u"\\Device\\HarddiskVolume1");
    uint32_t bus = 0;
    EXPECT_EQ(QueryDriveDevice(u"c:", &bus), DriveDevice::Answered);
    EXPECT_EQ(bus, 1u);
    EXPECT_EQ(QueryDriveDevice(u"t:", &bus), DriveDevice::Answered);
    EXPECT_EQ(bus, 1u);

    ASSERT_GT(plat::QueryDosDeviceW(u"n:", target, 1024), 0u);
    EXPECT_EQ(std::u16string(target).substr(0, 22), u"\\Device\\HarddiskVolume");
    EXPECT_EQ(QueryDriveDevice(u"n:", &bus), DriveDevice::QueryFailed);
    plat::THandle h = plat::CreateFileW(u"\\\\.\\n:", plat::READ_CONTROL_, plat::FILE_SHARE_READ_,
                                        plat::OPEN_EXISTING_, 0);
    ASSERT_NE(h, plat::INVALID_HANDLE);
    plat::TStoragePropertyQuery query;
    uint8_t out[1024] = {};
    uint32_t returned = 0;
    EXPECT_FALSE(plat::DeviceIoControl(h, plat::IOCTL_STORAGE_QUERY_PROPERTY_, &query,
                                       sizeof query, out, sizeof out, &returned));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_SUPPORTED_);
    plat::CloseHandle(h);

    EXPECT_EQ(plat::QueryDosDeviceW(u"q:", target, 1024), 0u);
    EXPECT_EQ(QueryDriveDevice(u"q:", &bus), DriveDevice::CannotOpen);
}

TEST(WineDrives, ScannableDrivesAndDestinations) {
    CDriveTypeCache cache;
    EXPECT_TRUE(cache.IsScannable(u"c:"));   // SCSI hard disk
    EXPECT_TRUE(cache.IsScannable(u"n:"));   // storage query fails: passes
    EXPECT_TRUE(cache.IsScannable(u"t:"));
    EXPECT_FALSE(cache.IsScannable(u"q:"));  // no such drive
    EXPECT_FALSE(IsUsbDestination(u"c:\\restored"));
    EXPECT_TRUE(IsUsbDestination(u"n:\\"));  // storage query fails: accepted
    EXPECT_FALSE(IsUsbDestination(u"t:\\out"));
    EXPECT_FALSE(IsUsbDestination(u"q:\\"));  // cannot be opened
    EXPECT_FALSE(IsUsbDestination(u"\\\\server\\share"));
}
