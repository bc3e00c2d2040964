// FAT directory entries, long names, table entry locations, chain-end values and the
// linking of items, without a volume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/FatScaner.h"

using namespace delvora;

namespace {

// A FAT12/16 scanner whose geometry a test sets.
class TProbeFat : public TFat12Scaner {
public:
    explicit TProbeFat(TDiskObject* Disk) : TFat12Scaner(Disk) {}
    // Writes the inherited fields directly, since the tests have no boot sector to read. Cluster
    // numbers start at 2, so 100 clusters make 2 to 101 the valid range.
    void SetGeometry(uint32_t Clusters, uint16_t ResSecCnt, uint32_t ClusterSize = 512) {
        FClustersCount = Clusters;
        FBPB.ResSecCnt = ResSecCnt;
        FBPB.NumFATs = 2;
        FBPB.RootEntCnt = 512;
        FClusterSize = ClusterSize;
        // The table size is in bytes, not sectors: 9 sectors give 4608, and the root directory
        // tests derive their offsets from it.
        FFatSize = 9 * 512;
    }
    void SetFat12(bool Value) { FFat12 = Value; }
};

// Sets only what locating a table entry needs. The cluster count is left alone, so this probe is
// not prepared for validity checks.
class TProbeFat32 : public TFat32Scaner {
public:
    explicit TProbeFat32(TDiskObject* Disk) : TFat32Scaner(Disk) {}
    // Active picks the table copy that lookups use: with 1000 sectors per table and 32 reserved
    // ones, copy 1 begins at sector 1032.
    void SetGeometry(uint16_t ResSecCnt, uint32_t FatSectors, uint8_t Active) {
        FBPB.ResSecCnt = ResSecCnt;
        FFatSize = FatSectors * 512;
        FActiveFat = Active;
    }
};

// name11 must supply at least 11 bytes. They are copied by count, not as a string, so a leading
// null byte, which marks the end of a directory, survives. The cluster is split into halves:
// 0x10002 is stored as 1 and 2.
TFAT_DirEntry Short(const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
    TFAT_DirEntry e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.Name, name11, 11);
    e.Attr = attr;
    e.FstClusHi = uint16_t(cluster >> 16);
    e.FstClusLo = uint16_t(cluster);
    e.FileSize = size;
    return e;
}

// A long-name entry holding 13 units of Text from Start (0x0000 after the end, then 0xFFFF).
TFAT_DirEntry Long(const std::u16string& text, size_t start, uint8_t order = 1) {
    TFAT_DirEntry e;
    std::memset(&e, 0, sizeof e);
    uint8_t* b = reinterpret_cast<uint8_t*>(&e);
    b[0] = order;
    b[11] = 0x0F;
    b[13] = 0x5A;
    // The 13 units lie in three separate fields of 5, 6 and 2 units; the bytes between them serve
    // other purposes and must not be overwritten.
    const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) {
        size_t k = start + i;
        // For "abcde", unit 5 is the terminator and units 6 to 12 are 0xFFFF. A text that fills
        // the entry exactly gets neither.
        char16_t c = k < text.size() ? text[k] : (k == text.size() ? u'\0' : char16_t(0xFFFF));
        // Units are written byte by byte, low byte first, because the first field starts at an odd
        // offset.
        b[at[i]] = uint8_t(c);
        b[at[i] + 1] = uint8_t(c >> 8);
    }
    return e;
}

// The entries of a long name as stored: the part with the name's end first, then the short
// entry.
std::vector<TFAT_DirEntry> LongSet(const std::u16string& name) {
    std::vector<TFAT_DirEntry> set;
    // Rounds up: 34 units need (34 + 12) / 13 = 3 entries, while 13 units need just one.
    size_t parts = (name.size() + 12) / 13;
    // The test comes before the decrement, so the unsigned counter runs through 2, 1, 0 for three
    // parts and the loop ends without using a wrapped value.
    for (size_t p = parts; p-- > 0;) set.push_back(Long(name, p * 13, uint8_t(p + 1)));
    set.push_back(Short("NAME~1  TXT", 0x20, 2, 1));
    return set;
}

