// NTFS records on hand-made bytes: the update-sequence fixup, the mapping-pairs decoders, the
// record parse into items (slot rule, names, streams) and a table of corrupt records.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "support/NtfsRecordBuilder.h"

using namespace delvora;

namespace {

using namespace ntfstest;

// Only these three fields are set; the rest stay zero from the memset. The defaults give 512 * 8 =
// 4096-byte clusters, and the tests vary just the sector size.
std::unique_ptr<TNtfsVolumeInfo> Vol(uint64_t bytesPerSector = 512) {
    auto v = std::make_unique<TNtfsVolumeInfo>();
    std::memset(v.get(), 0, sizeof(TNtfsVolumeInfo));
    v->BytesPerSector = bytesPerSector;
    v->SectorsPerCluster = 8;
    v->BytesPerMftRecord = 1024;
    return v;
}

// Reads up to the first zero unit, so the item's name must be terminated. A unit of 128 or more
// becomes '?', which keeps the result plain ASCII for the comparisons.
std::string Name(PFileInfo item) {
    std::string s;
    for (const char16_t* p = item->Name; *p; ++p) s += char(*p < 128 ? *p : '?');
    return s;
}

// Owns what a parse produces. The destructor frees the items of both lists, so an item must sit in
// one list only or it would be freed twice. With 100 slots, the record numbers used with it must
// stay below 100.
struct Parsed {
    TPointerList inodes = TPointerList(100, nullptr);
    vcl::TList extra;
    bool ok = false;
    ~Parsed() {
        for (PFileInfo p : inodes) FreeFileInfo(p);
        for (int i = 0; i < extra.Count(); ++i) FreeFileInfo(static_cast<PFileInfo>(extra.Get(i)));
    }
    PFileInfo Extra(int i) const { return static_cast<PFileInfo>(extra.Get(i)); }
};

// Parses one record into p. The private copy dies on return, so resident data cannot be reached
// through it: tests take DataOffsetInMFT and look in the rec they still hold.
void Build(Parsed& p, const Bytes& rec, uint64_t no = 40) {
    // The record is parsed from a buffer of exactly its size, so any read past it is caught.
    auto exact = std::make_unique<uint8_t[]>(rec.size());
    std::memcpy(exact.get(), rec.data(), rec.size());
    p.ok = BuildRecordItems(&p.inodes, no, p.inodes.size(), nullptr, exact.get(), rec.size(),
                            &p.extra);
}

// NextVcn is the exclusive end of a run, so a run's length is its NextVcn less that of the run
// before: (1000, 100) then (800, 160) means 100 clusters, then 60.
std::vector<std::pair<uint64_t, uint64_t>> Runs(PFileSegmentListData s) {  // (Lcn, NextVcn)
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (; s; s = s->Next) out.emplace_back(s->Lcn, s->NextVcn);
    return out;
}

}  // namespace

// ---- fixup

TEST(NtfsFixup, RejectsWhatIsNotAFileRecord) {
    auto vol = Vol();
    Bytes zero(1024, 0);
    EXPECT_FALSE(ApplyMftFixup(*vol, zero.data(), zero.size()));
    // The record is protected first, so its update sequence is in order and the signature is the
    // one thing wrong with it. The comparison is case-sensitive: "file" fails.
    Bytes r = Protect(Record({}));
    std::memcpy(r.data(), "file", 4);
    EXPECT_FALSE(ApplyMftFixup(*vol, r.data(), r.size()));
    std::memcpy(r.data(), "BAAD", 4);
    EXPECT_FALSE(ApplyMftFixup(*vol, r.data(), r.size()));
    EXPECT_FALSE(ApplyMftFixup(*vol, nullptr, 1024));
    EXPECT_FALSE(ApplyMftFixup(*vol, r.data(), 15));
}

TEST(NtfsFixup, RestoresTheLastWordOfEachStride) {
    auto vol = Vol();
    Bytes plain = Record({FileName(u"a.txt", 5)});
    // 510 and 1022 are the last two bytes of the two 512-byte strides. Protect saves these words
    // in the update sequence array and puts kUsn in their place; the fixup has to reverse that.
    Put16(plain, 510, 0x1234);
    Put16(plain, 1022, 0x5678);
    Bytes r = Protect(plain);
    EXPECT_EQ(Get16(r, 510), kUsn);
    ASSERT_TRUE(ApplyMftFixup(*vol, r.data(), r.size()));
    EXPECT_EQ(Get16(r, 510), 0x1234);
    EXPECT_EQ(Get16(r, 1022), 0x5678);
    // The comparison starts at byte 56, behind the array in which Protect stored the saved words,
    // because the fixup does not undo that part.
    EXPECT_TRUE(std::equal(r.begin() + 56, r.end(), plain.begin() + 56));
}

// The fixup works in place, stride by stride, and does not roll back. After a failure the buffer
// is neither the bytes read from disk nor a usable record, so a caller must drop it or read it
// again.
TEST(NtfsFixup, AMismatchInTheSecondStrideFailsAfterTheFirstWasRestored) {
    auto vol = Vol();
    Bytes plain = Record({});
    Put16(plain, 510, 0x1234);
    Bytes r = Protect(plain);
    Put16(r, 1022, 0x9999);
    EXPECT_FALSE(ApplyMftFixup(*vol, r.data(), r.size()));
    EXPECT_EQ(Get16(r, 510), 0x1234);
}

