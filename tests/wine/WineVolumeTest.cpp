// The Windows build over images that the Wine wrapper maps as drives.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/DiskScaner.h"

using namespace delvora;

namespace {

struct DriveCase {
    char16_t letter;
    TFileSystem kind;
};
// See WINE_DRIVES in tests/CMakeLists.txt.
const DriveCase kDrives[] = {
    {u'n', fsNtfs}, {u'f', fsFat12}, {u'g', fsFat16}, {u'h', fsFat32},
};

}  // namespace

TEST(WineVolume, DetectsMappedImages) {
    for (const auto& c : kDrives) {
        TDiskObject disk(c.letter);
        // The image behind each letter has to look like a fixed disk.
        EXPECT_EQ(disk.DriveType(), int32_t(plat::DRIVE_FIXED_)) << char(c.letter);
        EXPECT_EQ(disk.FileSystem(), c.kind) << char(c.letter);
        EXPECT_TRUE(disk.IsValidDrive());
    }
}

// Opens each drive in two ways, by root path and through the disk object, and expects the same
// bytes from both handles.
TEST(WineVolume, OpenVolumeOfPathAndAllocHandleReadTheBootSector) {
    for (const auto& c : kDrives) {
        TDiskObject disk(c.letter);
        String root{c.letter, u':', u'\\'};
        THandle byPath = OpenVolumeOfPath(root);
        ASSERT_NE(byPath, INVALID_HANDLE_VALUE) << char(c.letter);
        THandle byDevice = disk.AllocHandle();
        ASSERT_NE(byDevice, INVALID_HANDLE_VALUE);
        uint8_t a[4096], b[4096];
        // ASSERT ends the test on a short read, because the comparison below would otherwise look
        // at bytes that were never filled.
        ASSERT_EQ(ReadDiskData(byPath, a, 4096, 0), 4096u);
        ASSERT_EQ(ReadDiskData(byDevice, b, 4096, 0), 4096u);
        EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
        // FAT and NTFS boot sectors both end in 55 AA at offsets 510 and 511, so this check needs
        // no case for the kind.
        EXPECT_EQ(a[510], 0x55);
        EXPECT_EQ(a[511], 0xAA);
        if (c.kind == fsNtfs) {
            // The name field starts at offset 3, after the jump instruction, and is padded with
            // four spaces to 8 bytes.
            EXPECT_EQ(0, std::memcmp(a + 3, "NTFS    ", 8));
        }
        // A 64-bit offset: the second 4 KiB block.
        ASSERT_EQ(ReadDiskData(byPath, a, 4096, 4096), 4096u);
        ASSERT_EQ(ReadDiskData(byDevice, b, 4096, 4096), 4096u);
        EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
        // Both handles belong to the caller and are closed separately.
        plat::CloseHandle(byPath);
        plat::CloseHandle(byDevice);
    }
}

TEST(WineVolume, UnmappedLetterIsLeftOut) {
    TDiskObject disk(u'q');
    EXPECT_FALSE(disk.IsValidDrive());
    EXPECT_EQ(disk.FileSystem(), fsUnknown);
    // Failure is INVALID_HANDLE_VALUE and not null, so a null test would miss it.
    EXPECT_EQ(OpenVolumeOfPath(u"q:\\"), INVALID_HANDLE_VALUE);
}
