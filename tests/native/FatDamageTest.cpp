// The FAT scanner on small images made for one case each, and on byte patches of them:
// table decoding, chain ends and loops, cluster ranges, damaged boot sectors, folders that
// point at themselves, long names across clusters, the exact root area, grades.
#include <algorithm>
#include <set>

#include "native/FatImages.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace fattest;

namespace {

// A 32-byte short entry.
std::vector<uint8_t> ShortEntry(const std::string& name11, uint8_t attr, uint32_t cluster,
                                uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11.data(), 11);
    e[11] = attr;
    e[20] = uint8_t(cluster >> 16);
    e[21] = uint8_t(cluster >> 24);
    e[26] = uint8_t(cluster);
    e[27] = uint8_t(cluster >> 8);
    for (int i = 0; i < 4; ++i) e[size_t(28 + i)] = uint8_t(size >> (8 * i));
    e[16] = 0x21;  // 1980-01-01
    e[24] = 0x21;
    return e;
}

std::string Blob(size_t n, char c = 'x') { return std::string(n, c); }

}  // namespace

// FAT12: 1.5 bytes per entry; odd entries take the high 12 bits of their word, and the
// entry of cluster 341 starts at the last byte of the first table sector.
TEST(FatTable, Fat12EntriesOddEvenAndAcrossTheSectorBoundary) {
    TempImage img = TempImage::Make(12, 1440, "-s 1");
    img.Put("BIG.BIN", Blob(400 * 512));  // clusters 2 to 401
    Geometry g = ReadGeometry(img);
    Scan scan(img.Path(), fsFat12);
    ASSERT_EQ(scan->ClusterSize(), 512u);
    for (uint32_t n = 2; n < 401; ++n) ASSERT_EQ(scan->GetNextCluster(n), n + 1) << n;
    EXPECT_EQ(scan->GetNextCluster(401), 0xFFFu);
    EXPECT_EQ(scan->GetNextCluster(402), 0u);

    scan->GetFatEntry(341);
    EXPECT_EQ(scan->FatSector(), g.resSecCnt);
    EXPECT_EQ(scan->EntryOffset(), 511u);

    // Values that differ in both bytes of the crossing word.
    SetFatEntry(img, g, 12, 341, 0xABC);
    SetFatEntry(img, g, 12, 340, 0x123);
    SetFatEntry(img, g, 12, 342, 0xDEF);
    img.Write(g.fatOffset() + 3, {0x03, 0x40, 0x00});  // clusters 2 and 3
    scan->Clear();
    EXPECT_EQ(scan->PrevFatSec(), 0u);
    const struct {
        uint32_t cluster, value;
    } table[] = {{2, 0x003}, {3, 0x004}, {340, 0x123}, {341, 0xABC}, {342, 0xDEF}, {343, 344}};
    for (const auto& t : table) EXPECT_EQ(scan->GetNextCluster(t.cluster), t.value) << t.cluster;
    // After Clear the cached sector is read from the volume again.
    EXPECT_EQ(scan->GetNextCluster(3), 0x004u);
    img.Write(g.fatOffset() + 3, {0x05, 0x60, 0x00});
    EXPECT_EQ(scan->GetNextCluster(2), 0x003u);  // still cached
    scan->Clear();
    EXPECT_EQ(scan->GetNextCluster(2), 0x005u);
    EXPECT_EQ(scan->GetNextCluster(3), 0x006u);
}

