// The MFT reader on small hand-made volumes: record offsets through the $MFT's runs, a sparse
// run of the $MFT, a resident $MFT bitmap, and attribute lists whose entries point at
// extension records that do or do not belong to the base record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/DiskScaner.h"
#include "engine/PubFun.h"
#include "support/NtfsHandVolume.h"
#include "support/NtfsRecordBuilder.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace ntfstest;

namespace {

constexpr uint32_t kCluster = 4096, kRecord = 1024;

}  // namespace

TEST(MftReaderVolume, RecordOffsetsFollowTheMftRuns) {
    // $MFT data: 4 clusters at LCN 100, then 8 at LCN 500 (1024-byte records, 4096-byte
    // clusters: 16 records, then 32 more).
    HandVolume vol(600, 100);
    Bytes data = NonResident(ATTR_DATA, {0x11, 4, 100, 0x21, 8, 0x90, 0x01, 0x00}, 0, 12 * kCluster);
    Bytes bitmap = Resident(ATTR_BITMAP, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    vol.Put(100 * kCluster, Protect(WithRecordNumber(Record({FileName(u"$MFT", 5), data, bitmap}, 1), 0)));
    TMftReader reader(vol.Open());
    ASSERT_EQ(reader.MftRecSize(), kRecord);
    ASSERT_EQ(reader.ClusterSize(), kCluster);
    EXPECT_EQ(reader.MftSize(), 12 * int64_t(kCluster));
    ASSERT_EQ(reader.MftRunList().size(), 2u);
    EXPECT_EQ(reader.GetMftRecOffset(15), 424960);
    EXPECT_EQ(reader.GetMftRecOffset(16), 2048000);
    // Past the runs: the contiguous formula.
    EXPECT_EQ(reader.GetMftRecOffset(48), 100 * int64_t(kCluster) + 48 * int64_t(kRecord));
    // A record number whose byte position 64 bits cannot hold is no record.
    for (int64_t ref : {int64_t(INT64_MAX), int64_t(INT64_MAX) / kRecord + 1, int64_t(-1)})
        EXPECT_EQ(reader.GetMftRecOffset(ref), -1) << ref;
    // The resident bitmap byte for byte.
    EXPECT_EQ(reader.MftBitmap(), (std::vector<uint8_t>{0xFF, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST(MftReaderVolume, ASparseRunOfTheMftHoldsNoRecord) {
    HandVolume vol(300, 100);
    // 4 clusters at 100, 4 sparse, 4 at 200.
    Bytes data = NonResident(ATTR_DATA, {0x11, 4, 100, 0x01, 4, 0x11, 4, 100, 0x00}, 0, 12 * kCluster);
    vol.Put(100 * kCluster, Protect(WithRecordNumber(Record({FileName(u"$MFT", 5), data}, 1), 0)));
    TMftReader reader(vol.Open());
    ASSERT_EQ(reader.MftRunList().size(), 3u);
    EXPECT_EQ(reader.GetMftRecOffset(20), -1);
    EXPECT_EQ(reader.OpenMftRec(reader.GetMftRecOffset(20)), nullptr);
    EXPECT_EQ(reader.GetMftRecOffset(32), 200 * int64_t(kCluster));
}

TEST(MftReaderVolume, AnExtensionRecordServesOnlyItsOwnBaseRecord) {
    HandVolume vol(200, 100);
    Bytes mftData = NonResident(ATTR_DATA, {0x11, 16, 100, 0x00}, 0, 16 * kCluster);
    vol.Put(100 * kCluster, Protect(WithRecordNumber(Record({FileName(u"$MFT", 5), mftData}, 1), 0)));
    // Record 40: a base record whose list names $DATA extents in record 41 (its own extension)
    // and in record 42 (an extension record of record 43).
    Bytes list;
    for (const Bytes& e : {ListEntry(ATTR_FILE_NAME, 40, 1), ListEntry(ATTR_DATA, 41, 0),
                           ListEntry(ATTR_DATA, 42, 0, 4)})
        list.insert(list.end(), e.begin(), e.end());
    vol.Put(100 * kCluster + 40 * kRecord,
            Protect(WithRecordNumber(Record({Resident(ATTR_ATTRIBUTE_LIST, list), WithId(FileName(u"f.bin", 5), 1)}, 0), 40)));
    vol.Put(100 * kCluster + 41 * kRecord,
            Protect(WithRecordNumber(Record({NonResident(ATTR_DATA, {0x11, 4, 50, 0x00}, 0, 8 * kCluster)}, 0, kRecord, 40), 41)));
    vol.Put(100 * kCluster + 42 * kRecord,
            Protect(WithRecordNumber(Record({NonResident(ATTR_DATA, {0x11, 4, 60, 0x00}, 4, 0)}, 0, kRecord, 43), 42)));
    TMftReader reader(vol.Open());
    bool scs = false;
    PNtfsFileInfo fi = reader.ReadFileInfo(reader.GetMftRecOffset(40), 0, scs);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(fi->RecordNo, 40);
    EXPECT_EQ(reader.GetFileName(fi), u"f.bin");
    TRunList runs = reader.GetFileRunList(fi);
    ASSERT_EQ(runs.size(), 1u);  // record 42 belongs to record 43
    EXPECT_EQ(runs[0].LCN, 50);
    EXPECT_EQ(reader.GetFileSize(fi), 8 * int64_t(kCluster));
    FreeNtfsFileInfo(fi);

    // A record read with Flags 1 that is an extension record: nil, yet read.
    PNtfsFileInfo ext = reader.ReadFileInfo(reader.GetMftRecOffset(41), 1, scs);
    EXPECT_EQ(ext, nullptr);
    EXPECT_TRUE(scs);
}

TEST(MftReaderVolume, AnUnreadableOrImpossibleBootSectorLeavesTheReaderEmpty) {
    TMftReader none(INVALID_HANDLE_VALUE);
    EXPECT_EQ(none.ClusterSize(), 0u);
    EXPECT_EQ(none.MftRecSize(), 0u);
    EXPECT_EQ(none.OpenMftRec(0), nullptr);
    HandVolume vol(64, 4);
    Bytes boot(512, 0);
    vol.Put(0, boot);  // zero geometry
    TMftReader reader(vol.Open());
    EXPECT_EQ(reader.ClusterSize(), 0u);
    EXPECT_EQ(reader.MftRecSize(), 0u);
    bool scs = true;
    EXPECT_EQ(reader.ReadFileInfo(0, 0, scs), nullptr);
    EXPECT_FALSE(scs);
}

TEST(MftReaderVolume, OlderRecordHeadersHaveNoRecordNumber) {
    // Older volumes keep the update-sequence array at offset 42, over the place where newer
    // headers hold the record's own number: the reader must not take those bytes for it, or
    // it would refuse the record's genuine extension records.
    HandVolume vol(200, 100);
    Bytes mftData = NonResident(ATTR_DATA, {0x11, 16, 100, 0x00}, 0, 16 * kCluster);
    vol.Put(100 * kCluster, Protect(WithRecordNumber(Record({FileName(u"$MFT", 5), mftData}, 1), 0)));
    Bytes list;
    for (const Bytes& e : {ListEntry(ATTR_FILE_NAME, 40, 1), ListEntry(ATTR_DATA, 41, 0)})
        list.insert(list.end(), e.begin(), e.end());
    Bytes base = Record({Resident(ATTR_ATTRIBUTE_LIST, list), WithId(FileName(u"old.bin", 5), 1)}, 0);
    Put16(base, 4, 42);  // the array at 42, its entries over bytes 44 to 47
    vol.Put(100 * kCluster + 40 * kRecord, Protect(base));
    vol.Put(100 * kCluster + 41 * kRecord,
            Protect(WithRecordNumber(Record({NonResident(ATTR_DATA, {0x11, 4, 50, 0x00}, 0, 4 * kCluster)}, 0, kRecord, 40), 41)));
    TMftReader reader(vol.Open());
    bool scs = false;
    PNtfsFileInfo fi = reader.ReadFileInfo(reader.GetMftRecOffset(40), 0, scs);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(fi->RecordNo, -1);
    TRunList runs = reader.GetFileRunList(fi);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].LCN, 50);
    FreeNtfsFileInfo(fi);
}

namespace {

// A volume whose $MFT is one run of 16 clusters at LCN 100 (64 records), with the given
// records written at their places.
struct TListVolume {
    HandVolume vol{400, 100};
    TListVolume() {
        Bytes mftData = NonResident(ATTR_DATA, {0x11, 16, 100, 0x00}, 0, 16 * kCluster);
        Put(0, Record({FileName(u"$MFT", 5), mftData}, 1));
    }
    void Put(uint32_t no, const Bytes& record) {
        vol.Put(100 * kCluster + no * kRecord, Protect(WithRecordNumber(record, no)));
    }
    // An extension record of `base` holding one unnamed $DATA extent of `clusters` clusters
    // at `lcn` from `vcn` on.
    void Extent(uint32_t no, uint64_t base, int64_t vcn, uint8_t lcn, uint8_t clusters) {
        Put(no, Record({NonResident(ATTR_DATA, {0x11, clusters, lcn, 0x00}, vcn, vcn ? 0 : 8 * kCluster)},
                       0, kRecord, base | (uint64_t(1) << 48)));
    }
};

std::vector<int64_t> Lcns(const TRunList& runs) {
    std::vector<int64_t> out;
    for (const TDataRun& r : runs) out.push_back(r.LCN);
    return out;
}

}  // namespace

TEST(MftReaderVolume, AListWalkEndsAtTheFirstDataEntryThatDoesNotContinueTheRuns) {
    struct TCase {
        const char* what;
        std::vector<Bytes> entries;
        std::vector<int64_t> lcns;
    };
    Bytes named = ListEntry(ATTR_DATA, 45, 7);
    named[6] = 4;  // a named stream's extent: not the file's own data, passed over unread
    const TCase cases[] = {
        {"extents that continue", {ListEntry(ATTR_DATA, 41, 0), ListEntry(ATTR_DATA, 42, 0, 4)}, {50, 60}},
        {"a named stream between", {ListEntry(ATTR_DATA, 41, 0), named, ListEntry(ATTR_DATA, 42, 0, 4)}, {50, 60}},
        {"a repeat", {ListEntry(ATTR_DATA, 41, 0), ListEntry(ATTR_DATA, 41, 0), ListEntry(ATTR_DATA, 42, 0, 4)}, {50}},
        {"a gap", {ListEntry(ATTR_DATA, 41, 0), ListEntry(ATTR_DATA, 42, 0, 5)}, {50}},
        {"an entry whose extent starts elsewhere", {ListEntry(ATTR_DATA, 41, 0), ListEntry(ATTR_DATA, 43, 0, 4)}, {50}},
        {"another file's extension", {ListEntry(ATTR_DATA, 41, 0), ListEntry(ATTR_DATA, 44, 0, 4), ListEntry(ATTR_DATA, 42, 0, 4)}, {50}},
        {"a base record", {ListEntry(ATTR_DATA, 41, 0), ListEntry(ATTR_DATA, 46, 0, 4)}, {50}},
    };
    for (const TCase& c : cases) {
        TListVolume v;
        Bytes list;
        for (const Bytes& e : c.entries) list.insert(list.end(), e.begin(), e.end());
        v.Put(40, Record({Resident(ATTR_ATTRIBUTE_LIST, list), WithId(FileName(u"f.bin", 5), 1)}, 0));
        v.Extent(41, 40, 0, 50, 4);
        v.Extent(42, 40, 4, 60, 4);
        v.Extent(43, 40, 6, 70, 4);  // listed at VCN 4, but holds VCN 6 on
        v.Extent(44, 39, 4, 80, 4);
        v.Put(46, Record({NonResident(ATTR_DATA, {0x11, 4, 90, 0x00}, 4, 0)}, 0));
        TMftReader reader(v.vol.Open());
        bool scs = false;
        PNtfsFileInfo fi = reader.ReadFileInfo(reader.GetMftRecOffset(40), 0, scs);
        ASSERT_NE(fi, nullptr) << c.what;
        EXPECT_EQ(Lcns(reader.GetFileRunList(fi)), c.lcns) << c.what;
        EXPECT_EQ(reader.GetFileSize(fi), 8 * int64_t(kCluster)) << c.what;
        FreeNtfsFileInfo(fi);
    }
}

TEST(MftReaderVolume, ABaseRecordIsNoExtensionOfTheMft) {
    // Record 0's list names its own first extent and, for VCN 16 on, record 12: a base record
    // of another file (its base reference is 0, as record 0's number is).
    TListVolume v;
    Bytes list;
    for (const Bytes& e : {ListEntry(ATTR_FILE_NAME, 0, 1), ListEntry(ATTR_DATA, 0, 2),
                           ListEntry(ATTR_DATA, 12, 0, 16)})
        list.insert(list.end(), e.begin(), e.end());
    Bytes mftData = NonResident(ATTR_DATA, {0x11, 16, 100, 0x00}, 0, 20 * kCluster);
    v.Put(0, Record({Resident(ATTR_ATTRIBUTE_LIST, list), WithId(FileName(u"$MFT", 5), 1),
                     WithId(mftData, 2)}, 1));
    v.Put(12, Record({FileName(u"other.bin", 5), NonResident(ATTR_DATA, {0x11, 4, 120, 0x00}, 16, 0)}, 1));
    TMftReader reader(v.vol.Open());
    EXPECT_EQ(Lcns(reader.MftRunList()), (std::vector<int64_t>{100}));
}

TEST(MftReaderVolume, RunsFarPastAVolumeOfUnknownSizeAreNoRead) {
    // A boot sector with no total size does not bound the runs; an $MFT bitmap run at a
    // cluster whose byte offset 64 bits cannot hold is not read.
    TListVolume v;
    Bytes boot(512, 0);
    TNTFS_BPB bpb{};
    bpb.BytesPerSector = 512;
    bpb.SectorsPerCluster = 8;
    bpb.TotalSectors = 0;
    bpb.MFTStart = 100;
    bpb.ClustersPerFile = 0xF6;
    std::memcpy(boot.data(), &bpb, sizeof bpb);
    v.vol.Put(0, boot);
    // One cluster at LCN 2^52 (byte 2^64).
    Bytes far = NonResident(ATTR_BITMAP, {0x71, 1, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, 0, 8);
    Bytes mftData = NonResident(ATTR_DATA, {0x11, 16, 100, 0x00}, 0, 16 * kCluster);
    v.Put(0, Record({FileName(u"$MFT", 5), mftData, far}, 1));
    TMftReader reader(v.vol.Open());
    EXPECT_EQ(reader.MftRecSize(), kRecord);
    EXPECT_TRUE(reader.MftBitmap().empty());
    EXPECT_EQ(Lcns(reader.MftRunList()), (std::vector<int64_t>{100}));
}

TEST(MftReaderVolume, EntriesNamingOneRecordReadItOnce) {
    // Record 40's list names record 41 32,768 times for its $FILE_NAME, which record 41 does
    // not hold: the look-up reads the list and record 41 once, not once per entry.
    TListVolume v;
    Bytes list;
    for (int k = 0; k < 32768; ++k) {
        Bytes e = ListEntry(ATTR_FILE_NAME, 41, 0);
        list.insert(list.end(), e.begin(), e.end());
    }
    v.vol.Put(120 * kCluster, list);
    v.Put(40, Record({NonResident(ATTR_ATTRIBUTE_LIST, {0x22, 0x00, 0x01, 120, 0x00, 0x00}, 0, int64_t(list.size())),
                      FileName(u"f.bin", 5)}, 0));
    v.Extent(41, 40, 0, 50, 4);
    TMftReader reader(v.vol.Open());
    bool scs = false;
    PNtfsFileInfo fi = reader.ReadFileInfo(reader.GetMftRecOffset(40), 0, scs);
    ASSERT_NE(fi, nullptr);
    uint64_t reads = 0;
    {
        testsupport::StandInScope faults;
        plat::posix::SetVolumeReadHook([&](char16_t, int64_t, uint32_t) { ++reads; });
        EXPECT_EQ(reader.GetFileName(fi), u"");
    }
    EXPECT_LE(reads, 4u);  // the list's run, record 41
    FreeNtfsFileInfo(fi);
}
