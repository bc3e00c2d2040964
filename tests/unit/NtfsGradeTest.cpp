// Recoverability grades of NTFS items: the bitmap grade and the cluster-sharing analysis.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <vector>

#include "engine/NTFSScaner.h"

using namespace delvora;

namespace {

constexpr uint64_t kSparse = ~uint64_t(0);

struct RunSpec {
    uint64_t lcn;  // kSparse for a sparse run
    uint64_t length;
};

// Items with their run chains, kept alive for one test.
class Items {
public:
    PFileInfo Make(std::vector<RunSpec> runs, bool deleted = true) {
        items_.emplace_back();
        PFileInfo f = &items_.back();
        f->InUse = !deleted;
        uint64_t vcn = 0;
        TFileSegmentListData** link = &f->Segments;
        for (const RunSpec& r : runs) {
            segments_.emplace_back();
            TFileSegmentListData* s = &segments_.back();
            vcn += r.length;
            *s = TFileSegmentListData{r.lcn, vcn, nullptr};
            *link = s;
            link = &s->Next;
        }
        return f;
    }

private:
    std::deque<TFileInfo> items_{};
    std::deque<TFileSegmentListData> segments_;
};

// A volume bitmap of Clusters clusters with the given ones in use.
std::vector<uint8_t> Bitmap(uint64_t Clusters, const std::vector<uint64_t>& used) {
    std::vector<uint8_t> b(size_t((Clusters + 7) / 8), 0);
    for (uint64_t c : used) b[size_t(c / 8)] |= uint8_t(1u << (c % 8));
    return b;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t count) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

int32_t Grade(PFileInfo f, const std::vector<uint8_t>& bitmap) {
    f->Condition = -1;
    GradeByBitmap(f, bitmap.data(), uint32_t(bitmap.size()));
    return f->Condition;
}

// Slots 0 to 15 empty, then the given items.
TPointerList InodeList(const std::vector<PFileInfo>& items) {
    TPointerList list(16, nullptr);
    for (PFileInfo f : items) list.push_back(f);
    return list;
}

// The bitmap grade cluster by cluster, the share rounded in exact fractions.
int32_t ReferenceGrade(PFileInfo f, const std::vector<uint8_t>& bitmap) {
    if (f->InUse) return 0;
    if (f->IsDir) return 4;
    if (f->DataInMFT) return 0;
    if (f->HasAttributeList || !f->Segments || f->Segments->Lcn == kSparse) return 3;
    uint64_t units = 0, used = 0, prev = 0;
    for (auto* s = f->Segments; s; s = s->Next) {
        uint64_t len = s->NextVcn - prev;
        prev = s->NextVcn;
        if (s->Lcn == kSparse) {
            ++units;
            ++used;
            continue;
        }
        for (uint64_t k = 0; k < len; ++k, ++units)
            used += TestBit(bitmap.data(), uint32_t(bitmap.size()), s->Lcn + k);
    }
    if (used == 0) return 0;
    // p = round(100 * used / units), halves to even: compare 2 * remainder with units.
    uint64_t p = 100 * used / units, twice = 2 * (100 * used % units);
    if (twice > units || (twice == units && p % 2 == 1)) ++p;
    uint64_t freeShare = 100 - p;
    return freeShare == 100 ? 0 : freeShare >= 80 ? 1 : freeShare >= 50 ? 2 : 3;
}

void Analyse(TPointerList& list, uint32_t total) {
    TClusterClaims claims;
    AnalyseClusterSharing(&list, uint32_t(list.size()), &claims, total);
}

}  // namespace

TEST(NtfsGrade, TestBitReadsLeastSignificantBitFirstAndFreePastTheEnd) {
    const uint8_t bitmap[2] = {0x01, 0x80};
    EXPECT_TRUE(TestBit(bitmap, 2, 0));
    EXPECT_FALSE(TestBit(bitmap, 2, 1));
    EXPECT_FALSE(TestBit(bitmap, 2, 8));
    EXPECT_TRUE(TestBit(bitmap, 2, 15));
    EXPECT_FALSE(TestBit(bitmap, 2, 16));
    EXPECT_FALSE(TestBit(bitmap, 1, 15));  // byte 1 lies past a length of 1
    EXPECT_FALSE(TestBit(bitmap, 2, uint64_t(1) << 40));
    EXPECT_FALSE(TestBit(nullptr, 2, 0));
}