class FatEntries : public ::testing::Test {
protected:
    void SetUp() override {
        // The scanner keeps working on disk, which is a fixture member and so outlives the Destroy
        // call in TearDown.
        scan = TDiskScaner::Create<TProbeFat>(&disk);
        scan->SetGeometry(100, 1);
    }
    void TearDown() override { scan->Destroy(); }
    TDiskObject disk{u'q'};  // no volume
    TProbeFat* scan = nullptr;
};

}  // namespace

TEST_F(FatEntries, ValidityTable) {
    const struct {
        const char* what;
        TFAT_DirEntry entry;
        bool valid;
        uint32_t status;
    } cases[] = {
        {"end of directory", Short("\0AME    TXT", 0x20, 2, 1), false, 5},
        {"attr 0x40", Short("NAME    TXT", 0x40, 2, 1), false, 4},
        {"attr 0xFF", Short("NAME    TXT", 0xFF, 2, 1), false, 4},
        {"long-name entry, any bytes", Short("\x01*?.:    x", 0x0F, 5000, 7), true, 0},
        {"attr 0x3F is a long-name entry", Short("\x01*?.:    x", 0x3F, 0, 7), true, 0},
        {"no cluster, size", Short("NAME    TXT", 0x20, 0, 10), false, 4},
        {"no cluster, no size", Short("NAME    TXT", 0x20, 0, 0), true, 0},
        {"last cluster", Short("NAME    TXT", 0x20, 101, 1), true, 0},
        {"past the last cluster", Short("NAME    TXT", 0x20, 102, 1), false, 4},
        {"high half", Short("NAME    TXT", 0x20, 0x10002, 1), false, 4},
        {"dot entry", Short(".          ", 0x10, 2, 0), false, 4},
        {"dot-dot entry", Short("..         ", 0x10, 0, 0), false, 4},
        {"deleted", Short("\xE5" "AME    TXT", 0x20, 2, 1), true, 0},
        {"0x05 stands for 0xE5", Short("\x05" "AME    TXT", 0x20, 2, 1), true, 0},
        {"0x19", Short("NA\x19" "E    TXT", 0x20, 2, 1), false, 4},
        {"0x1A to 0x1F pass", Short("NA\x1A\x1F    TXT", 0x20, 2, 1), true, 0},
        {"high bytes pass", Short("\x80\xFE" "ME    TXT", 0x20, 2, 1), true, 0},
        {"volume label", Short("MY LABEL   ", 0x08, 0, 0), true, 0},
        {"$ and blanks", Short("$A B    T  ", 0x20, 2, 1), true, 0},
    };
    for (const auto& c : cases) {
        // The call both answers and sets the status, so it must run before Status is read. In this
        // table 0 goes with a valid entry, 5 with the end of the directory and 4 with the other
        // rejections.
        EXPECT_EQ(scan->IsValidDirEntry(c.entry), c.valid) << c.what;
        EXPECT_EQ(scan->Status(), c.status) << c.what;
    }
    for (char bad : std::string("\"*+,./:;<=>?[\\]|")) {
        // The name is rebuilt on each pass, so just one character is wrong at a time, as in "N*ME
        // TXT".
        char name[12] = "NAME    TXT";
        name[1] = bad;
        EXPECT_FALSE(scan->IsValidDirEntry(Short(name, 0x20, 2, 1))) << bad;
    }
}

