// Boot sectors whose layout cannot describe their volume: no reserved sector, no table or
// too many, a table too small for the clusters, a sector size that moves the tables away from
// where they lie. Each must end the scan with the error that the drive cannot be read, never
// with an empty tree that looks like a drive with nothing deleted; fsck.fat refuses each too.
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "native/FatImages.h"
#include "support/Fixtures.h"

using namespace delvora;
using namespace fattest;

namespace {

// fsck.fat's verdict on an image, checked without changing it: true when it finds it sound.
bool FsckAccepts(const TempImage& img) {
    const std::string cmd = "fsck.fat -n " + Quote(img.Path()) + " </dev/null >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// A little-endian value written into the boot sector (table < 0) or at an offset of a table copy.
struct Patch {
    int table;
    uint32_t offset, size, value;
};

void Apply(const TempImage& img, const Patch& p) {
    const Geometry g = ReadGeometry(img);
    const uint64_t base = p.table < 0 ? 0 : g.fatOffset(uint32_t(p.table));
    img.WriteLe(base + p.offset, p.value, int(p.size));
}

}  // namespace

TEST(FatGeometry, LayoutsThatCannotDescribeTheVolumeAreRefused) {
    PlatformScope platform(1252, 0);
    const struct {
        const char* image;
        TFileSystem kind;
        const char* what;
        std::vector<Patch> patches;
    } cases[] = {
        {"fat12.img", fsFat12, "no table", {{-1, 16, 1, 0}}},
        {"fat16.img", fsFat16, "no table", {{-1, 16, 1, 0}}},
        {"fat12.img", fsFat12, "255 tables", {{-1, 16, 1, 255}}},
        {"fat16.img", fsFat16, "255 tables", {{-1, 16, 1, 255}}},
        {"fat16.img", fsFat16, "3 tables", {{-1, 16, 1, 3}}},
        {"fat12.img", fsFat12, "one-sector table", {{-1, 22, 2, 1}}},
        {"fat16.img", fsFat16, "one-sector table", {{-1, 22, 2, 1}}},  // 8,182 clusters
        {"fat32.img", fsFat32, "no table sectors", {{-1, 36, 4, 0}}},
        {"fat32.img", fsFat32, "one-sector table", {{-1, 36, 4, 1}}},
        {"fat12.img", fsFat12, "no reserved sector", {{-1, 14, 2, 0}}},
        {"fat16.img", fsFat16, "no reserved sector", {{-1, 14, 2, 0}}},
        {"fat32.img", fsFat32, "no reserved sector", {{-1, 14, 2, 0}}},
        {"fat12.img", fsFat12, "1024-byte sectors", {{-1, 11, 2, 1024}}},
        {"fat16.img", fsFat16, "1024-byte sectors", {{-1, 11, 2, 1024}}},
        {"fat16-4k.img", fsFat16, "512-byte sectors", {{-1, 11, 2, 512}}},
        {"fat16.img", fsFat16, "no FAT ID in either table", {{0, 0, 2, 0}, {1, 0, 2, 0}}},
        {"fat32.img", fsFat32, "no FAT ID in either table", {{0, 0, 4, 0x0FFFFF00}, {1, 0, 4, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image << ": " << c.what);
        const std::string path = testsupport::FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        TempImage img = TempImage::CopyOf(path);
        ASSERT_TRUE(FsckAccepts(img));
        for (const Patch& p : c.patches) Apply(img, p);

        EXPECT_FALSE(FsckAccepts(img));
        Scan scan(img.Path(), c.kind);
        EXPECT_FALSE(scan->Init());
        EXPECT_THROW(scan->ScanForFiles(), EVolumeUnreadable);
        EXPECT_EQ(scan->Root(), nullptr);
        // No cluster is in range, so nothing built on this geometry reads the volume.
        EXPECT_EQ(scan->ClustersCount(), 0u);
    }
}

// What fsck.fat reads as sound is read: one table, and a FAT ID damaged in the first table
// only (the second still has it).
TEST(FatGeometry, SoundLayoutsAreRead) {
    PlatformScope platform(1252, 0);
    {
        TempImage one = TempImage::Make(16, 16384, "-f 1");
        one.Mkdir("D");
        one.Put("D/GONE.TXT", "gone");
        one.Del("D/GONE.TXT");
        ASSERT_TRUE(FsckAccepts(one));
        Scan scan(one.Path(), fsFat16);
        scan->ScanForFiles();
        EXPECT_EQ(Paths(scan->Root()), (std::set<std::string>{"D", "D/\xC3\xA5ONE.TXT"}));
    }
    const struct {
        const char* image;
        TFileSystem kind;
        Patch patch;
    } cases[] = {
        {"fat12.img", fsFat12, {0, 0, 2, 0}},
        {"fat16.img", fsFat16, {0, 0, 2, 0}},
        {"fat32.img", fsFat32, {0, 0, 4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string path = testsupport::FixturePath(c.image);
        std::set<std::string> want;
        {
            Scan scan(path, c.kind);
            scan->ScanForFiles();
            want = Paths(scan->Root());
        }
        ASSERT_FALSE(want.empty());
        TempImage img = TempImage::CopyOf(path);
        Apply(img, c.patch);
        Scan scan(img.Path(), c.kind);
        scan->ScanForFiles();
        EXPECT_EQ(Paths(scan->Root()), want);
    }
}

// The checks refuse no layout that mkfs.fat makes and fsck.fat reads as sound: each table
// width with one or two tables, sectors of 512 to 4,096 bytes, clusters of one sector to the
// largest, near the edges of each width's cluster counts.
TEST(FatGeometry, WhatMkfsMakesIsRead) {
    PlatformScope platform(1252, 0);
    const struct {
        int bits, kib;
        const char* args;
    } cases[] = {
        {12, 360, "-s 1"},           {12, 8192, "-S 4096 -s 1"},   {12, 32000, "-s 16 -f 1"},
        {12, 4096, "-S 2048 -s 1"},  {16, 4096, "-s 1"},           {16, 131072, "-s 4 -S 1024"},
        {16, 16384, "-S 4096 -s 1"}, {16, 2000000, "-s 64 -f 1"},  {32, 66000, "-s 1"},
        {32, 300000, "-S 4096 -s 1"}, {32, 4200000, "-s 64 -f 1"}, {32, 2100000, "-S 2048 -s 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "FAT" << c.bits << " " << c.kib << " KiB " << c.args);
        TempImage img = TempImage::Make(c.bits, c.kib, c.args);
        img.Mkdir("D");
        img.Put("D/GONE.TXT", "gone");
        img.Del("D/GONE.TXT");
        ASSERT_TRUE(FsckAccepts(img));
        Scan scan(img.Path(), c.bits == 32 ? fsFat32 : c.bits == 16 ? fsFat16 : fsFat12);
        EXPECT_NO_THROW(scan->ScanForFiles());
        EXPECT_EQ(Paths(scan->Root()), (std::set<std::string>{"D", "D/\xC3\xA5ONE.TXT"}));
    }
}