TEST(NtfsGrade, ShareInUseGivesTheGrade) {
    const struct {
        uint64_t clusters, inUse;
        int32_t grade;
    } cases[] = {
        {100, 0, 0},  {100, 10, 1}, {100, 20, 1}, {100, 21, 2}, {100, 50, 2},
        {100, 51, 3}, {100, 100, 3},
        {200, 1, 0},  // 0.5 % rounds to 0 (half to even)
        {200, 3, 1},  // 1.5 % rounds to 2
        {200, 5, 1},  // 2.5 % rounds to 2
    };
    for (const auto& c : cases) {
        Items items;
        PFileInfo f = items.Make({{1000, c.clusters}});
        // The file's clusters in use are its last ones; the bitmap covers more than the file.
        auto bitmap = Bitmap(4096, Range(1000 + c.clusters - c.inUse, c.inUse));
        EXPECT_EQ(Grade(f, bitmap), c.grade) << c.inUse << " of " << c.clusters;
    }
}

TEST(NtfsGrade, HalvesRoundToTheEvenNeighbour) {
    // 41 of 200 is 20.5 %: rounds to 20, free 80, grade 1. 43 of 200 is 21.5 %: rounds to
    // 22, free 78, grade 2. 99 of 200 is 49.5 %: rounds to 50, free 50, grade 2; 101 of 200
    // is 50.5 %: rounds to 50 as well.
    const struct {
        uint64_t inUse;
        int32_t grade;
    } cases[] = {{41, 1}, {43, 2}, {99, 2}, {101, 2}, {103, 3}};
    for (const auto& c : cases) {
        Items items;
        PFileInfo f = items.Make({{64, 200}});
        EXPECT_EQ(Grade(f, Bitmap(512, Range(64, c.inUse))), c.grade) << c.inUse;
    }
}

TEST(NtfsGrade, SparseRunIsOneUnitInUse) {
    Items items;
    // Four free clusters, then a sparse run of any length: 5 units, 1 in use, 20 %: grade 1.
    PFileInfo f = items.Make({{100, 4}, {kSparse, 16}});
    EXPECT_EQ(Grade(f, Bitmap(256, {})), 1);
    // One free cluster and a sparse run: 50 %: grade 2.
    PFileInfo g = items.Make({{100, 1}, {kSparse, 1}});
    EXPECT_EQ(Grade(g, Bitmap(256, {})), 2);
}

TEST(NtfsGrade, RulesBeforeTheCount) {
    auto allUsed = Bitmap(256, Range(0, 256));
    auto allFree = Bitmap(256, {});
    Items items;
    PFileInfo live = items.Make({{10, 10}}, false);
    EXPECT_EQ(Grade(live, allUsed), 0);
    PFileInfo dir = items.Make({{10, 10}});
    dir->IsDir = true;
    EXPECT_EQ(Grade(dir, allFree), 4);
    PFileInfo resident = items.Make({});
    resident->DataInMFT = true;
    resident->Size = 300;
    EXPECT_EQ(Grade(resident, allUsed), 0);
    PFileInfo listed = items.Make({{10, 10}});
    listed->HasAttributeList = true;
    EXPECT_EQ(Grade(listed, allFree), 3);
    EXPECT_EQ(Grade(items.Make({}), allFree), 3);                    // no runs
    EXPECT_EQ(Grade(items.Make({{kSparse, 4}, {10, 4}}), allFree), 3);  // first run sparse
    EXPECT_EQ(Grade(items.Make({{10, 0}, {20, 4}}), allFree), 0);     // empty run: no unit

    // Missing item, bitmap or length: nothing changes.
    PFileInfo f = items.Make({{10, 10}});
    f->Condition = 7;
    GradeByBitmap(f, nullptr, 32);
    GradeByBitmap(f, allUsed.data(), 0);
    GradeByBitmap(nullptr, allUsed.data(), 32);
    EXPECT_EQ(f->Condition, 7);
}