TEST(FatLongName, JoinedInStoredOrder) {
    const std::u16string thirteen = u"abcdefghijklm";
    const std::u16string longer = u"Quarterly report (final) 2017.xlsx";
    const struct {
        const char* what;
        std::vector<TFAT_DirEntry> set;
        std::u16string name;
    } cases[] = {
        {"exactly 13 units, no terminator", LongSet(thirteen), thirteen},
        {"5 units", LongSet(u"abcde"), u"abcde"},
        {"4 units", LongSet(u"abcd"), u"abcd"},
        {"three parts", LongSet(longer), longer},
        {"non-ASCII", LongSet(u"报告 résumé.doc"), u"报告 résumé.doc"},
        {"short entry alone", {Short("NAME    TXT", 0x20, 2, 1)}, u""},
    };
    // The count passed includes the closing short entry, which adds nothing to the name; alone it
    // yields an empty one.
    for (const auto& c : cases)
        EXPECT_EQ(TFatScaner::GetFatLongName(c.set.data(), int(c.set.size())), c.name) << c.what;

    // Order numbers and checksums play no part: entries join as stored.
    auto set = LongSet(longer);
    // The set was stored as parts 3, 2, 1 and is now 2, 3, 1. Joining runs from the last stored
    // entry to the first, which gives parts 1, 3, 2. The short part 3 ends early, yet joining goes
    // on after it.
    std::swap(set[0], set[1]);
    set[0].l_Checksum = 0;
    set[1].l_Order = 0x77;
    EXPECT_EQ(TFatScaner::GetFatLongName(set.data(), int(set.size())),
              longer.substr(0, 13) + longer.substr(26) + longer.substr(13, 13));
    // A 5-unit name whose second and third fields start with 0xFFFF.
    TFAT_DirEntry five = Long(u"vwxyz", 0);
    uint8_t* b = reinterpret_cast<uint8_t*>(&five);
    // Bytes 14 and 15 held the terminator of this name. With 0xFFFF there instead, the name must
    // still end after its 5 units.
    b[14] = b[15] = b[28] = b[29] = 0xFF;
    TFAT_DirEntry pair[2] = {five, Short("V       TXT", 0x20, 2, 1)};
    EXPECT_EQ(TFatScaner::GetFatLongName(pair, 2), u"vwxyz");
    // A name is at most 255 units: the beginning is kept.
    std::u16string huge;
    // 300 units take 24 entries. The limit of 255 is 19 full parts plus 8 units, so the cut falls
    // inside an entry, not between two.
    for (int i = 0; i < 300; ++i) huge.push_back(char16_t(u'a' + i % 26));
    auto big = LongSet(huge);
    EXPECT_EQ(TFatScaner::GetFatLongName(big.data(), int(big.size())), huge.substr(0, 255));
}

TEST_F(FatEntries, TableEntryLocations) {
    const struct {
        bool fat12;
        uint32_t cluster, sector, offset;
    } cases[] = {
        {true, 2, 1, 3},      {true, 3, 1, 4},     {true, 340, 1, 510}, {true, 341, 1, 511},
        {true, 342, 2, 1},    {true, 4084, 12, 494}, {false, 2, 1, 4},  {false, 255, 1, 510},
        {false, 256, 2, 0},   {false, 65524, 256, 488},
    };
    // A FAT12 entry starts at byte cluster * 3 / 2, a FAT16 entry at cluster * 2, counted from
    // reserved sector 1. Cluster 341 gives byte 511, so its 12 bits run on into the next sector;
    // cluster 342 gives byte 513, which is sector 2, offset 1.
    for (const auto& c : cases) {
        scan->SetFat12(c.fat12);
        // Leaves its answer in FatSector and EntryOffset. It does not hold the cluster against the
        // fixture's 100 clusters, so the table can go up to 65524.
        scan->GetFatEntry(c.cluster);
        EXPECT_EQ(scan->FatSector(), c.sector) << c.fat12 << " " << c.cluster;
        EXPECT_EQ(scan->EntryOffset(), c.offset) << c.fat12 << " " << c.cluster;
    }
    // A second scanner on the same disk. TearDown releases only scan, so this one needs its own
    // Destroy.
    TProbeFat32* s32 = TDiskScaner::Create<TProbeFat32>(&disk);
    const struct {
        uint8_t active;
        uint32_t cluster, sector, offset;
    } cases32[] = {{0, 2, 32, 8}, {0, 128, 33, 0}, {1, 2, 32 + 1000, 8}, {1, 1000, 32 + 1000 + 7, 416}};
    // FAT32 entries take 4 bytes: cluster 1000 is at byte 4000, which is 7 sectors and 416 bytes
    // into the table. With copy 1 active, another 1000 sectors come on top.
    for (const auto& c : cases32) {
        s32->SetGeometry(32, 1000, c.active);
        s32->GetFatEntry(c.cluster);
        EXPECT_EQ(s32->FatSector(), c.sector) << int(c.active) << " " << c.cluster;
        EXPECT_EQ(s32->EntryOffset(), c.offset);
    }
    s32->Destroy();
}

