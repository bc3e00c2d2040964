// Volume access and drive objects over real images, through the POSIX drives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/DiskScaner.h"
#include "support/Fixtures.h"
#include "support/PosixDrive.h"

using namespace delvora;
using testsupport::FixturePath;
using testsupport::TestDrive;

namespace {

// A fixture image and the file system that must be detected in it.
struct ImageCase {
    const char* image;
    TFileSystem kind;
};
const ImageCase kImages[] = {
    {"ntfs-basic.img", fsNtfs}, {"ntfs-4k.img", fsNtfs},  {"ntfs-64k.img", fsNtfs},
    {"fat12.img", fsFat12},     {"fat16.img", fsFat16},   {"fat32.img", fsFat32},
};

}  // namespace

// Mounts the images one after another under the same letter; the kind is detected from the image's
// content, while the drive type is fixed for each of them.
TEST(VolumeAccess, DetectsEveryFixtureImage) {
    for (const auto& c : kImages) {
        std::string path = FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        TestDrive drive(u'x', path);
        TDiskObject disk(u'x');
        EXPECT_EQ(disk.FileSystem(), c.kind) << c.image;
        EXPECT_EQ(disk.DriveType(), int32_t(plat::DRIVE_FIXED_));
        EXPECT_TRUE(disk.IsValidDrive());
        // The name is coarser than the kind: FAT12 and FAT16 are told apart in FileSystem but are
        // both called FAT.
        EXPECT_EQ(disk.FileSystemName(), c.kind == fsNtfs ? u"NTFS" : (c.kind == fsFat32 ? u"FAT32" : u"FAT"))
            << c.image;
    }
}

TEST(VolumeAccess, OpenVolumeOfPathReadsTheImageAtSixtyFourBitOffsets) {
    std::string path = FixturePath("fat16.img");
    TestDrive drive(u'x', path);
    EXPECT_EQ(OpenVolumeOfPath(u""), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenVolumeOfPath(u"y:\\"), INVALID_HANDLE_VALUE);  // no such drive

    // The path names a folder, but the handle is for the whole volume, so offset 0 below is the
    // first byte of the image.
    THandle h = OpenVolumeOfPath(u"x:\\some\\folder");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t buf[1024];
    // The start, a sector inside the image (37 * 512 = 18944) and the last 1024 bytes, to show
    // that a read may end exactly at the end.
    for (int64_t offset : {int64_t(0), int64_t(512 * 37), int64_t(std::filesystem::file_size(path) - 1024)}) {
        ASSERT_EQ(ReadDiskData(h, buf, 1024, offset), 1024u);
        auto expected = testsupport::ReadBytes(path, size_t(offset), 1024);
        EXPECT_EQ(0, std::memcmp(buf, expected.data(), 1024)) << offset;
    }
    // A volume reads whole sectors at aligned offsets only.
    EXPECT_EQ(ReadDiskData(h, buf, 512, 100), 0u);
    EXPECT_EQ(ReadDiskData(h, buf, 100, 0), 0u);
    // Past the end: nothing; a 64-bit offset beyond 4 GiB does not wrap to the start.
    EXPECT_EQ(ReadDiskData(h, buf, 512, int64_t(1) << 33), 0u);
    EXPECT_EQ(ReadDiskData(h, buf, 512, -512), 0u);
    plat::CloseHandle(h);
}

// Asks for 2048 bytes where only 1024 are left. The count must be 1024 and the rest of the
// caller's buffer must keep its filling.
TEST(VolumeAccess, BufferedReadKeepsBytesPastTheShortRead) {
    std::string path = FixturePath("fat12.img");
    TestDrive drive(u'x', path);
    TDiskObject disk(u'x');
    // The caller owns this handle and closes it below.
    THandle h = disk.AllocHandle();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int64_t size = int64_t(std::filesystem::file_size(path));
    std::vector<uint8_t> buf(2048, 0xCC);
    EXPECT_EQ(ReadDiskDataBuffered(h, buf.data(), 2048, size - 1024), 1024u);
    auto tail = testsupport::ReadBytes(path, size_t(size - 1024), 1024);
    EXPECT_EQ(0, std::memcmp(buf.data(), tail.data(), 1024));
    EXPECT_EQ(buf[1024], 0xCC);
    EXPECT_EQ(buf[2047], 0xCC);
    plat::CloseHandle(h);
}