TEST(NtfsGrade, RunPastTheBitmapReadsFreeAndSharingThenGivesThree) {
    Items items;
    // 16 clusters on the bitmap, all in use; the file has clusters 10 to 29: 6 in use of 20,
    // 30 %, free 70: grade 2.
    PFileInfo f = items.Make({{10, 20}});
    auto bitmap = Bitmap(16, Range(0, 16));
    EXPECT_EQ(Grade(f, bitmap), 2);
    TPointerList list = InodeList({f});
    Analyse(list, uint32_t(bitmap.size() * 8));
    EXPECT_EQ(f->Condition, 3);
    // A run far past the end (a damaged run length) is graded without walking its clusters.
    PFileInfo huge = items.Make({{8, uint64_t(1) << 50}});
    EXPECT_EQ(Grade(huge, bitmap), 0);  // 8 in use of 2^50: rounds to 0 %
}

TEST(NtfsGrade, SharedClustersLowerFreeFilesToOne) {
    Items items;
    PFileInfo a = items.Make({{100, 10}});
    PFileInfo b = items.Make({{105, 10}});  // shares 105 to 109 with a
    PFileInfo c = items.Make({{200, 10}});  // shares nothing
    PFileInfo d = items.Make({{300, 4}, {302, 4}});  // claims 302 and 303 twice itself
    PFileInfo e = items.Make({{106, 1}});
    e->Condition = 2;  // a grade above 0 is kept by the sharing rule
    TPointerList list = InodeList({a, b, c, d, e});
    Analyse(list, 4096);
    EXPECT_EQ(a->Condition, 1);
    EXPECT_EQ(b->Condition, 1);
    EXPECT_EQ(c->Condition, 0);
    EXPECT_EQ(d->Condition, 1);
    EXPECT_EQ(e->Condition, 2);
}

TEST(NtfsGrade, SharingLooksOnlyAtDeletedNonResidentFilesFromRecordSixteen) {
    Items items;
    PFileInfo victim = items.Make({{100, 10}});
    PFileInfo live = items.Make({{100, 10}}, false);
    PFileInfo dir = items.Make({{100, 10}});
    dir->IsDir = true;
    PFileInfo resident = items.Make({{100, 10}});
    resident->DataInMFT = true;
    PFileInfo low = items.Make({{100, 10}});  // in slot 15
    TPointerList list = InodeList({victim, live, dir, resident});
    list[15] = low;
    Analyse(list, 4096);
    EXPECT_EQ(victim->Condition, 0);
    EXPECT_EQ(low->Condition, 0);

    // Fewer than 16 records, or no clusters on the bitmap: nothing happens.
    PFileInfo twin = items.Make({{100, 10}});
    TPointerList both = InodeList({victim, twin});
    TClusterClaims claims;
    AnalyseClusterSharing(&both, 15, &claims, 4096);
    AnalyseClusterSharing(&both, uint32_t(both.size()), &claims, 0);
    AnalyseClusterSharing(&both, uint32_t(both.size()), nullptr, 4096);
    AnalyseClusterSharing(nullptr, 20, &claims, 4096);
    EXPECT_EQ(victim->Condition, 0);
    EXPECT_EQ(twin->Condition, 0);
    Analyse(both, 4096);
    EXPECT_EQ(victim->Condition, 1);
    EXPECT_EQ(twin->Condition, 1);
}

