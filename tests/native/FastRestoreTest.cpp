// The fast NTFS restore on a hand-made volume: runs that do not fit the volume end a file's
// usable data, and nothing is written past what the volume can hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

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

// The hand-made volume on v:, scanned by the NTFS scanner.
struct ScannedHandVolume {
    TDiskObject disk{u'v'};
    TNtfsScaner* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    ScannedHandVolume() {
        disk.SetScaner(scaner);
        scaner->ScanForFiles();
    }
    // The file of the root named Name, or null.
    PFileInfo RootFile(const char16_t* Name) const {
        TFileItems* files = scaner->Root() ? scaner->Root()->FileItemList : nullptr;
        for (int i = 0; files && i < files->Count(); ++i)
            if (String(files->Item(i)->Name) == Name) return files->Item(i);
        return nullptr;
    }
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
    ScannedHandVolume scan;
    TNtfsScaner* scaner = scan.scaner;
    ASSERT_NE(scaner->Root(), nullptr);
    TRecoveryNtfsStreamEx restorer(scaner->VolInfo(), scaner->MftReader()->Handle(),
                                   scaner->MFTDataInfo());
    for (const RunCase& c : cases) {
        SCOPED_TRACE(fs::path(std::u16string(c.name)).string());
        PFileInfo item = scan.RootFile(c.name);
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

// A record that cannot be read again at restore time, or that holds another file now, cannot
// say whether the file was compressed; the scan saw it. A file that was not compressed comes
// back as it is stored, even when its bytes happen to read as LZNT1; one that was comes back
// decoded. Either way the item reports the loss.
TEST(FastRestore, ARecordThatCannotTellKeepsWhatTheScanSaw) {
    // Two LZNT1 chunks, each a literal "A" and one copy of 4,095 bytes: 8,192 "A"s.
    const Bytes lznt1 = {0x03, 0xB0, 0x02, 'A', 0xFC, 0x0F, 0x03, 0xB0, 0x02, 'A', 0xFC, 0x0F};
    constexpr int64_t kSize = 2 * kHandCluster;
    constexpr uint64_t kPlainRecord = 16, kCompressedRecord = 17, kPlainLcn = 100, kPackedLcn = 200;
    auto data = [](uint64_t lcn, bool compressed) {
        // A compressed file of 16 clusters stored in 2 of them; a plain file of 2.
        Bytes a = NonResident(ATTR_DATA, Pairs(compressed ? std::vector<std::pair<uint64_t, int64_t>>{
                                                                {2, int64_t(lcn)}, {14, kSparseRun}}
                                                          : std::vector<std::pair<uint64_t, int64_t>>{
                                                                {2, int64_t(lcn)}}),
                              0, kSize);
        if (compressed) {
            a[12] = 0x01;  // compressed
            a[34] = 4;     // units of 16 clusters
        }
        return a;
    };
    ScanVolume vol(kClusters, 16);
    vol.Write(kPlainRecord, Record({FileName(u"plain.bin", 5), data(kPlainLcn, false)}, 0));
    vol.Write(kCompressedRecord, Record({FileName(u"packed.bin", 5), data(kPackedLcn, true)}, 0));
    for (uint64_t lcn : {kPlainLcn, kPackedLcn}) vol.Put(lcn * kHandCluster, lznt1);
    vol.Map();
    testsupport::TestDrive dest(u'o', "");
    testsupport::StandInScope faults;
    ScannedHandVolume scan;
    TNtfsScaner* scaner = scan.scaner;
    ASSERT_NE(scaner->Root(), nullptr);

    Bytes storedBytes(size_t(kSize), 0);
    std::copy(lznt1.begin(), lznt1.end(), storedBytes.begin());
    const Bytes& stored = storedBytes;
    const Bytes decoded(size_t(kSize), 'A');
    // The scan's marks, but each record's sequence number moved on: a new file is there now.
    TRecordMarks reused = scaner->RecordMarks();
    for (TRecordMark& m : reused) ++m.SeqNum;
    const struct {
        const char* why;
        bool unreadable;  // else the record holds another file
    } states[] = {{"record unreadable", true}, {"record reused", false}};
    int n = 0;
    for (const auto& s : states) {
        for (const auto& [name, record, want] :
             {std::tuple{u"plain.bin", kPlainRecord, &stored},
              std::tuple{u"packed.bin", kCompressedRecord, &decoded}}) {
            SCOPED_TRACE(testing::Message() << s.why << ", " << fs::path(std::u16string(name)).string());
            PFileInfo item = scan.RootFile(name);
            ASSERT_NE(item, nullptr);
            TRecoveryNtfsStreamEx restorer(scaner->VolInfo(), scaner->MftReader()->Handle(),
                                           scaner->MFTDataInfo());
            restorer.SetRecordMarks(s.unreadable ? &scaner->RecordMarks() : &reused);
            plat::posix::ResetFaults();
            if (s.unreadable)
                plat::posix::AddBadRange(u'v', int64_t(ScanVolume::kMftLcn * kHandCluster + record * 1024),
                                         1024);
            const char16_t sub = char16_t(u'a' + n++);
            fs::create_directories(dest.Root() / std::string(1, char(sub)));
            const String folder = String(u"o:\\") + sub;
            EXPECT_FALSE(restorer.RestoreFile(item, folder));
            EXPECT_TRUE(restorer.DataLost());
            EXPECT_EQ(FileBytes(dest.Root() / std::string(1, char(sub)) / fs::path(std::u16string(name))),
                      *want);
        }
    }
}

// A compressed file whose $DATA lies wholly in an extension record that its attribute list
// names comes back decoded, as the same file with its $DATA in the base record does.
TEST(FastRestore, ACompressedFileWhoseDataIsListedElsewhereComesBackDecoded) {
    const Bytes lznt1 = {0x03, 0xB0, 0x02, 'A', 0xFC, 0x0F, 0x03, 0xB0, 0x02, 'A', 0xFC, 0x0F};
    constexpr int64_t kSize = 2 * kHandCluster;
    constexpr uint64_t kBase = 20, kExtension = 21, kLcn = 300;
    Bytes data = WithId(NonResident(ATTR_DATA, Pairs({{2, int64_t(kLcn)}, {14, kSparseRun}}), 0, kSize), 2);
    data[12] = 0x01;  // compressed
    data[34] = 4;     // units of 16 clusters
    Bytes list = ListEntry(ATTR_FILE_NAME, kBase, 1);
    const Bytes dataEntry = ListEntry(ATTR_DATA, kExtension, 2);
    list.insert(list.end(), dataEntry.begin(), dataEntry.end());
    ScanVolume vol(kClusters, 16);
    vol.Write(kBase, WithRecordNumber(Record({WithId(FileName(u"listed.bin", 5), 1),
                                              Resident(ATTR_ATTRIBUTE_LIST, list)},
                                             0),
                                      uint32_t(kBase)));
    vol.Write(kExtension, WithRecordNumber(Record({data}, 0, 1024, kBase), uint32_t(kExtension)));
    vol.Put(kLcn * kHandCluster, lznt1);
    vol.Map();
    testsupport::TestDrive dest(u'o', "");
    ScannedHandVolume scan;
    TNtfsScaner* scaner = scan.scaner;
    ASSERT_NE(scaner->Root(), nullptr);
    PFileInfo item = scan.RootFile(u"listed.bin");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->Size, kSize);
    TRecoveryNtfsStreamEx restorer(scaner->VolInfo(), scaner->MftReader()->Handle(),
                                   scaner->MFTDataInfo());
    restorer.SetRecordMarks(&scaner->RecordMarks());
    EXPECT_TRUE(restorer.RestoreFile(item, u"o:\\"));
    EXPECT_FALSE(restorer.DataLost());
    EXPECT_EQ(FileBytes(dest.Root() / "listed.bin"), Bytes(size_t(kSize), 'A'));
}
