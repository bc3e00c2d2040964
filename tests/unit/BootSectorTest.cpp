// File-system detection from the boot sector alone.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "engine/DiskScaner.h"

using namespace delvora;

namespace {

struct Geometry {
    uint16_t bytsPerSec = 512;
    uint8_t secPerClus = 1;
    uint16_t resSecCnt = 1;
    uint8_t numFATs = 2;
    uint16_t rootEntCnt = 512;
    uint16_t totSec16 = 0;
    uint32_t totSec32 = 0;
    uint16_t fatSz16 = 0;
    uint32_t fatSz32 = 0;
};

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::array<uint8_t, 512> Sector(const Geometry& g) {
    std::array<uint8_t, 512> s{};
    Put16(&s[11], g.bytsPerSec);
    s[13] = g.secPerClus;
    Put16(&s[14], g.resSecCnt);
    s[16] = g.numFATs;
    Put16(&s[17], g.rootEntCnt);
    Put16(&s[19], g.totSec16);
    Put16(&s[22], g.fatSz16);
    Put32(&s[32], g.totSec32);
    Put32(&s[36], g.fatSz32);
    return s;
}

// A geometry with exactly `clusters` data clusters: 1 reserved, 2 FATs of 64 sectors,
// a 512-entry root (32 sectors), 1 sector per cluster.
Geometry WithClusters(uint32_t clusters) {
    Geometry g;
    g.fatSz16 = 64;
    g.totSec32 = 1 + 2 * 64 + 32 + clusters;
    return g;
}

}  // namespace

TEST(BootSector, ClusterCountLimits) {
    const struct {
        uint32_t clusters;
        TFileSystem kind;
    } cases[] = {
        {1, fsFat12},      {4084, fsFat12},   {4085, fsFat16},
        {65524, fsFat16},  {65525, fsFat32},  {4000000, fsFat32},
    };
    for (const auto& c : cases) {
        auto s = Sector(WithClusters(c.clusters));
        EXPECT_EQ(ClassifyBootSector(s.data()), c.kind) << c.clusters << " clusters";
    }
}

TEST(BootSector, SixteenBitFieldsWinOverThirtyTwoBitOnes) {
    // TotSec16 non-zero: TotSec32 is ignored.
    Geometry g = WithClusters(4084);
    g.totSec16 = uint16_t(g.totSec32);
    g.totSec32 = 0xFFFFFFF0u;
    auto s = Sector(g);
    EXPECT_EQ(ClassifyBootSector(s.data()), fsFat12);

    // FATSz16 zero: the 32-bit FAT size at offset 36 counts (FAT32 layout, no root entries).
    Geometry f;
    f.rootEntCnt = 0;
    f.resSecCnt = 32;
    f.fatSz32 = 1000;
    f.totSec32 = 32 + 2 * 1000 + 65525;
    auto s32 = Sector(f);
    EXPECT_EQ(ClassifyBootSector(s32.data()), fsFat32);
    f.totSec32 = 32 + 2 * 1000 + 65524;  // one cluster fewer
    s32 = Sector(f);
    EXPECT_EQ(ClassifyBootSector(s32.data()), fsFat16);
}

TEST(BootSector, NtfsTestLooksAtFourFieldsOnly) {
    std::array<uint8_t, 512> zero{};
    EXPECT_EQ(ClassifyBootSector(zero.data()), fsNtfs);

    // An exFAT boot sector has zeros at 16..18 and 22..23 as well.
    std::array<uint8_t, 512> exfat{};
    std::memcpy(&exfat[3], "EXFAT   ", 8);
    exfat[11] = 0xAA;  // not looked at
    exfat[510] = 0x55;
    exfat[511] = 0xAA;
    EXPECT_EQ(ClassifyBootSector(exfat.data()), fsNtfs);

    // Any of the four fields set makes it a FAT sector.
    for (int offset : {16, 17, 18, 22, 23}) {
        auto s = Sector(WithClusters(5000));
        s[16] = s[17] = s[18] = s[22] = s[23] = 0;
        s[size_t(offset)] = 1;
        EXPECT_NE(ClassifyBootSector(s.data()), fsNtfs) << "offset " << offset;
    }
}

TEST(BootSector, TotalBelowOverheadWrapsToFat32) {
    Geometry g = WithClusters(0);
    g.totSec32 = 10;  // far below the FAT overhead
    auto s = Sector(g);
    EXPECT_EQ(ClassifyBootSector(s.data()), fsFat32);
}

TEST(BootSector, ZeroDivisorRaisesInsteadOfCrashing) {
    Geometry noBytes = WithClusters(5000);
    noBytes.bytsPerSec = 0;
    Geometry noClusters = WithClusters(5000);
    noClusters.secPerClus = 0;
    for (const Geometry& g : {noBytes, noClusters}) {
        auto s = Sector(g);
        EXPECT_THROW(ClassifyBootSector(s.data()), vcl::EDivByZero);
    }
}

// Windows writes clusters above 64 KiB as an exponent: 0xF4 to 0xFF mean 2^(256 - byte)
// sectors; every other byte counts as it stands.
TEST(BootSector, SectorsPerClusterExponent) {
    const struct {
        uint8_t byte;
        uint32_t sectors;
    } cases[] = {{0, 0}, {1, 1}, {8, 8}, {128, 128}, {0xF3, 0xF3},
                 {0xF4, 4096}, {0xF8, 256}, {0xFF, 2}};
    for (const auto& c : cases) EXPECT_EQ(SectorsPerClusterOf(c.byte), c.sectors) << int(c.byte);
}