// Each block mounts its own drive and lets it go at the closing brace, so letters and settings do
// not reach into the next block.
TEST(VolumeAccess, DriveFactsAndFailures) {
    std::string path = FixturePath("ntfs-basic.img");
    plat::posix::DriveSpec spec;
    spec.label = u"DATA";
    spec.serial = 0x1234ABCD;
    spec.sectorsPerCluster = 8;
    spec.bytesPerSector = 512;
    spec.totalClusters = 0x200000;  // 8 GiB: the product is 64-bit
    spec.freeClusters = 3;
    {
        TestDrive drive(u'd', path, spec);
        TDiskObject disk(u'd');
        EXPECT_EQ(disk.VolumeLabel(), u"DATA");
        EXPECT_EQ(disk.SerialNumber(), 0x1234ABCDu);
        // 4096 * 0x200000 is 8589934592, which no longer fits in 32 bits; computed in 32 bits it
        // would be 0.
        EXPECT_EQ(disk.TotalSpace(), int64_t(4096) * 0x200000);
        EXPECT_EQ(disk.FreeSpace(), 3 * 4096);
        EXPECT_EQ(disk.DisplayName(), u"DATA (D:)");
    }
    {
        // The shell's display name names the tree's root; without one, the letter does.
        struct TNamer : TDiskScaner {
            explicit TNamer(TDiskObject* d) : TDiskScaner(d) {}
        };
        TestDrive named(u'd', path, spec);
        TDiskObject withName(u'd');
        // TNamer adds nothing but a constructor, which is enough to ask for the root name without
        // a scan. Objects made with Create are released with Destroy.
        TNamer* a = TDiskScaner::Create<TNamer>(&withName);
        EXPECT_EQ(a->GetRootName(), u"DATA (D:)");
        a->Destroy();
        TDiskObject missing(u'q');
        TNamer* b = TDiskScaner::Create<TNamer>(&missing);
        EXPECT_EQ(b->GetRootName(), u"q:\\");
        b->Destroy();
    }
    {
        // A drive whose root is there but whose volume cannot be opened.
        TestDrive drive(u'e', "");
        TDiskObject disk(u'e');
        EXPECT_EQ(disk.FileSystem(), fsUnknown);
        // A fallback label, Chinese for "local disk", stands in when the volume cannot give one.
        EXPECT_EQ(disk.VolumeLabel(), u"本地磁盘");
        EXPECT_TRUE(disk.IsValidDrive());
    }
    {
        // Without the backup privilege the drive is listed but unknown.
        TestDrive drive(u'f', path);
        // The privilege is off only while the object is constructed. The result stays unknown
        // after it returns, so the file system is determined in the constructor.
        plat::posix::SetPrivilegesAvailable(false);
        TDiskObject disk(u'f');
        plat::posix::SetPrivilegesAvailable(true);
        EXPECT_EQ(disk.FileSystem(), fsUnknown);
    }
}

TEST(VolumeAccess, GarbageBootSectorsGiveDefinedOutcomes) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("delvora-boot-" + std::to_string(getpid()) + ".img"))
                           .string();
    // Replaces the whole image with the given sector and 63 zero sectors, 32 KiB in all. The drive
    // is mounted once, before the file is first written, so each new disk object must read the
    // current content.
    auto write = [&](const std::array<uint8_t, 512>& sector) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(sector.data()), 512);
        std::vector<char> rest(512 * 63, 0);
        f.write(rest.data(), std::streamsize(rest.size()));
    };
    TestDrive drive(u'g', path);

    std::array<uint8_t, 512> sector{};
    write(sector);  // all zero: the NTFS test passes
    // The object is a temporary and is gone at the end of the statement, before the image is
    // rewritten.
    EXPECT_EQ(TDiskObject(u'g').FileSystem(), fsNtfs);

    // This one byte moves the sector from the NTFS result to the FAT calculation. The exception
    // leaves the constructor, so a caller gets no object at all.
    sector[16] = 2;  // a FAT sector with zero bytes per sector: division by zero
    write(sector);
    EXPECT_THROW(TDiskObject(u'g'), vcl::EDivByZero);

    {
        // Three bytes cannot fill a sector; this must end as an unknown file system and not as an
        // exception.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);  // shorter than a sector
        f.write("abc", 3);
    }
    EXPECT_EQ(TDiskObject(u'g').FileSystem(), fsUnknown);
    std::filesystem::remove(path);
}
