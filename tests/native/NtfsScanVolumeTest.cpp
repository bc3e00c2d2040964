// The NTFS scan on a hand-made volume whose MFT lies in two runs: records on both sides of
// the runs' boundary, grades by the volume bitmap read from record 6, progress, and a stop
// during the record loop followed by a full scan of the same drive, and bad sectors in the
// $MFT area that cost only what they cover.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/NTFSScaner.h"
#include "platform/Text.h"
#include "support/NtfsHandVolume.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace ntfstest;

namespace {

constexpr uint64_t kRecord = 1024;
constexpr uint64_t kMftRun1 = 100, kMftRun1Clusters = 300;   // records 0 to 1199
constexpr uint64_t kMftRun2 = 1000, kMftRun2Clusters = 500;  // records 1200 to 3199
constexpr uint64_t kRecords = (kMftRun1Clusters + kMftRun2Clusters) * kHandCluster / kRecord;
constexpr uint64_t kMftBitmapLcn = 50, kVolBitmapLcn = 60, kClusters = 2400;

// Where record N lies: counted through the MFT's two runs.
uint64_t RecordOffset(uint64_t n) {
    const uint64_t inRun1 = kMftRun1Clusters * kHandCluster / kRecord;
    return n < inRun1 ? kMftRun1 * kHandCluster + n * kRecord
                      : kMftRun2 * kHandCluster + (n - inRun1) * kRecord;
}

// Mapping pairs of one run of 1 to 255 clusters at an LCN below 65536.
Bytes OneRun(uint64_t lcn, uint8_t clusters) {
    return {0x21, clusters, uint8_t(lcn), uint8_t(lcn >> 8), 0x00};
}

struct FileSpec {
    uint64_t record, parent;
    const char16_t* name;
    uint16_t flags;  // 1 in use, 2 folder
    uint64_t lcn;    // 0: no data
    uint8_t clusters;
};

// Deleted files and folders on both sides of the MFT runs' boundary, a live folder and a
// live file. Clusters 1600 on are free but for 1702 and 1703.
const FileSpec kFiles[] = {
    {1000, 5, u"first.txt", 0, 1600, 4},          // shares cluster 1601 with shared.txt
    {1199, 1500, u"end-of-run.txt", 0, 1610, 2},  // the last record of the first run
    {1200, 5, u"start-of-run.txt", 0, 1620, 2},   // the first record of the second run
    {1300, 5, u"live-dir", 3, 0, 0},
    {1500, 5, u"docs", 2, 0, 0},
    {2000, 1500, u"shared.txt", 0, 1601, 2},
    {2100, 5, u"live.txt", 1, 1650, 1},
    {2200, 1300, u"in-live.txt", 0, 1630, 1},
    {2500, 5, u"half.bin", 0, 1700, 4},  // two of its four clusters in use
    {3199, 77, u"last.txt", 0, 1640, 1},  // record 77 is empty
};

class Volume {
public:
    // With an attribute list, record 0 holds only the $MFT's first run; the second lies in
    // its extension record 11, as on a volume whose MFT is too fragmented for one record.
    explicit Volume(bool attributeList = false) : vol_(kClusters, int64_t(kMftRun1)) {
        Bytes bitmap = NonResident(ATTR_BITMAP, OneRun(kMftBitmapLcn, 1), 0, int64_t(kRecords / 8));
        if (!attributeList) {
            // Record 0: the $MFT's data in two runs, its bitmap in one cluster.
            Bytes pairs = {0x12, 0x2C, 0x01, 0x64,        // 300 clusters at 100
                           0x22, 0xF4, 0x01, 0x84, 0x03,  // 500 clusters at 100 + 900
                           0x00};
            Bytes data = NonResident(ATTR_DATA, pairs, 0, int64_t(kRecords * kRecord));
            Write(0, Record({FileName(u"$MFT", 5), data, bitmap}, 1));
        } else {
            Bytes first = NonResident(ATTR_DATA, {0x12, 0x2C, 0x01, 0x64, 0x00}, 0,
                                      int64_t(kRecords * kRecord));   // 300 clusters at 100
            Bytes second = NonResident(ATTR_DATA, {0x22, 0xF4, 0x01, 0xE8, 0x03, 0x00},
                                       int64_t(kMftRun1Clusters), 0);  // 500 clusters at 1000
            Bytes list;
            for (const Bytes& e : {ListEntry(ATTR_FILE_NAME, 0, 1), ListEntry(ATTR_DATA, 0, 2),
                                   ListEntry(ATTR_DATA, 11, 0, int64_t(kMftRun1Clusters)),
                                   ListEntry(ATTR_BITMAP, 0, 3)})
                list.insert(list.end(), e.begin(), e.end());
            Write(0, Record({Resident(ATTR_ATTRIBUTE_LIST, list), WithId(FileName(u"$MFT", 5), 1),
                             WithId(first, 2), WithId(bitmap, 3)},
                            1));
            Write(11, WithRecordNumber(Record({second}, 1, kRecord, uint64_t(1) << 48), 11));
        }
        Write(5, Record({FileName(u".", 5)}, 3));
        // Record 6: the volume bitmap, one bit per cluster.
        const uint64_t bitmapBytes = (kClusters / 8 + 7) & ~uint64_t(7);
        Write(6, Record({FileName(u"$Bitmap", 5),
                         NonResident(ATTR_DATA, OneRun(kVolBitmapLcn, 1), 0, int64_t(bitmapBytes))},
                        1));
        Bytes used(kHandCluster, 0);
        auto use = [&](uint64_t first, uint64_t count) {
            for (uint64_t c = first; c < first + count; ++c) used[c / 8] |= uint8_t(1u << (c % 8));
        };
        use(0, 64);
        use(kMftRun1, kMftRun1Clusters);
        use(kMftRun2, kMftRun2Clusters);
        use(1650, 1);  // live.txt
        use(1702, 2);  // overwritten half of half.bin
        vol_.Put(kVolBitmapLcn * kHandCluster, used);
        vol_.Put(kMftBitmapLcn * kHandCluster, Bytes(kHandCluster, 0xFF));
        for (const FileSpec& f : kFiles) {
            std::vector<Bytes> attrs{FileName(f.name, f.parent)};
            if (f.lcn)
                attrs.push_back(NonResident(ATTR_DATA, OneRun(f.lcn, f.clusters), 0,
                                            int64_t(f.clusters) * kHandCluster - 100));
            Write(f.record, Record(attrs, f.flags));
        }
        vol_.Map();
    }

private:
    void Write(uint64_t n, const Bytes& record) { vol_.Put(RecordOffset(n), Protect(record)); }
    HandVolume vol_;
};

struct Found {
    uint64_t record;
    int32_t grade;
    bool operator==(const Found& o) const { return record == o.record && grade == o.grade; }
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "record " << f.record << " grade " << f.grade;
}

// The deleted files of the tree by path, with their records and grades.
std::map<std::string, Found> TreeFiles(PFileInfo root) {
    std::map<std::string, Found> out;
    std::vector<std::pair<PFileInfo, std::string>> todo;
    if (root) todo.push_back({root, ""});
    while (!todo.empty()) {
        auto [f, path] = todo.back();
        todo.pop_back();
        if (!f->IsDir) out[path] = {f->Inode, f->Condition};
        if (f->FileItemList)
            for (int i = 0; i < f->FileItemList->Count(); ++i) {
                PFileInfo c = f->FileItemList->Item(i);
                todo.push_back({c, path + "/" + plat::ToUtf8(std::u16string(c->Name))});
            }
    }
    return out;
}

const std::map<std::string, Found> kExpected = {
    {"/first.txt", {1000, 1}},       {"/docs/end-of-run.txt", {1199, 0}},
    {"/start-of-run.txt", {1200, 0}}, {"/docs/shared.txt", {2000, 1}},
    {"/live-dir/in-live.txt", {2200, 0}}, {"/half.bin", {2500, 2}},
    {"/Directory77/last.txt", {3199, 0}},
};

}  // namespace