// A chain ends at the end-of-chain value, at a bad cluster, at the reserved value, at a free
// cluster and at a number outside the volume.
TEST(FatTable, ChainEndsByTableValue) {
    struct Case {
        int bits;
        uint32_t end;
    };
    const Case cases[] = {
        {12, 0xFFF},      {12, 0xFF7},      {12, 0xFF8},      {12, 0},          {12, 0xFF9},
        {16, 0xFFFF},     {16, 0xFFF7},     {16, 0xFFF8},     {16, 0},          {16, 0xFFFA},
        {32, 0x0FFFFFFF}, {32, 0x1FFFFFFF}, {32, 0x0FFFFFF7}, {32, 0x0FFFFFF8}, {32, 0x0FFFFF00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << std::hex << c.end);
        TempImage img = TempImage::Make(c.bits, c.bits == 32 ? 40000 : 16384,
                                        c.bits == 32 ? "-s 1" : "");
        Geometry g = ReadGeometry(img);
        uint32_t first = c.bits == 32 ? 10 : 2;
        SetFatEntry(img, g, c.bits, first, first + 1);
        SetFatEntry(img, g, c.bits, first + 1, first + 2);
        SetFatEntry(img, g, c.bits, first + 2, c.end);
        Scan scan(img.Path(), c.bits == 12 ? fsFat12 : c.bits == 16 ? fsFat16 : fsFat32);
        TFatEntryInfo live;
        live.FirstCluster = first;
        // A size of ten clusters: the table's value, not the size, ends the chain.
        scan->GetFileClusChain(&live, 10 * scan->ClusterSize());
        EXPECT_EQ(live.ClusChain.size(), 3u);
        EXPECT_EQ(scan->Status(), FAT_STATUS_OK);
        if (c.bits == 32 && c.end == 0x1FFFFFFF) {
            EXPECT_EQ(scan->GetNextCluster(first + 2), 0x0FFFFFFFu);
        }
    }
}

TEST(FatTable, Fat32ReadsTheActiveTable) {
    TempImage img = TempImage::Make(32, 40000, "-s 1");
    img.Put("DATA.BIN", Blob(4 * 512));
    img.Del("DATA.BIN");
    Geometry g = ReadGeometry(img);
    ASSERT_EQ(g.numFats, 2u);
    // The second table alone shows the file's clusters in use again.
    uint64_t entry = FindShortEntry(img, g.clusterOffset(g.rootClus), 512, "\xE5" "ATA    BIN");
    ASSERT_NE(entry, 0u);
    uint32_t first = EntryCluster(img, entry);
    for (uint32_t i = 0; i < 4; ++i) SetFatEntry(img, g, 32, first + i, 0x0FFFFFFF, 1);

    const struct {
        uint16_t extFlags;
        uint8_t activeFat;
        int grade;
    } cases[] = {{0x0000, 0, 0}, {0x0001, 0, 0}, {0x0081, 1, 3}, {0x0080, 0, 0}, {0x008F, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extFlags);
        img.WriteLe(40, c.extFlags, 2);
        Scan scan(img.Path(), fsFat32);
        EXPECT_EQ(scan->ActiveFat(), c.activeFat);
        scan->GetFatEntry(first);
        EXPECT_EQ(scan->FatSector(), g.resSecCnt + c.activeFat * g.fatSz + first * 4 / 512);
        scan->ScanForFiles();
        auto tree = Tree(scan->Root());
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree[0].item->Condition, c.grade);
    }
}

// Valid data clusters are 2 to count + 1.
TEST(FatTable, ClusterRangeLimits) {
    TempImage img = TempImage::Make(16, 16384);
    Scan scan(img.Path(), fsFat16);
    uint32_t count = scan->ClustersCount();
    ASSERT_GT(count, 4000u);
    const struct {
        uint32_t cluster;
        bool inRange;
    } range[] = {{0, false}, {1, false}, {2, true}, {count, true}, {count + 1, true},
                 {count + 2, false}, {0xFFFFFFFFu, false}};
    for (const auto& r : range) EXPECT_EQ(scan->IsClusterInRange(r.cluster), r.inRange) << r.cluster;

    // An entry may name the last cluster, not one past it.
    EXPECT_TRUE(scan->IsValidDirEntry(*reinterpret_cast<const TFAT_DirEntry*>(
        ShortEntry("\xE5" "AST    TXT", 0x20, count + 1, 10).data())));
    EXPECT_FALSE(scan->IsValidDirEntry(*reinterpret_cast<const TFAT_DirEntry*>(
        ShortEntry("\xE5" "AST    TXT", 0x20, count + 2, 10).data())));
    EXPECT_EQ(scan->Status(), FAT_STATUS_NO_ENTRY);

    // A deleted file's chain and grade stop at the volume's last cluster.
    const uint32_t cs = scan->ClusterSize();
    const struct {
        uint32_t first;
        uint32_t size;
        size_t windows;
        int grade;
    } files[] = {
        {count - 1, 3 * cs, 3, 0}, {count, 3 * cs, 2, 2},  {count + 1, 3 * cs, 1, 2},
        {count + 2, 3 * cs, 0, 0}, {1, cs, 0, 0},          {0, cs, 0, 0},
        {2, 0, 0, 3},              {2, cs + 1, 2, 0},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(testing::Message() << f.first << " " << f.size);
        TFatEntryInfo e;
        e.IsDeleted = true;
        e.FirstCluster = f.first;
        e.ClusChain = {123};
        scan->SetStatus(FAT_STATUS_NO_ENTRY);
        scan->GetFileClusChain(&e, f.size);
        EXPECT_EQ(e.ClusChain.size(), f.windows);
        // Out of range: the chain is empty and the status is left as it was.
        EXPECT_EQ(scan->Status(), scan->IsClusterInRange(f.first) ? FAT_STATUS_OK : FAT_STATUS_NO_ENTRY);
        EXPECT_EQ(scan->CalcFileCondition(&e, f.size), f.grade);
    }
}

