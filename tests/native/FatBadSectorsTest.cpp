// Bad sectors of the allocation table and of the root folder, through the POSIX stand-in's
// bad ranges: a table entry comes from the other copy, or is unknown (never free, never a
// chain's end); a root sector that cannot be read costs the entries it holds.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "native/FatImages.h"
#include "support/Fixtures.h"

using namespace delvora;
using namespace fattest;

namespace {

// Byte offset of a cluster's entry inside a table.
uint64_t EntryByte(int bits, uint32_t cluster) {
    return bits == 32 ? uint64_t(cluster) * 4 : bits == 16 ? uint64_t(cluster) * 2
                                                           : cluster + cluster / 2;
}

// The FAT32 root folder's clusters, from the image's first table.
std::vector<uint32_t> Fat32RootClusters(const TempImage& img, const Geometry& g) {
    std::vector<uint32_t> out{g.rootClus};
    while (out.size() < 1000) {
        const uint64_t at = g.fatOffset() + uint64_t(out.back()) * 4;
        const uint32_t next = uint32_t(img.ReadLe(at, 4)) & 0x0FFFFFFF;
        if (next < 2 || next >= 0x0FFFFFF8) break;
        out.push_back(next);
    }
    return out;
}

struct Scanned {
    bool root = false;
    std::set<std::string> paths;
    std::map<std::string, int> grades;
    // Each item as its entry describes it (folder, first cluster, size), whatever its name.
    std::multiset<std::tuple<bool, uint32_t, int64_t>> entries;
};

Scanned ScanOf(const std::string& image, TFileSystem kind) {
    Scanned s;
    Scan scan(image, kind);
    scan->ScanForFiles();
    s.root = scan->Root() != nullptr;
    for (const auto& f : Tree(scan->Root())) {
        s.paths.insert(f.path);
        if (!f.item->IsDir) s.grades[f.path] = f.item->Condition;
        const uint32_t first =
            f.item->IsDir ? static_cast<TFatDirInfo*>(f.item->FSData)->EntryInfo.FirstCluster
                          : static_cast<TFatEntryInfo*>(f.item->FSData)->FirstCluster;
        s.entries.insert({f.item->IsDir, first, f.item->Size});
    }
    return s;
}

// The FAT fixtures, each holding the same tree of 18 items.
const struct {
    const char* image;
    TFileSystem kind;
} kFixtures[] = {{"fat12.img", fsFat12}, {"fat16.img", fsFat16}, {"fat32.img", fsFat32},
                 {"fat16-4k.img", fsFat16}};

}  // namespace

