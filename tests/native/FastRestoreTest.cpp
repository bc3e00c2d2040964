// The fast NTFS restore on a hand-made volume: runs that do not fit the volume end a file's
// usable data, and nothing is written past what the volume can hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/NTFSScaner.h"
#include "engine/RecoveryStream.h"
#include "support/NtfsHandVolume.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace ntfstest;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kClusters = 8192;

// Cluster c of the volume holds the byte c mod 251 + 1 throughout.
Bytes ClusterBytes(uint64_t c) { return Bytes(kHandCluster, uint8_t(c % 251 + 1)); }

std::vector<unsigned char> FileBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

struct RunCase {
    const char16_t* name;
    std::vector<std::pair<uint64_t, int64_t>> runs;  // (clusters, LCN delta or kSparseRun)
    int64_t size;
    std::vector<int64_t> layout;  // the clusters the file must hold: an LCN, or -1 for zeros
    bool lost;
};

}  // namespace

TEST(FastRestore, RunsThatDoNotFitTheVolumeEndTheData) {
    const RunCase cases[] = {
        // The first run a sparse run of 2^28 clusters on an 8,192-cluster volume, 2^40 bytes.
        {u"huge-hole.bin", {{uint64_t(1) << 28, kSparseRun}}, int64_t(1) << 40, {}, true},
        // Two readable clusters, then such a run: the two are kept, nothing after them.
        {u"data-then-hole.bin", {{2, 100}, {uint64_t(1) << 28, kSparseRun}}, int64_t(1) << 40,
         {100, 101}, true},
        // A run whose clusters reach past the volume's end.
        {u"past-end.bin", {{2, 300}, {500, 8000 - 300}}, 502 * 4096, {300, 301}, true},
        // A run list that fits, with a sparse range inside: whole, holes as zeros.
        {u"fits.bin", {{2, 200}, {3, kSparseRun}, {1, 10}}, 6 * 4096 - 100,
         {200, 201, -1, -1, -1, 210}, false},
    };
    ScanVolume vol(kClusters, 16);
    uint64_t record = 16;
    for (const RunCase& c : cases) {
        vol.Write(record++, Record({FileName(c.name, 5),
                                    NonResident(ATTR_DATA, Pairs(c.runs), 0, c.size)},
                                   0));
        for (int64_t lcn : c.layout)
            if (lcn >= 0) vol.Put(uint64_t(lcn) * kHandCluster, ClusterBytes(uint64_t(lcn)));
    }
    vol.Map();
    testsupport::TestDrive dest(u'o', "");
    // Should the runs not be checked, the destination fills up here instead of the disk.
    testsupport::StandInScope faults;
    plat::posix::SetWriteLimit(u"", 64 << 20);
    TDiskObject disk(u'v');
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    disk.SetScaner(scaner);
    scaner->ScanForFiles();
    ASSERT_NE(scaner->Root(), nullptr);
    TRecoveryNtfsStreamEx restorer(scaner->VolInfo(), scaner->MftReader()->Handle(),
                                   scaner->MFTDataInfo());
    TFileItems* files = scaner->Root()->FileItemList;
    ASSERT_NE(files, nullptr);
    for (const RunCase& c : cases) {
        SCOPED_TRACE(fs::path(std::u16string(c.name)).string());
        PFileInfo item = nullptr;
        for (int i = 0; i < files->Count(); ++i)
            if (String(files->Item(i)->Name) == c.name) item = files->Item(i);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(restorer.RestoreFile(item, u"o:\\"), !c.lost);
        EXPECT_EQ(restorer.DataLost(), c.lost);
        Bytes expected;
        for (int64_t lcn : c.layout) {
            Bytes b = lcn >= 0 ? ClusterBytes(uint64_t(lcn)) : Bytes(kHandCluster, 0);
            expected.insert(expected.end(), b.begin(), b.end());
        }
        if (!c.lost) expected.resize(size_t(c.size));
        EXPECT_EQ(FileBytes(dest.Root() / fs::path(std::u16string(c.name))), expected);
    }
}