// A chain patched into a loop ends: live folders at the first step that does not go up,
// the FAT32 root and live files at the first cluster met twice.
TEST(FatTable, ChainsPatchedIntoLoopsEnd) {
    TempImage img = TempImage::Make(32, 40000, "-s 1");
    img.Mkdir("DIR");
    for (int i = 0; i < 40; ++i) img.Put("DIR/F" + std::to_string(i) + ".TXT", "x");  // 3 clusters of entries
    for (int i = 0; i < 20; ++i) img.Put("R" + std::to_string(i) + ".TXT", "y");       // 2 root clusters
    img.Put("DIR/GONE.TXT", "z");
    img.Del("DIR/GONE.TXT");
    Geometry g = ReadGeometry(img);
    uint64_t dirEntry = FindShortEntry(img, g.clusterOffset(g.rootClus), 512, "DIR        ");
    ASSERT_NE(dirEntry, 0u);
    uint32_t d1 = EntryCluster(img, dirEntry);

    // The folder's chain as built, then with its last cluster pointing back to its first.
    Scan scan(img.Path(), fsFat32);
    std::vector<uint32_t> dirClusters{d1};
    while (dirClusters.size() < 10) {
        uint32_t next = scan->GetNextCluster(dirClusters.back());
        if (next >= 0x0FFFFFF8) break;
        dirClusters.push_back(next);
    }
    ASSERT_GE(dirClusters.size(), 3u);
    std::vector<uint32_t> rootClusters{g.rootClus};
    while (true) {
        uint32_t next = scan->GetNextCluster(rootClusters.back());
        if (next >= 0x0FFFFFF8) break;
        rootClusters.push_back(next);
    }
    ASSERT_GE(rootClusters.size(), 2u);
    scan->ScanForFiles();
    size_t itemsBefore = Tree(scan->Root()).size();
    ASSERT_EQ(itemsBefore, 2u);

    SetFatEntry(img, g, 32, dirClusters.back(), dirClusters.front());
    SetFatEntry(img, g, 32, rootClusters.back(), rootClusters.front());
    scan->ScanForFiles();
    auto tree = Tree(scan->Root());
    EXPECT_EQ(tree.size(), itemsBefore);
    auto* root = static_cast<TFatDirInfo*>(scan->Root()->FSData);
    EXPECT_EQ(root->EntryInfo.ClusChain.size(), rootClusters.size());
    const Found* dir = FindPath(tree, "DIR");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(static_cast<TFatDirInfo*>(dir->item->FSData)->EntryInfo.ClusChain.size(),
              dirClusters.size());

    // A folder whose first cluster points to itself has one window.
    SetFatEntry(img, g, 32, dirClusters.front(), dirClusters.front());
    scan->Clear();
    scan->GetDirClusChain(dir->item);
    EXPECT_EQ(static_cast<TFatDirInfo*>(dir->item->FSData)->EntryInfo.ClusChain.size(), 1u);

    // A live file's chain that steps back to an earlier cluster of its own.
    SetFatEntry(img, g, 32, 3000, 3001);
    SetFatEntry(img, g, 32, 3001, 2999);
    SetFatEntry(img, g, 32, 2999, 3000);
    scan->Clear();
    TFatEntryInfo live;
    live.FirstCluster = 3000;
    scan->GetFileClusChain(&live, 100 * scan->ClusterSize());
    EXPECT_EQ(live.ClusChain.size(), 3u);
}