TEST(NtfsFixup, StrideIs512BytesWhateverTheSectorSize) {
    // A 4096-byte record on a volume with 4096-byte sectors: nine entries, one per 512 bytes.
    auto vol = Vol(4096);
    Bytes plain = Record({FileName(u"big", 5)}, 1, 4096);
    // One entry for the sequence number plus 4096 / 512 = 8 saved words.
    ASSERT_EQ(Get16(plain, 6), 9);
    for (size_t k = 1; k <= 8; ++k) Put16(plain, k * 512 - 2, uint16_t(0x100 + k));
    Bytes r = Protect(plain);
    ASSERT_TRUE(ApplyMftFixup(*vol, r.data(), r.size()));
    for (size_t k = 1; k <= 8; ++k) EXPECT_EQ(Get16(r, k * 512 - 2), 0x100 + k);
    // The same protected bytes as before with only the sector size changed to 1: the volume's
    // value is still checked, though it does not set the stride.
    auto tiny = Vol(1);
    Bytes r2 = Protect(plain);
    EXPECT_FALSE(ApplyMftFixup(*tiny, r2.data(), r2.size()));
}

TEST(NtfsFixup, AnUpdateSequenceThatDoesNotFitIsRejectedBeforeAnythingChanges) {
    auto vol = Vol();
    Bytes r = Protect(Record({}));
    Bytes before = r;
    // A count of 4 is the sequence number plus three saved words, and 3 * 512 = 1536 is more than
    // 1024.
    Put16(r, 6, 4);  // three strides do not fit 1024 bytes
    // Taken after the edit, so the comparison shows that the rejected call wrote nothing: the
    // sizes must be checked before the first word is restored.
    Bytes copy = r;
    EXPECT_FALSE(ApplyMftFixup(*vol, r.data(), r.size()));
    EXPECT_EQ(r, copy);
    r = before;
    // A count of 0 has no room even for the sequence number, and count - 1, the number of strides,
    // would go below zero.
    Put16(r, 6, 0);
    EXPECT_FALSE(ApplyMftFixup(*vol, r.data(), r.size()));
    r = before;
    // Three 2-byte entries from 1020 would end at 1026, two bytes past the record.
    Put16(r, 4, 1020);  // the array runs past the record
    EXPECT_FALSE(ApplyMftFixup(*vol, r.data(), r.size()));
    r = before;
    Put16(r, 6, 1);  // no stride protected: nothing to do
    EXPECT_TRUE(ApplyMftFixup(*vol, r.data(), r.size()));
    // A record read short of its size: the strides do not fit what was given.
    r = before;
    auto exact = std::make_unique<uint8_t[]>(600);
    // The count still says two strides, 1024 bytes, but 600 bytes hold only the first one. The
    // length passed in decides, not the size the record claims.
    std::memcpy(exact.get(), r.data(), 600);
    EXPECT_FALSE(ApplyMftFixup(*vol, exact.get(), 600));
}

// A positive value counts clusters: 2 * 512 * 1 = 1024. A negative one is a power of two in bytes:
// 246 is 0xF6, -10 as a signed byte, so 2^10 = 1024, and 4294967286 is the same -10 widened to 32
// bits. 0xF4 is -12, so 2^12 = 4096 even with clusters of 512 * 128 bytes.
TEST(NtfsRecordSize, FollowsTheClustersPerFileRule) {
    EXPECT_EQ(MftRecordSizeOf(246, 512, 8), 1024u);
    EXPECT_EQ(MftRecordSizeOf(4294967286u, 512, 8), 1024u);
    EXPECT_EQ(MftRecordSizeOf(1, 4096, 1), 4096u);
    EXPECT_EQ(MftRecordSizeOf(2, 512, 1), 1024u);
    EXPECT_EQ(MftRecordSizeOf(0xF4, 512, 128), 4096u);
}

// ---- mapping pairs

TEST(NtfsMappingPairs, TheReaderDecodesTheExample) {
    // No volume is needed: DecompressRunList works on the attribute bytes in memory, so an invalid
    // handle will do.
    TMftReader reader(INVALID_HANDLE_VALUE);
    // The low half of a header byte gives the size of the length field, the high half that of the
    // offset field. 0x21: 0x10 = 16 clusters at 0x0100 = 256. 0x11: 8 clusters at 256 + (0xF0 =
    // -16) = 240. 0x01: 4 clusters without an offset, a sparse run, reported as LCN -1. 0x00 ends
    // the list.
    Bytes pairs = {0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xF0, 0x01, 0x04, 0x00};
    Bytes a = NonResident(ATTR_DATA, pairs, 0, 28 * 4096);
    TRunList runs = reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(a.data()));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].VCN, 0);
    EXPECT_EQ(runs[0].LCN, 256);
    EXPECT_EQ(runs[0].Length, 16u);
    EXPECT_EQ(runs[1].VCN, 16);
    EXPECT_EQ(runs[1].LCN, 240);
    EXPECT_EQ(runs[1].Length, 8u);
    EXPECT_EQ(runs[2].VCN, 24);
    EXPECT_EQ(runs[2].LCN, -1);
    EXPECT_EQ(runs[2].Length, 4u);

    // A start VCN of 100 moves the VCNs but not the LCNs, as the first offset counts from cluster
    // 0. The third run starts at 100 + 16 + 8 = 124.
    Bytes shifted = NonResident(ATTR_DATA, pairs, 100, 0);
    runs = reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(shifted.data()));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].VCN, 100);
    EXPECT_EQ(runs[0].LCN, 256);
    EXPECT_EQ(runs[2].VCN, 124);
}