// A live file whose chain runs through the second table sector, and a deleted file whose
// entries all lie in that sector. The sector is made unreadable in the first table, the
// second, both, or (FAT32 with mirroring off) in the active one only.
TEST(FatTableCopies, AnUnreadableTableSectorIsReadFromTheOtherCopy) {
    enum Bad { kNone, kFirst, kSecond, kBoth };
    const struct {
        int bits, kib;
        const char* mkfs;
        Bad bad;
        bool mirrorOff;
        bool known;  // every entry still reads as it is
    } cases[] = {
        {12, 1440, "-s 1", kFirst, false, true},   {12, 1440, "-s 1", kSecond, false, true},
        {12, 1440, "-s 1", kBoth, false, false},   {16, 16384, "-s 1", kFirst, false, true},
        {16, 16384, "-s 1", kBoth, false, false},  {32, 40000, "-s 1", kNone, false, true},
        {32, 40000, "-s 1", kFirst, false, true},  {32, 40000, "-s 1", kSecond, false, true},
        {32, 40000, "-s 1", kBoth, false, false},  {32, 40000, "-s 1", kFirst, true, false},
    };
    PlatformScope platform(1252, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "FAT" << c.bits << " bad " << c.bad
                                        << (c.mirrorOff ? " mirroring off" : ""));
        TempImage img = TempImage::Make(c.bits, c.kib, c.mkfs);
        img.Put("LIVE.BIN", std::string(400 * 512, 'l'));
        img.Put("GONE.BIN", std::string(20 * 512, 'g'));
        img.Del("GONE.BIN");
        if (c.mirrorOff) img.WriteLe(40, 0x80, 2);  // only table 0 is kept
        const Geometry g = ReadGeometry(img);
        const uint64_t rootAt = c.bits == 32 ? g.clusterOffset(g.rootClus) : g.rootOffset();
        const uint64_t liveEntry = FindShortEntry(img, rootAt, 512, "LIVE    BIN");
        const uint64_t goneEntry = FindShortEntry(img, rootAt, 512, "\xE5" "ONE    BIN");
        ASSERT_NE(liveEntry, 0u);
        ASSERT_NE(goneEntry, 0u);
        const uint32_t live = EntryCluster(img, liveEntry);
        const uint32_t gone = EntryCluster(img, goneEntry);
        // The damaged table sector holds the deleted file's entries and the live file's tail.
        const uint64_t sector = EntryByte(c.bits, gone) / 512;
        ASSERT_EQ(EntryByte(c.bits, gone + 19) / 512, sector);
        ASSERT_LT(EntryByte(c.bits, live) / 512, sector);

        // What the table says when it can be read.
        std::vector<uint32_t> values;
        TClusChain whole;
        {
            Scan scan(img.Path(), c.bits == 12 ? fsFat12 : c.bits == 16 ? fsFat16 : fsFat32);
            for (uint32_t n = live; n < gone + 20; ++n) values.push_back(scan->GetNextCluster(n));
            TFatEntryInfo e;
            e.FirstCluster = live;
            EXPECT_FALSE(scan->GetFileClusChain(&e, 400 * 512));
            whole = e.ClusChain;
            ASSERT_EQ(whole.size(), 400u);
        }

        testsupport::StandInScope faults;
        std::set<int64_t> bad;
        for (uint32_t t = 0; t < 2; ++t) {
            if (c.bad == kBoth || (c.bad == kFirst && t == 0) || (c.bad == kSecond && t == 1)) {
                bad.insert(int64_t(g.fatOffset(t) + sector * 512));
                plat::posix::AddBadRange(u'x', *bad.rbegin(), 512);
            }
        }
        uint64_t badTries = 0;  // reads of a bad table sector
        plat::posix::SetVolumeReadHook([&](char16_t, int64_t offset, uint32_t) {
            if (bad.count(offset)) ++badTries;
        });
        const TFileSystem kind = c.bits == 12 ? fsFat12 : c.bits == 16 ? fsFat16 : fsFat32;
        Scan scan(img.Path(), kind);
        {
            // The drive is still told apart by its boot sector.
            TDiskObject disk(u'x');
            EXPECT_EQ(disk.FileSystem(), kind);
        }
        scan->ScanForFiles();
        auto tree = Tree(scan->Root());
        ASSERT_EQ(tree.size(), 1u);
        // All of the deleted file's clusters are free: only entries that were read say so.
        EXPECT_EQ(tree[0].item->Condition, c.known ? 0 : 3);
        for (uint32_t n = live; n < gone + 20; ++n) {
            const uint32_t v = scan->GetNextCluster(n);
            const bool inBad = EntryByte(c.bits, n) / 512 == sector ||
                               (c.bits == 12 && (EntryByte(c.bits, n) + 1) / 512 == sector);
            if (c.known || !inBad) {
                EXPECT_EQ(v, values[n - live]) << n;
            } else {
                EXPECT_EQ(v, kFatEntryUnknown) << n;
                EXPECT_FALSE(scan->IsClusterFree(n)) << n;
            }
        }
        // A live chain through the sector is whole, or says that it was cut.
        TFatEntryInfo e;
        e.FirstCluster = live;
        const bool cut = scan->GetFileClusChain(&e, 400 * 512);
        EXPECT_EQ(cut, !c.known);
        EXPECT_EQ(e.ClusChain.size() == whole.size(), c.known);
        EXPECT_TRUE(std::equal(e.ClusChain.begin(), e.ClusChain.end(), whole.begin()));
        // Each bad table sector is tried once at most, however many entries it holds.
        EXPECT_LE(badTries, bad.size());
    }
}