// A boot sector with a zeroed field ends in a defined way, no scan or no tree, and never a
// crash or a hang.
TEST(FatBootSector, ZeroedFields) {
    TempImage base = TempImage::Make(16, 16384);
    base.Mkdir("DOCS");
    base.Put("DOCS/LOST.TXT", "lost");
    base.Del("DOCS/LOST.TXT");
    base.Put("ROOT.TXT", "root");
    base.Del("ROOT.TXT");
    // kNoScan: no usable geometry; kNoRoot: no root folder to read. Both end the scan with
    // the error that the drive cannot be read; the tree of the earlier scan stays readable.
    enum Outcome { kNoScan, kNoRoot };
    const struct {
        const char* field;
        int offset, size;
        bool init;
        Outcome outcome;
    } cases[] = {
        {"BytsPerSec", 11, 2, false, kNoScan}, {"SecPerClus", 13, 1, true, kNoScan},
        {"ResSecCnt", 14, 2, false, kNoScan},  {"NumFATs", 16, 1, false, kNoScan},
        {"RootEntCnt", 17, 2, true, kNoRoot},  {"TotSec16", 19, 2, false, kNoScan},
        {"FATSz16", 22, 2, false, kNoScan},    {"whole sector", 0, 512, false, kNoScan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        TempImage img = TempImage::CopyOf(base.Path());
        Scan scan(img.Path(), fsFat16);
        scan->ScanForFiles();
        PFileInfo before = scan->Root();
        ASSERT_NE(before, nullptr);
        ASSERT_EQ(Tree(before).size(), 3u);

        img.Write(uint64_t(c.offset), std::vector<uint8_t>(size_t(c.size), 0));
        EXPECT_EQ(scan->Init(), c.init);
        switch (c.outcome) {
            case kNoScan:
                // The scan ends at once: the earlier tree stays, and stays readable.
                EXPECT_THROW(scan->ScanForFiles(), EVolumeUnreadable);
                EXPECT_EQ(scan->Root(), before);
                EXPECT_EQ(Tree(before).size(), 3u);
                break;
            case kNoRoot:
                EXPECT_THROW(scan->ScanForFiles(), EVolumeUnreadable);
                EXPECT_EQ(scan->Root(), nullptr);
                break;
        }
        EXPECT_EQ(scan->TmpDirs()->Count(), 0);
    }
}

// A deleted folder whose entry points at its own cluster, or at a folder above it, is not
// entered again; so is a live folder entry that points at its parent.
TEST(FatWalk, FoldersThatPointAtThemselvesOrAnAncestorEnd) {
    TempImage img = TempImage::Make(16, 16384);
    img.Mkdir("DOCS");
    img.Mkdir("DOCS/SUB");
    img.Put("DOCS/SUB/F.TXT", "data");
    img.DelTree("DOCS/SUB");
    Geometry g = ReadGeometry(img);
    uint64_t docsEntry = FindShortEntry(img, g.rootOffset(), g.rootEntCnt * 32, "DOCS       ");
    ASSERT_NE(docsEntry, 0u);
    uint32_t docs = EntryCluster(img, docsEntry);
    uint64_t subEntry = FindShortEntry(img, g.clusterOffset(docs), g.clusterSize(), "\xE5UB        ");
    ASSERT_NE(subEntry, 0u);
    uint32_t sub = EntryCluster(img, subEntry);

    std::set<std::string> expected;
    {
        Scan scan(img.Path(), fsFat16);
        scan->ScanForFiles();
        expected = Paths(scan->Root());
    }
    ASSERT_EQ(expected.size(), 3u);  // DOCS, DOCS/?UB, DOCS/?UB/?.TXT

    // Entries 3 to 5 of the deleted folder (after ".", ".." and the deleted file).
    uint64_t at = g.clusterOffset(sub) + 3 * 32;
    img.Write(at, ShortEntry("\xE5" "ELF       ", 0x10, sub, 0));
    img.Write(at + 32, ShortEntry("\xE5" "NCESTOR   ", 0x10, docs, 0));
    img.Write(at + 64, ShortEntry("\xE5" "ROOTDIR   ", 0x10, 0, 0));
    // A live folder entry in DOCS that points at DOCS.
    uint64_t freeSlot = g.clusterOffset(docs) + 4 * 32;
    ASSERT_EQ(img.ReadLe(freeSlot, 1), 0u);
    img.Write(freeSlot, ShortEntry("CYCLE      ", 0x10, docs, 0));

    Scan scan(img.Path(), fsFat16);
    scan->ScanForFiles();
    EXPECT_EQ(Paths(scan->Root()), expected);
}

// A long-name set that begins at the end of a folder's cluster goes on in the next cluster
// of the folder's chain, wherever that lies on the volume.
TEST(FatWalk, LongNameAcrossClustersOfAFragmentedFolder) {
    PlatformScope platform(1252, 0);
    TempImage img = TempImage::Make(16, 16384);  // 2048-byte clusters: 64 entries
    img.Mkdir("DIR");
    std::vector<std::string> names;
    // Each name takes three long-name entries and a short entry: with "." and "..", the 16th
    // set starts at entry 62 of the first cluster. Every file's data takes a cluster, so the
    // folder's second cluster is not next to its first.
    for (int i = 0; i < 20; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "a rather long file name %02d.txt", i);
        names.push_back(buf);
        img.Put(std::string("DIR/") + buf, "content");
    }
    for (const auto& n : names) img.Del("DIR/" + n);

    Scan scan(img.Path(), fsFat16);
    scan->ScanForFiles();
    auto tree = Tree(scan->Root());
    const Found* dir = FindPath(tree, "DIR");
    ASSERT_NE(dir, nullptr);
    const TClusChain& chain = static_cast<TFatDirInfo*>(dir->item->FSData)->EntryInfo.ClusChain;
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_NE(chain[1], chain[0] + int64_t(scan->ClusterSize()));
    std::vector<std::string> found;
    for (const auto& f : tree)
        if (!f.item->IsDir) found.push_back(f.path);
    std::vector<std::string> want;
    for (const auto& n : names) want.push_back("DIR/" + n);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, want);
}