TEST(NtfsGrade, FilePartlyOverwrittenByALaterFile) {
    // Deleted file A had clusters 100 to 119. A later file B took 110 to 119 and is live:
    // the bitmap marks them in use, A keeps half: grade 2. A later file C took 115 to 119
    // and was deleted in turn: the bitmap shows them free again, and A and C share them.
    Items items;
    PFileInfo a = items.Make({{100, 20}});
    PFileInfo b = items.Make({{110, 10}}, false);
    auto bitmap = Bitmap(1024, Range(110, 10));
    EXPECT_EQ(Grade(a, bitmap), 2);
    EXPECT_EQ(Grade(b, bitmap), 0);
    TPointerList list = InodeList({a, b});
    Analyse(list, 1024 * 8);
    EXPECT_EQ(a->Condition, 2);

    PFileInfo a2 = items.Make({{100, 20}});
    PFileInfo c = items.Make({{115, 5}});
    auto later = Bitmap(1024, {});
    EXPECT_EQ(Grade(a2, later), 0);
    EXPECT_EQ(Grade(c, later), 0);
    TPointerList list2 = InodeList({a2, c});
    Analyse(list2, 1024 * 8);
    EXPECT_EQ(a2->Condition, 1);
    EXPECT_EQ(c->Condition, 1);
}

// The grades equal those of a walk cluster by cluster and a count kept per cluster, on many
// random sets of files (overlapping runs, sparse runs, runs past the bitmap's end).
TEST(NtfsGrade, AnalysisEqualsACountPerCluster) {
    std::mt19937 rng(20170512);
    for (int trial = 0; trial < 3000; ++trial) {
        Items items;
        const uint64_t total = 8 * (1 + rng() % 12);
        std::vector<uint64_t> used;
        for (uint64_t cl = 0; cl < total; ++cl)
            if (rng() % 3 == 0) used.push_back(cl);
        auto bitmap = Bitmap(total, used);
        std::vector<PFileInfo> files;
        const int n = 1 + int(rng() % 6);
        for (int i = 0; i < n; ++i) {
            std::vector<RunSpec> runs;
            const int nr = int(rng() % 4);
            for (int r = 0; r < nr; ++r) {
                bool sparse = rng() % 6 == 0;
                runs.push_back({sparse ? kSparse : uint64_t(rng() % (total + 8)), rng() % 9});
            }
            PFileInfo f = items.Make(runs, rng() % 7 != 0);
            f->IsDir = rng() % 11 == 0;
            f->DataInMFT = rng() % 13 == 0;
            f->HasAttributeList = rng() % 17 == 0;
            GradeByBitmap(f, bitmap.data(), uint32_t(bitmap.size()));
            ASSERT_EQ(f->Condition, ReferenceGrade(f, bitmap)) << "trial " << trial;
            files.push_back(f);
        }
        // Reference: every cluster of every candidate counted in a map, then marked.
        std::vector<int32_t> expected;
        std::map<uint64_t, int> count;
        auto candidate = [](PFileInfo f) {
            return !f->IsDir && !f->InUse && !f->DataInMFT && f->Segments &&
                   f->Segments->Lcn != kSparse;
        };
        auto forEachCluster = [](PFileInfo f, auto fn) {
            uint64_t prev = 0;
            for (auto* s = f->Segments; s; s = s->Next) {
                uint64_t len = s->NextVcn - prev;
                prev = s->NextVcn;
                if (s->Lcn == kSparse) continue;
                for (uint64_t k = 0; k < len; ++k) fn(s->Lcn + k);
            }
        };
        for (PFileInfo f : files)
            if (candidate(f))
                forEachCluster(f, [&](uint64_t cl) {
                    if (cl < total) ++count[cl];
                });
        for (PFileInfo f : files) {
            int32_t g = f->Condition;
            if (candidate(f))
                forEachCluster(f, [&](uint64_t cl) {
                    if (cl >= total)
                        g = 3;
                    else if (g == 0 && count[cl] > 1)
                        g = 1;
                });
            expected.push_back(g);
        }
        TPointerList list = InodeList(files);
        Analyse(list, uint32_t(total));
        for (size_t i = 0; i < files.size(); ++i)
            ASSERT_EQ(files[i]->Condition, expected[i]) << "trial " << trial << " file " << i;
    }
}