TEST(NtfsScanVolume, MftInTwoRunsIsReadAcrossTheirBoundary) {
    Volume volume;
    TDiskObject disk(u'v');
    std::vector<std::pair<int64_t, int64_t>> progress;
    disk.OnUpdate = [&](vcl::TObject*, int64_t total, int64_t current) {
        progress.push_back({total, current});
    };
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    scaner->ScanForFiles();
    EXPECT_EQ(scaner->MaxInode(), kRecords);
    ASSERT_NE(scaner->Root(), nullptr);
    EXPECT_EQ(TreeFiles(scaner->Root()), kExpected);
    EXPECT_EQ(scaner->ItemCount(), int(kExpected.size()));
    // Records 1000 and 2000 pass the fixup; record 3000 is empty and reports nothing.
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{3200, 1000}, {3200, 2000}}));
    // The restore reads the volume through these.
    EXPECT_EQ(scaner->VolInfo().BytesPerMftRecord, kRecord);
    ASSERT_NE(scaner->MFTDataInfo()->MftDataSegments, nullptr);
    EXPECT_EQ(scaner->MFTDataInfo()->MftDataSegments->Lcn, kMftRun1);
    ASSERT_NE(scaner->MftReader(), nullptr);
    EXPECT_NE(scaner->MftReader()->Handle(), INVALID_HANDLE_VALUE);
    scaner->Destroy();
}