// A folder cluster that cannot be read costs its own entries: the folder's next cluster is
// still read.
TEST(FatWalk, UnreadableFolderClusterCostsOnlyItsEntries) {
    PlatformScope platform(1252, 0);
    TempImage img = TempImage::Make(16, 16384);  // 2048-byte clusters: 64 entries
    img.Mkdir("DIR");
    for (int i = 0; i < 80; ++i) img.Put("DIR/F" + std::to_string(i) + ".TXT", "f");
    for (int i = 0; i < 80; ++i) img.Del("DIR/F" + std::to_string(i) + ".TXT");
    // "." and ".." and F0 to F61 fill the first cluster; F62 to F79 lie in the second.
    std::set<std::string> second;
    for (int i = 62; i < 80; ++i) second.insert("DIR/\xC3\xA5" + std::to_string(i) + ".TXT");
    auto files = [](const Scan& scan) {
        std::set<std::string> got;
        for (const auto& f : Tree(scan->Root()))
            if (!f.item->IsDir) got.insert(f.path);
        return got;
    };
    int64_t first = 0;
    {
        Scan scan(img.Path(), fsFat16);
        scan->ScanForFiles();
        auto tree = Tree(scan->Root());
        const Found* dir = FindPath(tree, "DIR");
        ASSERT_NE(dir, nullptr);
        const TClusChain& chain = static_cast<TFatDirInfo*>(dir->item->FSData)->EntryInfo.ClusChain;
        ASSERT_EQ(chain.size(), 2u);
        first = chain[0];
        ASSERT_EQ(files(scan).size(), 80u);
    }
    for (auto fault : {plat::posix::ReadFault::Fail, plat::posix::ReadFault::Short}) {
        testsupport::StandInScope faults;
        Scan scan(img.Path(), fsFat16);
        plat::posix::AddBadRange(u'x', first, 512, fault);
        scan->ScanForFiles();
        EXPECT_GT(plat::posix::FaultedReads(), 0u);
        std::set<std::string> got = files(scan);
        EXPECT_TRUE(std::includes(got.begin(), got.end(), second.begin(), second.end()));
        EXPECT_LT(got.size(), 80u);
    }
}