TEST(NtfsMappingPairs, TheReaderStopsAtAMalformedPairAndTakesWideLengths) {
    TMftReader reader(INVALID_HANDLE_VALUE);
    Bytes a = NonResident(ATTR_DATA, {0x11, 0x04, 0x10, 0x20, 0x05, 0x00}, 0, 0);
    TRunList runs = reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(a.data()));
    ASSERT_EQ(runs.size(), 1u);  // 0x20: a length field of 0 bytes ends the list
    EXPECT_EQ(runs[0].LCN, 16);

    // 2^32 + 1 sparse clusters: more than one run's length holds.
    Bytes wide = NonResident(ATTR_DATA, {0x05, 0x01, 0, 0, 0, 0x01, 0x11, 0x01, 0x01, 0x00}, 0, 0);
    // The length 2^32 + 1 is split into 2^32 - 1 and 2, both sparse. The following run must start
    // at VCN 2^32 + 1, which shows that no cluster was lost or counted twice in the split.
    runs = reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(wide.data()));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].Length, 0xFFFFFFFFu);
    EXPECT_EQ(runs[1].Length, 2u);
    EXPECT_EQ(runs[1].LCN, -1);
    EXPECT_EQ(runs[2].VCN, int64_t((uint64_t(1) << 32) + 1));

    // A field wider than 8 bytes ends the list; so does one that reaches the attribute's end.
    Bytes nine = NonResident(ATTR_DATA, {0x11, 0x04, 0x10, 0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 0, 0);
    // In 0x19 the length field is 9 bytes wide. The run of 4 clusters decoded before it is kept.
    EXPECT_EQ(reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(nine.data())).size(), 1u);
    // A resident attribute holds a value instead of mapping pairs, so the result is an empty list
    // and its value bytes are not decoded as runs.
    Bytes resident = Resident(ATTR_DATA, {1, 2, 3});
    EXPECT_TRUE(reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(resident.data())).empty());
}

TEST(NtfsMappingPairs, TheReaderSplitsARunLongerThanItsLengthHolds) {
    // The reader's run length is 32-bit: a longer run becomes runs of at most 2^32 - 1
    // clusters that cover the same VCNs and LCNs; the base of the next offset stays the
    // long run's first cluster.
    constexpr int64_t kMax = 0xFFFFFFFF, k4G = int64_t(1) << 32;
    struct Case {
        const char* what;
        Bytes pairs;
        std::vector<std::array<int64_t, 3>> runs;  // VCN, LCN, length
    };
    // First case: 0x10 + 2^32 clusters split into 2^32 - 1 and 17; the sparse run leaves the
    // offset base at 0, so the next run is at 100. Second case: 2 * 2^32 + 5 less two full runs of
    // 2^32 - 1 leaves 7, and the next offset of 16 is added to 4096, not to the start of the last
    // piece, giving 4112.
    const std::vector<Case> cases = {
        {"a sparse run of 2^32 + 16 clusters, then 8 clusters at 100",
         {0x05, 0x10, 0x00, 0x00, 0x00, 0x01, 0x21, 0x08, 0x64, 0x00, 0x00},
         {{0, -1, kMax}, {kMax, -1, 17}, {k4G + 16, 100, 8}}},
        {"2 * 2^32 + 5 clusters at 4096, then 3 clusters at 4096 + 16",
         {0x25, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x10, 0x11, 0x03, 0x10, 0x00},
         {{0, 4096, kMax},
          {kMax, 4096 + kMax, kMax},
          {2 * kMax, 4096 + 2 * kMax, 7},
          {2 * k4G + 5, 4112, 3}}},
        {"2^32 - 1 clusters fit in one run", {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {{0, -1, kMax}}},
        {"a run past VCN 2^40 ends the list",
         {0x11, 0x04, 0x10, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x01, 0x01, 0x00},
         {{0, 16, 4}}},
        {"a run whose clusters no LCN reaches ends the list",
         {0x11, 0x04, 0x10, 0x85, 0x00, 0x00, 0x00, 0x00, 0x02, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0x7F, 0x00},
         {{0, 16, 4}}},
    };
    TMftReader reader(INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes a = NonResident(ATTR_DATA, c.pairs, 0, 0);
        TRunList runs = reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(a.data()));
        // The last two cases keep just the 4 clusters at 16. In one, the next run has 2^40 + 1
        // clusters and so ends past the VCN limit. In the other, the offset 2^63 - 32 added to 16
        // still fits a signed 64-bit LCN, but 2^33 clusters from there do not.
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].VCN, c.runs[i][0]) << i;
            EXPECT_EQ(runs[i].LCN, c.runs[i][1]) << i;
            EXPECT_EQ(int64_t(runs[i].Length), c.runs[i][2]) << i;
        }
    }
    // The scan's own decoding of the first case ends its runs at the same VCNs.
    TInodeData ctx;
    // The scan stores a 64-bit end VCN per run instead of a 32-bit length, so the long run stays
    // whole: two segments here against the reader's three.
    const Bytes& pairs = cases[0].pairs;
    EXPECT_TRUE(AddStreamRuns(ctx, u"", ATTR_DATA, pairs.data(), uint32_t(pairs.size()), 0, 0));
    ASSERT_NE(ctx.Streams, nullptr);
    EXPECT_EQ(Runs(ctx.Streams->Segments),
              (std::vector<std::pair<uint64_t, uint64_t>>{{SPARSE_LCN, k4G + 16}, {100, k4G + 24}}));
    FreeStreamEntries(ctx, true);
}