// Each fixture with the first sector of its first table unreadable scans as it does undamaged.
TEST(FatTableCopies, FixturesWithABadFirstTableSector) {
    PlatformScope platform(1252, 0);
    for (const auto& c : kFixtures) {
        SCOPED_TRACE(c.image);
        const std::string path = testsupport::FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        const Geometry g = ReadGeometry(TempImage::CopyOf(path));
        const Scanned want = ScanOf(path, c.kind);
        ASSERT_EQ(want.paths.size(), 18u);
        testsupport::StandInScope faults;
        plat::posix::AddBadRange(u'x', int64_t(g.fatOffset(0)), g.bytsPerSec);
        const Scanned got = ScanOf(path, c.kind);
        EXPECT_GT(plat::posix::FaultedReads(), 0u);
        EXPECT_EQ(got.paths, want.paths);
        EXPECT_EQ(got.grades, want.grades);
    }
}

// Root folders built so that each root sector's entries are known: deleted files F0 to F39,
// folder DA before them and DZ after them, each holding one deleted file, then a deleted file
// whose long name takes ten entries and runs from DZ's sector into the next. An unreadable
// root sector costs the entries it holds (and what lies below them); every other entry and
// every folder below one is listed, and a long-name set cut by the sector gives its short
// name, not a part of the long one. A root of which nothing reads ends the scan with the error.
TEST(FatRoot, AnUnreadableRootSectorCostsTheEntriesItHolds) {
    const struct {
        int bits, kib;
        const char* mkfs;
    } volumes[] = {
        {12, 1440, "-s 1 -r 224"},  // one sector per directory block
        {16, 16384, "-s 4"},        // four sectors per block
        {32, 40000, "-s 1"},        // a root of several one-sector clusters
    };
    PlatformScope platform(1252, 0);
    for (const auto& v : volumes) {
        SCOPED_TRACE(testing::Message() << "FAT" << v.bits << " " << v.mkfs);
        TempImage img = TempImage::Make(v.bits, v.kib, v.mkfs);
        img.Mkdir("DA");
        img.Put("DA/A.TXT", "a");
        img.Del("DA/A.TXT");
        for (int i = 0; i < 40; ++i) img.Put("F" + std::to_string(i) + ".TXT", "f");
        img.Mkdir("DZ");
        img.Put("DZ/Z.TXT", "z");
        const std::string longName = "Long name " + std::string(108, 'n') + ".txt";
        img.Put(longName, "long");
        for (int i = 0; i < 40; ++i) img.Del("F" + std::to_string(i) + ".TXT");
        img.Del("DZ/Z.TXT");
        img.Del(longName);
        const Geometry g = ReadGeometry(img);
        const TFileSystem kind = v.bits == 12 ? fsFat12 : v.bits == 16 ? fsFat16 : fsFat32;

        // The root's sectors in order, and the root-level name of what each entry leads to.
        std::vector<uint64_t> sectors;
        if (v.bits == 32) {
            for (uint32_t cl : Fat32RootClusters(img, g))
                for (uint32_t s = 0; s < g.secPerClus; ++s)
                    sectors.push_back(g.clusterOffset(cl) + s * 512);
        } else {
            for (uint32_t s = 0; s < g.rootEntCnt * 32 / 512; ++s)
                sectors.push_back(g.rootOffset() + s * 512);
        }
        std::map<uint64_t, std::set<std::string>> lostWith;  // sector -> root-level names
        auto place = [&](const std::string& name11, const std::string& shown) {
            for (size_t i = 0; i < sectors.size(); ++i)
                if (FindShortEntry(img, sectors[i], 512, name11)) {
                    lostWith[sectors[i]].insert(shown);
                    return i;
                }
            ADD_FAILURE() << shown << " not found in the root";
            return size_t(0);
        };
        place("DA         ", "DA");
        place("DZ         ", "DZ");
        for (int i = 0; i < 40; ++i) {
            std::string n = "\xE5" + std::to_string(i);
            n.resize(8, ' ');
            place(n + "TXT", "\xC3\xA5" + std::to_string(i) + ".TXT");
        }
        const std::string shortPath = "\xC3\xA5ONGNA~1.TXT";
        const size_t shortAt = place("\xE5ONGNA~1TXT", longName);
        const std::set<std::string> all = ScanOf(img.Path(), kind).paths;
        ASSERT_EQ(all.size(), 45u);
        ASSERT_TRUE(all.count(longName));
        auto sectorOf = [&](const std::string& top) {
            for (const auto& [s, names] : lostWith)
                if (names.count(top)) return s;
            return uint64_t(0);
        };
        const uint64_t daSector = sectorOf("DA"), dzSector = sectorOf("DZ");
        const uint64_t midSector = sectorOf("\xC3\xA5" "20.TXT");
        ASSERT_NE(daSector, dzSector);
        // The long-name set begins in DZ's sector; its short entry lies in the next one.
        const auto dzAt = std::find(sectors.begin(), sectors.end(), dzSector) - sectors.begin();
        ASSERT_EQ(shortAt, size_t(dzAt) + 1);

        for (uint64_t bad : {daSector, midSector, dzSector}) {
            SCOPED_TRACE(testing::Message() << "root sector " << bad);
            std::set<std::string> want;
            for (const std::string& p : all) {
                const std::string top = p.substr(0, p.find('/'));
                if (!lostWith[bad].count(top)) want.insert(p);
            }
            if (bad == dzSector && want.erase(longName)) want.insert(shortPath);
            testsupport::StandInScope faults;
            plat::posix::AddBadRange(u'x', int64_t(bad), 512);
            Scan scan(img.Path(), kind);
            ASSERT_NO_THROW(scan->ScanForFiles());
            EXPECT_GT(plat::posix::FaultedReads(), 0u);
            ASSERT_NE(scan->Root(), nullptr);
            EXPECT_EQ(Paths(scan->Root()), want);
        }

        // Every sector of the root unreadable.
        testsupport::StandInScope faults;
        for (uint64_t s : sectors) plat::posix::AddBadRange(u'x', int64_t(s), 512);
        Scan scan(img.Path(), kind);
        EXPECT_THROW(scan->ScanForFiles(), EVolumeUnreadable);
        EXPECT_EQ(scan->Root(), nullptr);
    }
}

