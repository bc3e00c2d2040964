// FAT volumes crafted to make the walk and the chains cost more than their data: folders
// whose entries all point at the same clusters, and a boot sector that claims far more
// sectors than the volume holds. Each must end with what the volume really holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RecoveryStream.h"
#include "native/FatImages.h"

using namespace delvora;
using namespace fattest;

namespace {

// One 32-byte short entry (name11: the 11 name bytes as stored).
std::vector<uint8_t> DirEntry(const std::string& name11, uint8_t attr, uint32_t first,
                              uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    std::copy(name11.begin(), name11.end(), e.begin());
    e[11] = attr;
    e[20] = uint8_t(first >> 16);
    e[21] = uint8_t(first >> 24);
    e[26] = uint8_t(first);
    e[27] = uint8_t(first >> 8);
    for (int i = 0; i < 4; ++i) e[28 + size_t(i)] = uint8_t(size >> (8 * i));
    return e;
}

std::string Numbered(const char* prefix, int n, const char* ext) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%s%05d%s", prefix, n, ext);
    return buf;
}

size_t CountFiles(PFileInfo root) {
    size_t files = 0;
    for (const Found& f : Tree(root)) files += !f.item->IsDir;
    return files;
}

}  // namespace

// A chain of directory clusters in which every cluster holds 15 deleted-folder entries that
// all point at the next cluster, and one deleted file. Each cluster is read once: one file per
// cluster, and the walk ends (entering every entry would take 15 to the power of the depth).
TEST(FatSharedClusters, EachFolderClusterIsReadOncePerScan) {
    const struct {
        int bits, kib;
        const char* mkfs;
    } cases[] = {{16, 4096, "-s 1"}, {32, 40000, "-s 1"}};
    constexpr int kClusters = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        TempImage img = TempImage::Make(c.bits, c.kib, c.mkfs);
        const Geometry g = ReadGeometry(img);
        const uint32_t first = 1000;  // the crafted folder clusters: first .. first + 299
        // A live folder in the root leads into the chain.
        const uint64_t rootAt = c.bits == 32 ? g.clusterOffset(g.rootClus) : g.rootOffset();
        img.Write(rootAt, DirEntry("TOP        ", 0x10, first, 0));
        SetFatEntry(img, g, c.bits, first, c.bits == 32 ? 0x0FFFFFFF : 0xFFFF);
        for (int i = 0; i < kClusters; ++i) {
            std::vector<uint8_t> cluster;
            const uint32_t next = first + uint32_t(i) + 1;
            for (int k = 0; k < 15; ++k) {
                auto e = DirEntry(Numbered("\xE5" "D", k, "    "), 0x10,
                                  i + 1 < kClusters ? next : first, 0);
                cluster.insert(cluster.end(), e.begin(), e.end());
            }
            auto file = DirEntry(Numbered("\xE5" "F", i, " TXT"), 0x20, 5000 + uint32_t(i), 100);
            cluster.insert(cluster.end(), file.begin(), file.end());
            img.Write(g.clusterOffset(first + uint32_t(i)), cluster);
        }
        Scan scan(img.Path(), c.bits == 32 ? fsFat32 : fsFat16);
        scan->ScanForFiles();
        ASSERT_NE(scan->Root(), nullptr);
        EXPECT_EQ(scan->ItemCount(), kClusters);
        EXPECT_EQ(CountFiles(scan->Root()), size_t(kClusters));
        // A second scan reads the same clusters again, once each.
        scan->ScanForFiles();
        EXPECT_EQ(scan->ItemCount(), kClusters);
    }
}