TEST(NtfsMappingPairs, APresentZeroOffsetIsASparseRunForTheReaderAndTheScan) {
    // 4 clusters at 16; 2 clusters with a one-byte offset field of 0; 3 clusters at 16 + 5.
    const Bytes pairs = {0x11, 0x04, 0x10, 0x11, 0x02, 0x00, 0x11, 0x03, 0x05, 0x00};
    TMftReader reader(INVALID_HANDLE_VALUE);
    Bytes a = NonResident(ATTR_DATA, pairs, 0, 0);
    TRunList runs = reader.DecompressRunList(reinterpret_cast<const TMftAttr*>(a.data()));
    ASSERT_EQ(runs.size(), 3u);
    // Taken as a plain offset, the 0 would place the second run at 16 again, on top of the first.
    // Read as sparse it leaves the base alone, so the third run is at 16 + 5 = 21.
    const int64_t want[3][3] = {{0, 16, 4}, {4, -1, 2}, {6, 21, 3}};  // VCN, LCN, length
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].VCN, want[i][0]) << i;
        EXPECT_EQ(runs[i].LCN, want[i][1]) << i;
        EXPECT_EQ(int64_t(runs[i].Length), want[i][2]) << i;
    }

    TInodeData ctx;
    EXPECT_TRUE(AddStreamRuns(ctx, u"", ATTR_DATA, pairs.data(), uint32_t(pairs.size()), 0, 0));
    ASSERT_NE(ctx.Streams, nullptr);
    size_t i = 0;
    for (PFileSegmentListData s = ctx.Streams->Segments; s; s = s->Next, ++i) {
        // Stops the test before runs[i] is read out of range, should the scan yield more runs than
        // the reader.
        ASSERT_LT(i, runs.size());
        // The two decoders mark a sparse run differently, the reader with a negative LCN and the
        // scan with SPARSE_LCN, and one stores a length where the other stores an end. Both are
        // converted before comparing.
        EXPECT_EQ(s->Lcn, runs[i].LCN < 0 ? SPARSE_LCN : uint64_t(runs[i].LCN)) << i;
        EXPECT_EQ(s->NextVcn, uint64_t(runs[i].VCN) + runs[i].Length) << i;
    }
    // The loop alone would pass if the scan's chain ended early; the count catches that.
    EXPECT_EQ(i, runs.size());
    FreeStreamEntries(ctx, true);
}

TEST(NtfsMappingPairs, StreamRunsKeepSparseRunsAndTheirBase) {
    TInodeData ctx;
    // 100 clusters at 1000; 50 sparse (L=2, O=0); 10 clusters at 1000 - 200.
    Bytes pairs = {0x21, 100, 0xE8, 0x03, 0x02, 50, 0, 0x21, 10, 0x38, 0xFF, 0x00};
    // The 0 after 50 is the high byte of a 2-byte length (header 0x02), not the end of the list.
    // The last pair's offset 0xFF38 is -200, counted from 1000 because the sparse run did not move
    // the base.
    EXPECT_TRUE(AddStreamRuns(ctx, u"", ATTR_DATA, pairs.data(), uint32_t(pairs.size()), 0, 12345));
    ASSERT_NE(ctx.Streams, nullptr);
    // 100 + 10: the 50 sparse clusters take no space on disk and are left out, though they do
    // count in NextVcn.
    EXPECT_EQ(ctx.Streams->Clusters, 110u);
    EXPECT_EQ(ctx.Streams->Size, 12345u);
    auto runs = Runs(ctx.Streams->Segments);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], std::make_pair(uint64_t(1000), uint64_t(100)));
    EXPECT_EQ(runs[1], std::make_pair(SPARSE_LCN, uint64_t(150)));
    EXPECT_EQ(runs[2], std::make_pair(uint64_t(800), uint64_t(160)));

    // A second extent that continues the chain joins it; one with a gap is dropped.
    Bytes more = {0x11, 5, 0x10, 0x00};
    // The chain ends at VCN 160, so an extent starting there joins it. Its offsets count from 0
    // again, not from the 800 of the run before: 0x10 gives LCN 16, and the new end is 165.
    EXPECT_TRUE(AddStreamRuns(ctx, u"", ATTR_DATA, more.data(), 4, 160, 0));
    EXPECT_FALSE(AddStreamRuns(ctx, u"", ATTR_DATA, more.data(), 4, 999, 0));
    runs = Runs(ctx.Streams->Segments);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[3], std::make_pair(uint64_t(16), uint64_t(165)));
    // Still one entry: both later calls found the unnamed stream instead of adding a second one.
    EXPECT_EQ(ctx.Streams->Next, nullptr);

    // A named stream gets its own entry, at the head; names match without regard to case.
    EXPECT_TRUE(AddStreamRuns(ctx, u"Meta", ATTR_DATA, more.data(), 4, 0, 7));
    // Starts at VCN 5, where the 5 clusters of "Meta" end, so it joins that entry for 10 clusters
    // in all. The entry keeps the spelling it was created with.
    EXPECT_TRUE(AddStreamRuns(ctx, u"META", ATTR_DATA, more.data(), 4, 5, 0));
    EXPECT_EQ(ctx.Streams->StreamName, u"Meta");
    EXPECT_EQ(ctx.Streams->Clusters, 10u);
    EXPECT_EQ(ctx.Streams->Next->Next, nullptr);
    FreeStreamEntries(ctx, true);
    // The call resets the list head as well, so the same context can be filled again.
    EXPECT_EQ(ctx.Streams, nullptr);
}