TEST(FatScanerKinds, ChainEndValuesFollowTheDrive) {
    TDiskObject disk(u'q');
    const struct {
        TFileSystem kind;
        bool fat32;
        uint32_t eoc, bad, res;
    } cases[] = {
        {fsFat12, false, 0xFFF, 0xFF7, 0xFF8},
        {fsFat16, false, 0xFFFF, 0xFFF7, 0xFFF8},
        {fsFat32, true, 0x0FFFFFFF, 0x0FFFFFF7, 0x0FFFFFF8},
    };
    for (const auto& c : cases) {
        // The kind is set before the scanner is created, because TFat12Scaner serves both FAT12
        // and FAT16 and just the drive's kind separates 0xFFF from 0xFFFF.
        disk.SetFileSystem(c.kind);
        TFatScaner* s = c.fat32 ? static_cast<TFatScaner*>(TDiskScaner::Create<TFat32Scaner>(&disk))
                                : TDiskScaner::Create<TFat12Scaner>(&disk);
        // No volume: the boot sector cannot be read, and a scan says so and builds nothing.
        EXPECT_FALSE(s->Init());
        // These values must hold although Init has failed, so they cannot depend on a boot sector
        // that was read.
        EXPECT_EQ(s->EOCValue(), c.eoc);
        EXPECT_EQ(s->BADValue(), c.bad);
        EXPECT_EQ(s->RESValue(), c.res);
        EXPECT_TRUE(s->AllowOccupied());
        ASSERT_NE(s->TmpDirs(), nullptr);
        EXPECT_THROW(s->ScanForFiles(), EVolumeUnreadable);
        EXPECT_EQ(s->Root(), nullptr);
        s->Destroy();
    }
}

TEST_F(FatEntries, RootItemNamesTheDriveAndItsLabel) {
    // The root's place follows from the geometry alone, so this works on a disk without a volume.
    // It adds the root item to TmpDirs and makes its index available through RootDirIdx.
    scan->GetRootClusChain();
    ASSERT_EQ(scan->TmpDirs()->Count(), 1);
    PFileInfo root = scan->TmpDirs()->Item(scan->RootDirIdx());
    EXPECT_EQ(std::u16string(root->Name), u"q: (本地磁盘)");
    EXPECT_TRUE(root->IsDir);
    EXPECT_FALSE(root->InUse);
    EXPECT_EQ(root->Parent, nullptr);
    auto* dir = static_cast<TFatDirInfo*>(root->FSData);
    ASSERT_NE(dir, nullptr);
    // 512 entries of 32 bytes in 512-byte windows, after the reserved sector and two tables.
    ASSERT_EQ(dir->EntryInfo.ClusChain.size(), 32u);
    // The chain holds byte offsets, not cluster numbers: the first window starts at 512 + 9216 =
    // 9728 and the last at 9728 + 15872 = 25600.
    EXPECT_EQ(dir->EntryInfo.ClusChain[0], 512 + 2 * 9 * 512);
    EXPECT_EQ(dir->EntryInfo.ClusChain[31], 512 + 2 * 9 * 512 + 31 * 512);
}