// FAT12/16: the fixed root area is read exactly, also when it is smaller than a cluster or
// a whole number of clusters; the cluster after it belongs to the first folder.
TEST(FatWalk, FixedRootAreaIsReadExactly) {
    const struct {
        int bits, kib;
        const char* args;
        size_t windows;
    } cases[] = {
        {12, 8192, "-s 64 -r 512", 1},  // 16 KiB root, 32 KiB clusters
        {16, 16384, "-s 8 -r 512", 4},   // 16 KiB root, 4 KiB clusters
        {12, 1440, "-s 1 -r 224", 14},   // floppy-like
    };
    PlatformScope platform(1252, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        TempImage img = TempImage::Make(c.bits, c.kib, c.args);
        img.Mkdir("D");
        img.Put("D/X.TXT", "x");
        img.Del("D/X.TXT");
        img.Put("R.TXT", "r");
        img.Del("R.TXT");
        Scan scan(img.Path(), c.bits == 12 ? fsFat12 : fsFat16);
        scan->ScanForFiles();
        ASSERT_NE(scan->Root(), nullptr);
        auto* root = static_cast<TFatDirInfo*>(scan->Root()->FSData);
        EXPECT_EQ(root->EntryInfo.ClusChain.size(), c.windows);
        std::set<std::string> paths = Paths(scan->Root());
        EXPECT_EQ(paths, (std::set<std::string>{"D", "D/\xC3\xA5.TXT", "\xC3\xA5.TXT"}));
        EXPECT_EQ(scan->Root()->FileItemList->Count(), 2);  // D and the root's file, once each
    }
}

// A root that holds deleted files and no folder still gives the drive's tree; an empty
// volume gives a root without children.
TEST(FatWalk, RootWithoutFolders) {
    TempImage img = TempImage::Make(12, 1440);
    img.Put("KEEP.TXT", "keep");
    img.Put("GONE.TXT", "gone");
    img.Put("EMPTY.TXT", "");
    img.Del("GONE.TXT");
    img.Del("EMPTY.TXT");
    Scan scan(img.Path(), fsFat12);
    scan->ScanForFiles();
    ASSERT_NE(scan->Root(), nullptr);
    auto tree = Tree(scan->Root());
    ASSERT_EQ(tree.size(), 2u);
    for (const auto& f : tree) {
        EXPECT_FALSE(f.item->IsDir);
        EXPECT_EQ(f.item->Parent, scan->Root());
        auto* e = static_cast<TFatEntryInfo*>(f.item->FSData);
        if (f.item->Size == 0) {
            // An empty file has no cluster: grade 0; the flat list leaves it out.
            EXPECT_EQ(e->FirstCluster, 0u);
            EXPECT_EQ(f.item->Condition, 0);
        }
    }
    EXPECT_EQ(scan->ItemCount(), 1);

    TempImage empty = TempImage::Make(12, 1440);
    Scan scan2(empty.Path(), fsFat12);
    scan2->ScanForFiles();
    ASSERT_NE(scan2->Root(), nullptr);
    EXPECT_EQ(scan2->Root()->FileItemList, nullptr);
}

// Grades from the share of a deleted file's clusters that the table shows free.
TEST(FatGrade, ShareOfFreeClusters) {
    TempImage img = TempImage::Make(16, 16384);
    Geometry g = ReadGeometry(img);
    img.Put("TWENTY.BIN", Blob(20 * g.clusterSize()));
    img.Del("TWENTY.BIN");
    Scan scan(img.Path(), fsFat16);
    scan->ScanForFiles();
    auto tree = Tree(scan->Root());
    ASSERT_EQ(tree.size(), 1u);
    auto* entry = static_cast<TFatEntryInfo*>(tree[0].item->FSData);
    EXPECT_EQ(tree[0].item->Condition, 0);
    const struct {
        uint32_t used;
        int grade;
    } cases[] = {{0, 0}, {1, 1}, {3, 1}, {4, 1}, {5, 2}, {16, 2}, {17, 3}, {20, 3}};
    for (const auto& c : cases) {
        for (uint32_t i = 0; i < 20; ++i)
            SetFatEntry(img, g, 16, entry->FirstCluster + i, i < c.used ? 0xFFFF : 0);
        scan->Clear();
        EXPECT_EQ(scan->CalcFileCondition(entry, uint32_t(tree[0].item->Size)), c.grade) << c.used;
    }
}