// On a bad pair AddStreamRuns returns false but keeps the runs already decoded, so a caller may
// find a stream entry after a failure and still has to free it.
TEST(NtfsMappingPairs, ACutOrWideFieldKeepsTheRunsBeforeIt) {
    TInodeData ctx;
    // 0x31 asks for one length byte and three offset bytes, but a single offset byte is left.
    Bytes cut = {0x11, 4, 0x10, 0x31, 8, 1};  // the second pair's offset reaches the end
    EXPECT_FALSE(AddStreamRuns(ctx, u"", ATTR_DATA, cut.data(), uint32_t(cut.size()), 0, 0));
    EXPECT_EQ(Runs(ctx.Streams->Segments).size(), 1u);
    // Needed between the parts: they use the same unnamed stream, and runs left over from one
    // would make the next start VCN of 0 a gap in the chain.
    FreeStreamEntries(ctx, true);
    Bytes wide = {0x11, 4, 0x10, 0x91, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    EXPECT_FALSE(AddStreamRuns(ctx, u"", ATTR_DATA, wide.data(), uint32_t(wide.size()), 0, 0));
    EXPECT_EQ(Runs(ctx.Streams->Segments).size(), 1u);
    FreeStreamEntries(ctx, true);
    // 0x80 is -128, counted from cluster 0. The entry is created all the same, with no runs, so
    // Segments may be null on a stream that exists.
    Bytes before = {0x11, 4, 0x80, 0x00};  // an offset that moves before cluster 0
    EXPECT_FALSE(AddStreamRuns(ctx, u"", ATTR_DATA, before.data(), 4, 0, 0));
    EXPECT_EQ(ctx.Streams->Segments, nullptr);
    FreeStreamEntries(ctx, true);
    EXPECT_FALSE(AddStreamRuns(ctx, u"", ATTR_DATA, nullptr, 0, 0, 0));
    FreeStreamEntries(ctx, true);
}

// ---- names

TEST(NtfsStreamNames, DisplayNames) {
    TNtfsStream s;
    // Without a stream the result is the file's own name; the short name stands in only when the
    // long one is empty.
    EXPECT_EQ(MakeStreamDisplayName(u"long.txt", u"LONG~1.TXT", nullptr), u"long.txt");
    EXPECT_EQ(MakeStreamDisplayName(u"", u"LONG~1.TXT", nullptr), u"LONG~1.TXT");
    s.StreamType = ATTR_DATA;
    EXPECT_EQ(MakeStreamDisplayName(u"f", u"", &s), u"f");
    s.StreamName = u"meta";
    EXPECT_EQ(MakeStreamDisplayName(u"f", u"", &s), u"f:meta:$DATA");
    s.StreamType = ATTR_INDEX_ALLOCATION;
    s.StreamName = u"$I30";
    // An index allocation named $I30 is the folder's ordinary index, so it shows under the
    // folder's plain name. That match is case-sensitive, unlike the matching of stream names in
    // AddStreamRuns: $i30 below gets the full suffix.
    EXPECT_EQ(MakeStreamDisplayName(u"dir", u"", &s), u"dir");
    s.StreamName = u"$i30";
    EXPECT_EQ(MakeStreamDisplayName(u"dir", u"", &s), u"dir:$i30:$INDEX_ALLOCATION");
    s.StreamType = ATTR_BITMAP;
    s.StreamName = u"$I30";
    EXPECT_EQ(MakeStreamDisplayName(u"dir", u"", &s), u"dir:$I30:$BITMAP");
    s.StreamName = u"";
    // An unnamed stream other than the data keeps an empty part between the two colons, so it
    // cannot be mistaken for the file itself.
    EXPECT_EQ(MakeStreamDisplayName(u"dir", u"", &s), u"dir::$BITMAP");
    // An unknown type has an empty type name. With no stream name either, nothing is appended;
    // with one, the suffix ends in a bare colon.
    s.StreamType = 0x1234;
    EXPECT_EQ(MakeStreamDisplayName(u"x", u"", &s), u"x");
    s.StreamName = u"n";
    EXPECT_EQ(MakeStreamDisplayName(u"x", u"", &s), u"x:n:");
    EXPECT_EQ(AttrTypeName(0x100), u"$LOGGED_UTILITY_STREAM");
    EXPECT_EQ(AttrTypeName(0x110), u"");
}

// ---- records into items

TEST(NtfsRecordItems, AResidentFile) {
    Parsed p;
    Bytes data = {'h', 'e', 'l', 'l', 'o'};
    // The short name (name space 2) comes first, so the long name has to be chosen by its kind and
    // not by its position. The four times differ so that a mix-up of the fields shows.
    Bytes rec = Record({StdInfo(100, 200, 300, 400), FileName(u"HELLO~1.TXT", 7, 2),
                        FileName(u"hello.txt", 7), Resident(ATTR_DATA, data)});
    Build(p, rec);
    ASSERT_TRUE(p.ok);
    PFileInfo item = p.inodes[40];
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Name(item), "hello.txt");
    EXPECT_EQ(item->Size, 5);
    EXPECT_TRUE(item->DataInMFT);
    // The offset counts from the start of the record. The assertion comes first so that the memcmp
    // cannot read beyond rec.
    ASSERT_LE(item->DataOffsetInMFT + 5u, rec.size());
    EXPECT_EQ(0, std::memcmp(rec.data() + item->DataOffsetInMFT, "hello", 5));
    EXPECT_EQ(item->ParentInode, 7u);
    EXPECT_EQ(item->Inode, 40u);
    EXPECT_FALSE(item->InUse);
    EXPECT_FALSE(item->IsDir);
    EXPECT_EQ(item->CreationTime.dwLowDateTime, 100u);
    EXPECT_EQ(item->LastWriteTime.dwLowDateTime, 300u);  // the record's change time
    EXPECT_EQ(item->LastAccessTime.dwLowDateTime, 400u);
    EXPECT_EQ(p.extra.Count(), 0);
}

TEST(NtfsRecordItems, OnlyAShortName) {
    Parsed p;
    Build(p, Record({FileName(u"SHORT.TXT", 9, 2), Resident(ATTR_DATA, {1})}));
    ASSERT_NE(p.inodes[40], nullptr);
    EXPECT_EQ(Name(p.inodes[40]), "SHORT.TXT");
}

