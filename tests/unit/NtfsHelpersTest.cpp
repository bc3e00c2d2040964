// The shared NTFS helpers: the run walker, the field reader and the attribute-bounds check.
// Expected values are written from the on-disk layout with raw offsets, independently of the
// record types the engine reads them through.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/NTFSScaner.h"

using namespace delvora;

namespace {

struct TChain {
    std::vector<TFileSegmentListData> segs;
    explicit TChain(std::vector<std::pair<uint64_t, uint64_t>> LcnAndNextVcn) {
        for (auto& p : LcnAndNextVcn) segs.push_back({p.first, p.second, nullptr});
        for (size_t i = 0; i + 1 < segs.size(); ++i) segs[i].Next = &segs[i + 1];
    }
    const TFileSegmentListData* head() const { return segs.empty() ? nullptr : &segs[0]; }
};

std::vector<TSegmentRun> Walk(const TFileSegmentListData* Head, uint64_t Start = 0) {
    std::vector<TSegmentRun> out;
    TRunWalker w(Head, Start);
    for (TSegmentRun r; w.Next(r);) out.push_back(r);
    return out;
}

void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

TEST(NtfsRunWalker, YieldsVcnLcnAndLengthFromTheChain) {
    // 4 clusters at 100, a sparse hole of 2, 3 clusters at 50.
    TChain c({{100, 4}, {SPARSE_LCN, 6}, {50, 9}});
    auto runs = Walk(c.head());
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].Vcn, 0u); EXPECT_EQ(runs[0].Lcn, 100u); EXPECT_EQ(runs[0].Length, 4u);
    EXPECT_EQ(runs[1].Vcn, 4u); EXPECT_EQ(runs[1].Lcn, SPARSE_LCN); EXPECT_EQ(runs[1].Length, 2u);
    EXPECT_EQ(runs[2].Vcn, 6u); EXPECT_EQ(runs[2].Lcn, 50u); EXPECT_EQ(runs[2].Length, 3u);
    EXPECT_TRUE(Walk(nullptr).empty());
}

TEST(NtfsRunWalker, ADamagedSegmentCoversNothingAndRunsNeverOverlap) {
    // The second segment ends before the first: it covers nothing, and the third continues
    // from the furthest end (10), not from the damaged one (5).
    TChain c({{100, 10}, {200, 5}, {300, 12}});
    TRunWalker w(c.head());
    std::vector<TSegmentRun> runs;
    for (TSegmentRun r; w.Next(r);) runs.push_back(r);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].Length, 0u);
    EXPECT_EQ(runs[2].Vcn, 10u);
    EXPECT_EQ(runs[2].Length, 2u);
    EXPECT_EQ(w.EndVcn(), 12u);

    // A chain read from a later VCN (an extent that does not start the stream).
    auto from = Walk(c.head(), 8);
    EXPECT_EQ(from[0].Vcn, 8u);
    EXPECT_EQ(from[0].Length, 2u);
}

TEST(NtfsFields, ReadLittleEndianAtAnyAlignment) {
    std::vector<uint8_t> b(80, 0);
    Put(b, 1 + 16, 0xFFFFFFFFFFFFFFFEull, 8);  // a signed start VCN of -2, one byte off alignment
    Put(b, 1 + 32, 0x1234, 2);
    EXPECT_EQ(NTFS_FIELD(b.data() + 1, TMftNonResidentAttr, StartVcn), -2);
    EXPECT_EQ(NTFS_FIELD(b.data() + 1, TMftNonResidentAttr, MappingPairsOffset), 0x1234);
    Put(b, 4, 0x00010000, 4);  // a length whose high half is set
    EXPECT_EQ(AttrLength(b.data()), 0x10000u);
}

TEST(NtfsAttrBounds, TheCheckCoversHeaderNameAndValueOrPairs) {
    struct TCase {
        const char* what;
        bool nonResident;
        uint32_t length, avail;
        uint16_t nameOffset;
        uint8_t nameLength;
        uint16_t valueOrPairsOffset;
        uint32_t valueLength;
        bool fits;
    };
    const TCase cases[] = {
        {"resident value inside", false, 40, 40, 0, 0, 24, 16, true},
        {"resident value one byte past", false, 40, 40, 0, 0, 24, 17, false},
        {"length past the block", false, 48, 40, 0, 0, 24, 0, false},
        {"length below the header", false, 12, 40, 0, 0, 0, 0, false},
        {"resident header cut", false, 20, 40, 0, 0, 0, 0, false},
        {"name inside", false, 40, 40, 24, 8, 40, 0, true},
        {"name past the length", false, 40, 40, 30, 8, 40, 0, false},
        {"non-resident pairs inside", true, 72, 72, 0, 0, 64, 0, true},
        {"non-resident pairs past", true, 72, 72, 0, 0, 73, 0, false},
        {"non-resident header cut", true, 48, 72, 0, 0, 40, 0, false},
        {"block shorter than a header", false, 16, 12, 0, 0, 0, 0, false},
    };
    for (const TCase& c : cases) {
        std::vector<uint8_t> b(128, 0);
        Put(b, 0, ATTR_DATA, 4);
        Put(b, 4, c.length, 4);
        b[8] = c.nonResident;
        b[9] = c.nameLength;
        Put(b, 10, c.nameOffset, 2);
        if (c.nonResident) {
            Put(b, 32, c.valueOrPairsOffset, 2);
        } else {
            Put(b, 16, c.valueLength, 4);
            Put(b, 20, c.valueOrPairsOffset, 2);
        }
        EXPECT_EQ(AttrFits(b.data(), c.avail), c.fits) << c.what;
    }
}