// A block of folder data that cannot be read ends that folder only; an end-of-directory
// entry ends its window only.
TEST(FatWalk, UnreadableBlockAndEndOfDirectory) {
    PlatformScope platform(1252, 0);
    TempImage img = TempImage::Make(12, 1440, "-s 1 -r 224");  // 512-byte root windows
    img.Mkdir("A");
    img.Mkdir("B");
    img.Put("A/LOST.TXT", "a");
    img.Put("B/LOST.TXT", "b");
    img.Del("A/LOST.TXT");
    img.Del("B/LOST.TXT");
    for (int i = 0; i < 20; ++i) img.Put("F" + std::to_string(i) + ".TXT", "f");
    for (int i = 0; i < 20; ++i) img.Del("F" + std::to_string(i) + ".TXT");
    Geometry g = ReadGeometry(img);
    uint64_t aEntry = FindShortEntry(img, g.rootOffset(), g.rootEntCnt * 32, "A          ");
    ASSERT_NE(aEntry, 0u);
    // Entries 0 and 1 are the folders, 2 to 21 the files: the first root window (16 entries)
    // ends early at an end-of-directory entry in place of F5; F14 to F19 lie in the second.
    uint64_t f5 = FindShortEntry(img, g.rootOffset(), 512, "\xE5" "5      TXT");
    ASSERT_NE(f5, 0u);
    img.Write(f5, {0x00});

    // Folder A's cluster lies past the end of the image.
    Scan probe(img.Path(), fsFat12);
    uint32_t last = probe->ClustersCount() + 1;
    img.WriteLe(aEntry + 26, last, 2);
    std::filesystem::resize_file(img.Path(), g.clusterOffset(last));

    Scan scan(img.Path(), fsFat12);
    scan->ScanForFiles();
    std::set<std::string> got;
    for (const auto& f : Tree(scan->Root()))
        if (!f.item->IsDir) got.insert(f.path);
    std::set<std::string> want{"B/\xC3\xA5OST.TXT"};
    for (int i : {0, 1, 2, 3, 4, 14, 15, 16, 17, 18, 19})
        want.insert("\xC3\xA5" + std::to_string(i) + ".TXT");
    EXPECT_EQ(got, want);
}

// An end-of-directory entry ends its own window only, also when it is the window's last
// entry: the window after it is read in full.
TEST(FatWalk, EndOfDirectoryEndsItsWindowOnly) {
    PlatformScope platform(1252, 0);
    TempImage img = TempImage::Make(12, 1440, "-s 1 -r 224");  // 512-byte root windows
    for (int i = 0; i < 40; ++i) img.Put("F" + std::to_string(i) + ".TXT", "f");
    for (int i = 0; i < 40; ++i) img.Del("F" + std::to_string(i) + ".TXT");
    Geometry g = ReadGeometry(img);
    // The slot of each deleted file in the root area, 16 slots to a window.
    std::vector<int> slotOf(40, -1);
    for (int i = 0; i < 40; ++i) {
        std::string name = "\xE5" + std::to_string(i);
        name.resize(8, ' ');
        uint64_t at = FindShortEntry(img, g.rootOffset(), g.rootEntCnt * 32, name + "TXT");
        ASSERT_NE(at, 0u) << i;
        slotOf[size_t(i)] = int((at - g.rootOffset()) / 32);
    }
    // Slot of the end-of-directory entry: inside a window, a window's last, a window's first.
    for (int zero : {5, 15, 16, 31}) {
        SCOPED_TRACE(zero);
        TempImage patched = TempImage::CopyOf(img.Path());
        patched.Write(g.rootOffset() + uint64_t(zero) * 32, {0x00});
        int windowEnd = (zero / 16 + 1) * 16;
        std::set<std::string> want;
        for (int i = 0; i < 40; ++i) {
            int slot = slotOf[size_t(i)];
            if (slot < zero || slot >= windowEnd) want.insert("\xC3\xA5" + std::to_string(i) + ".TXT");
        }
        Scan scan(patched.Path(), fsFat12);
        scan->ScanForFiles();
        ASSERT_NE(scan->Root(), nullptr);
        EXPECT_EQ(Paths(scan->Root()), want);
    }
}