TEST(NtfsRecordItems, EmptyRecordsAndExtensionRecords) {
    {
        Parsed p;
        Build(p, Record({StdInfo(1, 2, 3, 4)}));  // deleted, nothing to show: freed
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.inodes[40], nullptr);
        EXPECT_EQ(p.extra.Count(), 0);
    }
    {
        Parsed p;
        Build(p, Record({StdInfo(1, 2, 3, 4)}, 1));  // in use: kept with an empty name
        ASSERT_NE(p.inodes[40], nullptr);
        EXPECT_EQ(p.inodes[40]->Name[0], 0);
        // With no name attribute there is no parent reference, so the item goes under record 5,
        // the root folder.
        EXPECT_EQ(p.inodes[40]->ParentInode, 5u);
    }
    {
        Parsed p;
        // The last argument, 33, is the base record this one extends. Its attributes belong to
        // that file, so the parse succeeds but makes no item, although a name and data are
        // present.
        Build(p, Record({FileName(u"x", 5), Resident(ATTR_DATA, {1})}, 1, 1024, 33));
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.inodes[40], nullptr);
        EXPECT_EQ(p.extra.Count(), 0);
    }
    {
        Parsed p;
        // The flags value 1 means in use without the folder bit, so here IsDir follows from the
        // record number.
        Build(p, Record({FileName(u"root", 5)}, 1), 5);  // record 5 is a folder
        ASSERT_NE(p.inodes[5], nullptr);
        EXPECT_TRUE(p.inodes[5]->IsDir);
    }
}

TEST(NtfsRecordItems, NamedStreamsGoToTheExtraList) {
    Parsed p;
    Bytes main = NonResident(ATTR_DATA, {0x11, 3, 0x20, 0x00}, 0, 10000);
    Bytes ads = NonResident(ATTR_DATA, {0x11, 1, 0x40, 0x00}, 0, 100, u"stream");
    Build(p, Record({FileName(u"f.bin", 5), main, ads}));
    ASSERT_NE(p.inodes[40], nullptr);
    EXPECT_EQ(Name(p.inodes[40]), "f.bin");
    // The size comes from the attribute header, not from the runs: 3 clusters of 4096 bytes would
    // be 12288.
    EXPECT_EQ(p.inodes[40]->Size, 10000);
    EXPECT_EQ(p.inodes[40]->Clusters, 3u);
    ASSERT_EQ(p.extra.Count(), 1);
    EXPECT_EQ(Name(p.Extra(0)), "f.bin:stream:$DATA");
    EXPECT_EQ(p.Extra(0)->Size, 100);
    EXPECT_EQ(Runs(p.Extra(0)->Segments), (std::vector<std::pair<uint64_t, uint64_t>>{{64, 1}}));
}

TEST(NtfsRecordItems, AResidentNamedStreamNeverStandsInForTheFilesData) {
    Parsed p;
    Bytes main = NonResident(ATTR_DATA, {0x11, 3, 0x20, 0x00}, 0, 10000);
    Bytes marker = Resident(ATTR_DATA, {'[', 'Z', 'o', 'n', 'e', ']'}, u"Zone.Identifier");
    Build(p, Record({FileName(u"dl.exe", 5), main, marker}));
    ASSERT_NE(p.inodes[40], nullptr);
    EXPECT_EQ(p.inodes[40]->Size, 10000);
    EXPECT_FALSE(p.inodes[40]->DataInMFT);
    // The small resident stream gets no item of its own either: a named stream reaches the extra
    // list only when it is non-resident.
    EXPECT_EQ(p.extra.Count(), 0);
}

TEST(NtfsRecordItems, ResidentDataBesideANonResidentNamedStreamKeepsItsOwnItem) {
    Parsed p;
    Bytes data = {'o', 'w', 'n'};
    Bytes ads = NonResident(ATTR_DATA, {0x11, 1, 0x40, 0x00}, 0, 5000, u"big");
    Bytes rec = Record({FileName(u"f.txt", 5), Resident(ATTR_DATA, data), ads});
    Build(p, rec);
    PFileInfo item = p.inodes[40];
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Name(item), "f.txt");
    EXPECT_TRUE(item->DataInMFT);
    EXPECT_EQ(item->Size, 3);
    EXPECT_EQ(0, std::memcmp(rec.data() + item->DataOffsetInMFT, "own", 3));
    ASSERT_EQ(p.extra.Count(), 1);
    EXPECT_EQ(Name(p.Extra(0)), "f.txt:big:$DATA");
    EXPECT_FALSE(p.Extra(0)->DataInMFT);
    EXPECT_EQ(p.Extra(0)->Size, 5000);
}

TEST(NtfsRecordItems, AFolderWithAnIndexAllocation) {
    Parsed p;
    Bytes alloc = NonResident(ATTR_INDEX_ALLOCATION, {0x11, 1, 0x50, 0x00}, 0, 4096, u"$I30");
    Bytes bitmap = NonResident(ATTR_BITMAP, {0x11, 1, 0x60, 0x00}, 0, 8, u"$I30");
    // The flags value 2 is the folder bit without the in-use bit: a deleted folder. The index
    // allocation shows as plain "Docs" and takes the slot; the bitmap keeps its suffix and goes to
    // the extra list.
    Build(p, Record({FileName(u"Docs", 5), alloc, bitmap}, 2));
    ASSERT_NE(p.inodes[40], nullptr);
    EXPECT_EQ(Name(p.inodes[40]), "Docs");
    EXPECT_TRUE(p.inodes[40]->IsDir);
    EXPECT_EQ(p.inodes[40]->Size, 4096);
    ASSERT_EQ(p.extra.Count(), 1);
    EXPECT_EQ(Name(p.Extra(0)), "Docs:$I30:$BITMAP");
}

TEST(NtfsRecordItems, ALongNameIsCutTo255Units) {
    Parsed p;
    std::u16string name(250, u'n');
    Bytes ads = NonResident(ATTR_DATA, {0x11, 1, 0x40, 0x00}, 0, 10, u"streamname");
    // 250 units plus ":streamname:$DATA" (17 units) make 267, which is over the limit of 255.
    Build(p, Record({FileName(name, 5), Resident(ATTR_DATA, {1}), ads}, 0, 4096));
    ASSERT_EQ(p.extra.Count(), 1);
    EXPECT_EQ(std::char_traits<char16_t>::length(p.Extra(0)->Name), 255u);
}