// The fixtures, one bad sector at a time in the first block of the root: never the error,
// and no item that the undamaged scan does not find (a name may be the short one, where the
// sector cut a long-name set).
TEST(FatRoot, FixturesWithABadSectorInTheRootsFirstBlock) {
    PlatformScope platform(1252, 0);
    for (const auto& c : kFixtures) {
        SCOPED_TRACE(c.image);
        const std::string path = testsupport::FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        const Geometry g = ReadGeometry(TempImage::CopyOf(path));
        const uint64_t root = g.rootEntCnt ? g.rootOffset() : g.clusterOffset(g.rootClus);
        const Scanned all = ScanOf(path, c.kind);
        ASSERT_EQ(all.paths.size(), 18u);
        const uint32_t block = std::max<uint32_t>(g.clusterSize(), g.bytsPerSec);
        for (uint32_t at = 0; at < block; at += g.bytsPerSec) {
            SCOPED_TRACE(at);
            testsupport::StandInScope faults;
            plat::posix::AddBadRange(u'x', int64_t(root + at), g.bytsPerSec);
            Scanned got;
            ASSERT_NO_THROW(got = ScanOf(path, c.kind));
            EXPECT_TRUE(got.root);
            EXPECT_TRUE(std::includes(all.entries.begin(), all.entries.end(), got.entries.begin(),
                                      got.entries.end()));
        }
    }
}