TEST(NtfsScanVolume, MftWhoseRunsContinueInAnExtensionRecordIsReadWhole) {
    Volume volume(true);
    TDiskObject disk(u'v');
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    scaner->ScanForFiles();
    EXPECT_EQ(scaner->MaxInode(), kRecords);
    ASSERT_NE(scaner->Root(), nullptr);
    EXPECT_EQ(TreeFiles(scaner->Root()), kExpected);
    // The fast restore finds records by these runs: the second run is among them.
    uint64_t end = 0;
    for (auto* s = scaner->MFTDataInfo()->MftDataSegments; s; s = s->Next) end = s->NextVcn;
    EXPECT_EQ(end, kMftRun1Clusters + kMftRun2Clusters);
    scaner->Destroy();
}

TEST(NtfsScanVolume, StopInTheRecordLoopLeavesNoTreeAndTheNextScanStartsAfresh) {
    Volume volume;
    TDiskObject disk(u'v');
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    int calls = 0;
    disk.OnUpdate = [&](vcl::TObject*, int64_t, int64_t) {
        ++calls;
        scaner->SetTerminated(true);
    };
    scaner->ScanForFiles();
    EXPECT_EQ(calls, 1);  // the loop ends at the next record
    EXPECT_EQ(scaner->Root(), nullptr);

    disk.OnUpdate = nullptr;
    scaner->ScanForFiles();
    ASSERT_NE(scaner->Root(), nullptr);
    EXPECT_EQ(TreeFiles(scaner->Root()), kExpected);
    scaner->Destroy();
}

// The scan clears its own stop flag as it starts; its owner's stop request, set before that,
// still ends it.
TEST(NtfsScanVolume, AStopRequestOfTheOwnerOutlastsTheScansOwnReset) {
    Volume volume;
    TDiskObject disk(u'v');
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    std::atomic<bool> stop{true};
    scaner->SetStopRequest(&stop);
    int records = 0;
    disk.OnUpdate = [&](vcl::TObject*, int64_t, int64_t) { ++records; };
    EXPECT_NO_THROW(scaner->ScanForFiles());
    EXPECT_EQ(records, 0);
    EXPECT_EQ(scaner->Root(), nullptr);
    stop = false;
    scaner->ScanForFiles();
    ASSERT_NE(scaner->Root(), nullptr);
    EXPECT_EQ(TreeFiles(scaner->Root()), kExpected);
    scaner->Destroy();
}

TEST(NtfsScanVolume, BadSectorsInTheMftCostOnlyTheRecordsTheyCover) {
    using plat::posix::ReadFault;
    struct Case {
        const char* what;
        uint64_t offset, length;
        ReadFault fault;
        std::vector<std::string> lost;  // paths of kExpected that the bad range takes
        bool bitmapLost = false;        // the volume bitmap: every cluster counts in use
    };
    const Case cases[] = {
        {"record of half.bin", RecordOffset(2500), kRecord, ReadFault::Fail, {"/half.bin"}},
        {"record of first.txt, short", RecordOffset(1000), 512, ReadFault::Short, {"/first.txt"}},
        {"the $MFT bitmap", kMftBitmapLcn * kHandCluster, kHandCluster, ReadFault::Fail, {}},
        {"the volume bitmap", kVolBitmapLcn * kHandCluster, kHandCluster, ReadFault::Fail, {}, true},
    };
    Volume volume;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::StandInScope faults;
        plat::posix::AddBadRange(u'v', int64_t(c.offset), int64_t(c.length), c.fault);
        TDiskObject disk(u'v');
        auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
        EXPECT_NO_THROW(scaner->ScanForFiles());
        EXPECT_GT(plat::posix::FaultedReads(), 0u);
        std::map<std::string, Found> expected = kExpected;
        for (const std::string& path : c.lost) expected.erase(path);
        // first.txt shared a cluster with shared.txt; without it shared.txt claims alone.
        if (expected.count("/first.txt") == 0) expected["/docs/shared.txt"].grade = 0;
        if (c.bitmapLost)
            for (auto& e : expected) e.second.grade = 3;
        ASSERT_NE(scaner->Root(), nullptr);
        EXPECT_EQ(TreeFiles(scaner->Root()), expected);
        scaner->Destroy();
    }
}