TEST(NtfsRecordItems, RecordZeroFillsTheMftDataInfo) {
    TMFTDataInfo info{};
    vcl::TList extra;
    Bytes data = NonResident(ATTR_DATA, {0x11, 16, 0x04, 0x00}, 0, 16 * 4096);
    Bytes bitmap = NonResident(ATTR_BITMAP, {0x11, 1, 0x02, 0x00}, 0, 8);
    Bytes rec = Record({FileName(u"$MFT", 5), data, bitmap}, 1);
    // Record 0 is parsed without an inode list, so there is no slot to fill and both items land in
    // the extra list, while info receives the runs of the MFT's data and bitmap.
    ASSERT_TRUE(BuildRecordItems(nullptr, 0, 0, &info, rec.data(), rec.size(), &extra));
    EXPECT_EQ(info.MftDataSize, 16u * 4096);
    EXPECT_EQ(info.MftBitmapSize, 8u);
    ASSERT_NE(info.MftDataSegments, nullptr);
    EXPECT_EQ(info.MftDataSegments->Lcn, 4u);
    ASSERT_NE(info.MftBitmapSegments, nullptr);
    EXPECT_EQ(info.MftBitmapSegments->Lcn, 2u);
    ASSERT_EQ(extra.Count(), 2);  // both items, sharing the chains
    for (int i = 0; i < extra.Count(); ++i) {
        auto* item = static_cast<PFileInfo>(extra.Get(i));
        EXPECT_TRUE(item->Segments == info.MftDataSegments || item->Segments == info.MftBitmapSegments);
        // The chains are shared with info. They are detached before the item is freed, or the
        // FreeSegmentList calls below would free them a second time.
        item->Segments = nullptr;
        FreeFileInfo(item);
    }
    FreeSegmentList(info.MftDataSegments);
    FreeSegmentList(info.MftBitmapSegments);
}

TEST(NtfsRecordItems, SlotKeepsTheLowestName) {
    Parsed p;
    // No unnamed data: two named streams; the slot gets the name that sorts lowest.
    Bytes b = NonResident(ATTR_DATA, {0x11, 1, 0x40, 0x00}, 0, 10, u"b");
    Bytes a = NonResident(ATTR_DATA, {0x11, 1, 0x50, 0x00}, 0, 10, u"a");
    // "b" is given first, so the later "a" has to push it out of the slot. The displaced item must
    // move to the extra list, or it would be lost.
    Build(p, Record({FileName(u"f", 5), b, a}));
    ASSERT_NE(p.inodes[40], nullptr);
    EXPECT_EQ(Name(p.inodes[40]), "f:a:$DATA");
    ASSERT_EQ(p.extra.Count(), 1);
    EXPECT_EQ(Name(p.Extra(0)), "f:b:$DATA");
}

// ---- corrupt records: each is parsed from a buffer of exactly its size (under the sanitizers
// a read past it fails the test); what the table asks is that the record is skipped or the bad
// part ignored, never read past.

struct CorruptCase {
    const char* what;
    Bytes record;
    bool fixupOk;    // ApplyMftFixup on the protected bytes
    bool parsed;     // BuildRecordItems' answer
    bool hasItem;    // the record's slot holds an item
    int64_t size;    // that item's size
};