// A deleted file is linked into its folder, and each folder above it into its parent, once.
TEST_F(FatEntries, AddFileLinksFoldersUpToTheRoot) {
    // info and dir are templates reused for several items. Only fields such as Parent change
    // between calls, so earlier items must not depend on them afterwards.
    TFileInfo info{};
    TFatDirInfo dir;
    // The returned index counts within the list that received the item: TmpDirs by default, or the
    // list given as the last argument, as for b below.
    int rootIdx = scan->AddDir(info, dir);
    // This pointer is used again after more folders join TmpDirs, so the test relies on items
    // keeping their address while the list grows.
    PFileInfo root = scan->TmpDirs()->Item(rootIdx);
    info.Parent = root;
    PFileInfo a = scan->TmpDirs()->Item(scan->AddDir(info, dir));
    TFileItems level;
    info.Parent = a;
    PFileInfo b = level.Item(scan->AddDir(info, dir, &level));
    EXPECT_TRUE(b->IsDir);
    // Each folder owns its own record, although both were made from the same dir.
    EXPECT_NE(b->FSData, a->FSData);

    TFatEntryInfo entry;
    entry.IsDeleted = true;
    entry.FirstCluster = 7;
    entry.Parent = b;
    info.Parent = b;
    info.Size = 10;
    // The -1 does not mean the file was dropped: both calls answer it, and both files are found in
    // b's list below.
    EXPECT_EQ(scan->AddFile(info, entry), -1);
    info.Size = 0;
    EXPECT_EQ(scan->AddFile(info, entry), -1);

    ASSERT_NE(b->FileItemList, nullptr);
    EXPECT_EQ(b->FileItemList->Count(), 2);
    ASSERT_NE(a->FileItemList, nullptr);
    // The second file climbs the same path, but b is already marked as added, so a still holds it
    // once; the same goes for a in the root.
    EXPECT_EQ(a->FileItemList->Count(), 1);
    ASSERT_NE(root->FileItemList, nullptr);
    EXPECT_EQ(root->FileItemList->Count(), 1);
    // The root has no parent to be linked into, so its mark stays clear.
    EXPECT_FALSE(root->IsAddedToParent);
    PFileInfo file = b->FileItemList->Item(0);
    EXPECT_TRUE(file->IsAddedToParent);
    EXPECT_FALSE(file->IsDir);
    auto* copy = static_cast<TFatEntryInfo*>(file->FSData);
    // The file gets its own copy of the record, so the caller may reuse or drop entry.
    EXPECT_NE(copy, &entry);
    EXPECT_EQ(copy->FirstCluster, 7u);
    // The flat list leaves out the file of size 0.
    EXPECT_EQ(scan->ItemCount(), 1);

    // A stop request ends the upward linking.
    PFileInfo c = level.Item(scan->AddDir(info, dir, &level));
    // c hangs under b, as info.Parent was not changed. While the stop is set, c must stay
    // unmarked: a mark without a link would make the later call skip it and b would never reach 3
    // items.
    scan->SetTerminated(true);
    scan->LinkToParents(c);
    EXPECT_FALSE(c->IsAddedToParent);
    scan->SetTerminated(false);
    scan->LinkToParents(c);
    EXPECT_TRUE(c->IsAddedToParent);
    EXPECT_EQ(b->FileItemList->Count(), 3);
}

TEST_F(FatEntries, NullRecordsSetStatusSix) {
    // The status is cleared before each call, so the value checked cannot be left over from the
    // previous one.
    scan->SetStatus(0);
    scan->GetDirClusChain(nullptr);
    EXPECT_EQ(scan->Status(), FAT_STATUS_BAD_RECORD);
    scan->SetStatus(0);
    // The record exists but its FSData is null, which must be answered just like a missing record.
    TFileInfo noData{};
    scan->GetDirClusChain(&noData);
    EXPECT_EQ(scan->Status(), FAT_STATUS_BAD_RECORD);
    scan->SetStatus(0);
    scan->GetFileClusChain(nullptr, 100);
    EXPECT_EQ(scan->Status(), FAT_STATUS_BAD_RECORD);
    scan->SetStatus(0);
    // The result is a plain 0, so the status is checked as well to show that the record was the
    // reason.
    EXPECT_EQ(scan->CalcFileCondition(nullptr, 100), 0);
    EXPECT_EQ(scan->Status(), FAT_STATUS_BAD_RECORD);
}
