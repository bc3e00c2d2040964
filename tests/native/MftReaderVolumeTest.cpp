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