std::vector<CorruptCase> CorruptCases() {
    std::vector<CorruptCase> cases;
    Bytes good = Record({FileName(u"a.txt", 5), Resident(ATTR_DATA, {1, 2, 3})});
    {
        Bytes r = good;
        // Offset 24 is the record header's bytes-in-use field. A bad header value refuses the
        // whole record (parsed is false), whereas a bad attribute further down just ends or thins
        // the parse.
        Put32(r, 24, 5000);  // bytes in use past the record's end
        cases.push_back({"RecLength past the end", r, true, false, false, 0});
    }
    {
        Bytes r = good;
        Put16(r, 20, 1024);  // first attribute past the end
        cases.push_back({"first attribute past the end", r, true, false, false, 0});
    }
    {
        Bytes r = good;
        size_t first = Get16(r, 20);
        // The first attribute does not fit, so the walk ends before a name or data is found. The
        // parse counts as done, and a deleted record with nothing to show leaves its slot empty.
        Put32(r, first + 4, 2000);  // attribute length past the end
        cases.push_back({"attribute length past the end", r, true, true, false, 0});
    }
    {
        Bytes r = Record({FileName(u"a.txt", 5), Resident(ATTR_DATA, {1, 2, 3})});
        size_t second = Get16(r, 20) + FileName(u"a.txt", 5).size();
        // The name attribute before it has been read already, so the item exists, with size 0 as
        // its data was not reached.
        Put32(r, second + 4, 8);  // attribute length below its header
        cases.push_back({"attribute length below 16", r, true, true, true, 0});
    }
    {
        Bytes r = good;
        size_t first = Get16(r, 20);
        // A zero length would keep the walk on the same attribute forever, so it has to end the
        // walk.
        Put32(r, first + 4, 0);
        cases.push_back({"attribute length 0", r, true, true, false, 0});
    }
    {
        Bytes fn = FileName(u"a.txt", 5);
        // The value starts at 24 and its byte 64 is the name's length in units. The attribute's
        // own bounds still hold, so the name alone is dropped and the walk goes on to the data:
        // size 3.
        fn[24 + 64] = 200;  // the name runs past the value
        Bytes r = Record({fn, Resident(ATTR_DATA, {1, 2, 3})});
        cases.push_back({"name past the value", r, true, true, true, 3});
    }
    {
        Bytes fn = FileName(u"a.txt", 5);
        // Byte 9 is the length of the attribute's own name. This fails the bounds check of the
        // attribute itself, which ends the walk, so unlike the case above the data behind it is
        // not found.
        fn[9] = 100;  // the attribute's own name runs past the attribute
        Bytes r = Record({fn, Resident(ATTR_DATA, {1, 2, 3})});
        cases.push_back({"attribute name past the attribute", r, true, true, false, 0});
    }
    {
        Bytes d = Resident(ATTR_DATA, {1, 2, 3});
        Put32(d, 16, 4000);  // the value runs past the attribute
        Bytes r = Record({FileName(u"a.txt", 5), d});
        cases.push_back({"value past the attribute", r, true, true, true, 0});
    }
    {
        Bytes d = NonResident(ATTR_DATA, {0x11, 4, 0x10, 0x00}, 0, 4096);
        d[d.size() - 8] = 0x11;
        d[d.size() - 7] = 4;
        d[d.size() - 6] = 0x10;
        d[d.size() - 5] = 0x44;  // a pair whose fields run past the attribute
        // 0x44 asks for 8 bytes of fields and 4 are left. The filler is non-zero so that no end
        // mark hides the overrun. The run before it stays, and the size of 4096 comes from the
        // attribute header.
        for (size_t k = d.size() - 4; k < d.size(); ++k) d[k] = 0x7F;
        Bytes r = Record({FileName(u"a.txt", 5), d});
        cases.push_back({"run field past the attribute", r, true, true, true, 4096});
    }
    {
        Bytes d = NonResident(ATTR_DATA, {0x11, 4, 0x10, 0x00}, 0, 4096);
        // The attribute is ignored as a whole, so its header's 4096 does not reach the item and
        // the size is 0.
        Put16(d, 32, 2000);  // mapping pairs past the attribute
        Bytes r = Record({FileName(u"a.txt", 5), d});
        cases.push_back({"mapping pairs past the attribute", r, true, true, true, 0});
    }
    {
        Bytes r = good;
        // 39 strides of 512 bytes are far more than 1024. The attributes are intact and the parse
        // does not look at the update sequence, so it still finds the 3 bytes.
        Put16(r, 6, 40);  // update-sequence count that does not fit
        cases.push_back({"update-sequence count that does not fit", r, false, true, true, 3});
    }
    {
        Bytes r = good;
        Put16(r, 4, 1022);  // update-sequence array past the end
        cases.push_back({"update-sequence array past the end", r, false, true, true, 3});
    }
    return cases;
}

TEST(NtfsCorruptRecords, AreSkippedOrCutNeverReadPast) {
    auto vol = Vol();
    for (const auto& c : CorruptCases()) {
        SCOPED_TRACE(c.what);
        Bytes r = c.record;
        uint16_t count = Get16(r, 6);
        // Protect writes to the array and to the end of each stride, so it may run only if both
        // lie inside the record. The two update-sequence cases fail this test and go in as they
        // are: 39 * 512 > 1024, and 1022 + 2 * 3 > 1024.
        if (Get16(r, 4) + 2u * count <= r.size() && (count - 1u) * 512 <= r.size())
            r = Protect(r);
        auto exact = std::make_unique<uint8_t[]>(r.size());
        std::memcpy(exact.get(), r.data(), r.size());
        EXPECT_EQ(ApplyMftFixup(*vol, exact.get(), r.size()), c.fixupOk);
        if (!c.fixupOk) {
            // The scan skips such a record; the parse itself is still bounded.
            std::memcpy(exact.get(), c.record.data(), r.size());
        }
        Parsed p;
        p.ok = BuildRecordItems(&p.inodes, 40, p.inodes.size(), nullptr, exact.get(), r.size(),
                                &p.extra);
        EXPECT_EQ(p.ok, c.parsed);
        EXPECT_EQ(p.inodes[40] != nullptr, c.hasItem);
        // The check above does not stop the test, so the slot is tested again before it is read.
        if (c.hasItem && p.inodes[40]) {
            EXPECT_EQ(p.inodes[40]->Size, c.size);
        }
        // Whatever an item says of resident data lies inside the record.
        if (p.inodes[40] && p.inodes[40]->DataInMFT) {
            // The sum is formed in 64 bits, so a large offset and size cannot wrap round to a
            // small value and pass.
            EXPECT_LE(p.inodes[40]->DataOffsetInMFT + uint64_t(p.inodes[40]->Size), r.size());
        }
    }
}

TEST(NtfsCorruptRecords, TruncatedBuffersNeverReadPast) {
    // Every prefix of a good record parses within its length.
    Bytes good = Record({StdInfo(1, 2, 3, 4), FileName(u"a.txt", 5),
                         NonResident(ATTR_DATA, {0x21, 4, 0x10, 0x01, 0x00}, 0, 4096)});
    // Steps of 7 against attributes aligned to 8 make the cuts fall at all offsets within a field
    // group: in headers, names and run bytes alike.
    for (size_t n = 0; n <= good.size(); n += 7) {
        auto exact = std::make_unique<uint8_t[]>(n ? n : 1);
        std::memcpy(exact.get(), good.data(), n);
        Parsed p;
        // The answer is not checked, since it depends on where the cut falls; what counts is that
        // reads stay within n.
        BuildRecordItems(&p.inodes, 40, p.inodes.size(), nullptr, exact.get(), n, &p.extra);
        TInodeData ctx;
        // Runs the attribute walk on its own too. No items are built from ctx here, so the test
        // frees the stream entries itself.
        ParseRecordAttrs(ctx, nullptr, exact.get(), n);
        FreeStreamEntries(ctx, true);
    }
}