namespace {

// The entries of a long-name set for Name (end part first), then its short entry.
std::vector<uint8_t> LongSetBytes(const std::u16string& name, const std::string& short11,
                                  bool deleted) {
    std::vector<uint8_t> out;
    size_t parts = (name.size() + 12) / 13;
    const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t p = parts; p-- > 0;) {
        std::vector<uint8_t> e(32, 0);
        e[0] = deleted ? 0xE5 : uint8_t(p + 1);
        e[11] = 0x0F;
        for (size_t i = 0; i < 13; ++i) {
            size_t k = p * 13 + i;
            char16_t c = k < name.size() ? name[k] : (k == name.size() ? 0 : 0xFFFF);
            e[size_t(at[i])] = uint8_t(c);
            e[size_t(at[i] + 1)] = uint8_t(c >> 8);
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    auto s = ShortEntry(short11, 0x20, 0, 0);
    if (deleted) s[0] = 0xE5;
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

}  // namespace

// Names become one leaf name; a "?" in second place of a deleted name becomes "$"; invalid
// DOS dates and times give 0.
TEST(FatWalk, NamesAndTimesFromTheEntries) {
    PlatformScope platform(1252, 0);
    TempImage img = TempImage::Make(12, 1440);
    Geometry g = ReadGeometry(img);
    std::vector<uint8_t> root;
    auto add = [&](const std::vector<uint8_t>& b) { root.insert(root.end(), b.begin(), b.end()); };
    add(LongSetBytes(u"a/b:c\\d\x01" u"e.txt", "A_B_C_~1TXT", true));
    add(LongSetBytes(u"..", "DOTDOT  TXT", true));
    add(LongSetBytes(u"x?y?.doc", "X_Y_~1  DOC", true));
    add(ShortEntry("\xE5\x81" "BC    TXT", 0x20, 0, 0));  // 0x81 has no character in 1252
    auto times = ShortEntry("\xE5" "IMES   TXT", 0x21, 0, 0);
    times[14] = 0x00, times[15] = 0xC8;  // CrtTime 25:00:00
    times[16] = 0x21, times[17] = 0x00;  // CrtDate 1980-01-01
    times[22] = 0x00, times[23] = 0x60;  // WrtTime 12:00:00
    times[24] = 0xA1, times[25] = 0x01;  // WrtDate 1980-13-01
    times[18] = 0x00, times[19] = 0x00;  // LstAccDate 0
    add(times);
    img.Write(g.rootOffset(), root);

    Scan scan(img.Path(), fsFat12);
    scan->ScanForFiles();
    std::set<std::string> names;
    for (const auto& f : Tree(scan->Root())) {
        names.insert(f.path);
        if (f.path.find("IMES") != std::string::npos) {
            EXPECT_EQ(Ticks(f.item->CreationTime), 0u);
            EXPECT_EQ(Ticks(f.item->LastWriteTime), 0u);
            EXPECT_EQ(Ticks(f.item->LastAccessTime), 0u);
            EXPECT_EQ(f.item->Attributes, 0x21u);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"a_b_c_d_e.txt", "_", "x$y?.doc", "\xC3\xA5$BC.TXT",
                                            "\xC3\xA5IMES.TXT"}));
}

// Progress goes to the drive object per queued folder; a stop request ends the walk with
// the tree as far as it was linked. Folders that gain a deleted file enter the drive's
// folder list.
TEST(FatWalk, ProgressStopAndTheDrivesFolderList) {
    TempImage img = TempImage::Make(16, 16384);
    img.Mkdir("ONE");
    img.Mkdir("TWO");
    img.Put("ONE/A.TXT", "a");
    img.Put("TWO/B.TXT", "b");
    img.Del("ONE/A.TXT");
    img.Del("TWO/B.TXT");
    {
        Scan scan(img.Path(), fsFat16);
        std::vector<std::pair<int64_t, int64_t>> calls;
        scan.Disk().OnUpdate = [&](vcl::TObject* sender, int64_t total, int64_t cur) {
            EXPECT_EQ(sender, scan.Scanner());
            calls.push_back({total, cur});
        };
        scan->ScanForFiles();
        EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{3, 1}, {3, 2}}));
        EXPECT_EQ(Tree(scan->Root()).size(), 4u);
        // ONE, then the root above it, then TWO.
        TFileItems* folders = scan.Disk().Folders();
        ASSERT_EQ(folders->Count(), 3);
        EXPECT_EQ(NameOf(folders->Item(0)), "ONE");
        EXPECT_EQ(folders->Item(1), scan->Root());
        EXPECT_EQ(NameOf(folders->Item(2)), "TWO");
    }
    Scan scan(img.Path(), fsFat16);
    scan.Disk().OnUpdate = [&](vcl::TObject*, int64_t, int64_t cur) {
        if (cur == 2) scan->SetTerminated(true);
    };
    scan->ScanForFiles();
    auto tree = Tree(scan->Root());
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].path, "ONE");
    EXPECT_EQ(scan->TmpDirs()->Count(), 0);
}