// A 41 KiB volume whose boot sector claims 0xFFFFFFFF sectors, with deleted files of
// 0xFFFFFFFF bytes: the counts follow the sectors that can be read, every chain stays inside
// them, and a restored file's chain is released with its stream.
TEST(FatVolumeSize, CountsAndChainsFollowTheReadableVolume) {
    TempImage img = TempImage::Make(12, 41, "-r 16 -f 1");
    Geometry g = ReadGeometry(img);
    g.totSec = uint32_t(std::filesystem::file_size(img.Path()) / 512);  // what can be read
    const uint32_t realSectors = g.totSec;
    const uint32_t realClusters = g.clusterCount();
    img.WriteLe(19, 0, 2);
    img.WriteLe(32, 0xFFFFFFFF, 4);
    for (int i = 0; i < 8; ++i)
        img.Write(g.rootOffset() + 32 * uint64_t(i),
                  DirEntry(Numbered("\xE5" "B", i, " BIN"), 0x20, 2 + uint32_t(i), 0xFFFFFFFF));

    {
        // The drive's kind follows the clusters it really holds.
        testsupport::TestDrive drive(u'y', img.Path());
        TDiskObject disk(u'y');
        EXPECT_EQ(disk.FileSystem(), fsFat12);
    }
    Scan scan(img.Path(), fsFat12);
    scan->ScanForFiles();
    EXPECT_EQ(scan->TotalSectors(), realSectors);
    EXPECT_EQ(scan->ClustersCount(), realClusters);
    ASSERT_NE(scan->Root(), nullptr);
    std::vector<PFileInfo> files;
    for (const Found& f : Tree(scan->Root()))
        if (!f.item->IsDir) files.push_back(f.item);
    ASSERT_EQ(files.size(), 8u);
    for (PFileInfo item : files) {
        auto* entry = static_cast<TFatEntryInfo*>(item->FSData);
        EXPECT_TRUE(scan->GetFileClusChain(entry, uint32_t(item->Size)));  // cut at the end
        EXPECT_EQ(entry->ClusChain.size(), realClusters + 2 - entry->FirstCluster);
        entry->ClusChain.clear();
    }

    // The stream builds the chain on its own scanner and releases it when it is freed.
    {
        TRecoveryFatStream stream(&scan.Disk(), files[0]);
        auto* entry = static_cast<TFatEntryInfo*>(files[0]->FSData);
        EXPECT_EQ(entry->ClusChain.size(), realClusters);
        EXPECT_EQ(stream.DataEnd(), int64_t(realClusters) * g.clusterSize());
        std::vector<uint8_t> buffer(65536);
        int64_t total = 0;
        while (int32_t n = stream.Read(buffer.data(), int32_t(buffer.size()))) total += n;
        EXPECT_EQ(total, int64_t(realClusters) * g.clusterSize());
    }
    auto* entry = static_cast<TFatEntryInfo*>(files[0]->FSData);
    EXPECT_TRUE(entry->ClusChain.empty());
    EXPECT_EQ(entry->ClusChain.capacity(), 0u);
}

// A live file's chain through the table is never longer than its size needs, whatever the
// table says.
TEST(FatVolumeSize, LiveChainIsBoundedByTheFileSize) {
    TempImage img = TempImage::Make(16, 4096, "-s 1");
    Geometry g = ReadGeometry(img);
    for (uint32_t n = 100; n < 200; ++n) SetFatEntry(img, g, 16, n, n + 1);
    Scan scan(img.Path(), fsFat16);
    TFatEntryInfo live;
    live.FirstCluster = 100;
    EXPECT_FALSE(scan->GetFileClusChain(&live, 3 * 512 + 1));
    EXPECT_EQ(live.ClusChain.size(), 4u);
}

// The volume's real end is not taken from a bad range inside it: a volume that claims more
// sectors than it holds, with unreadable sectors where the search for its end looks first,
// keeps every cluster it holds.
TEST(FatVolumeSize, BadSectorsInsideTheVolumeAreNotItsEnd) {
    testsupport::StandInScope faults;
    TempImage img = TempImage::Make(16, 4096, "-s 1");
    Geometry g = ReadGeometry(img);
    const uint32_t realSectors = uint32_t(std::filesystem::file_size(img.Path()) / 512);
    const uint32_t claimed = realSectors + 1000;
    img.WriteLe(19, 0, 2);
    img.WriteLe(32, claimed, 4);
    const int64_t firstProbe = int64_t(claimed - 1) / 2;
    plat::posix::AddBadRange(u'x', (firstProbe - 32) * 512, 64 * 512);
    Scan scan(img.Path(), fsFat16);
    EXPECT_EQ(scan->TotalSectors(), realSectors);
    g.totSec = realSectors;
    EXPECT_EQ(scan->ClustersCount(), g.clusterCount());
}
