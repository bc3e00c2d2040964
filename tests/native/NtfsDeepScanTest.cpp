// The deep scan on a volume formatted again over an older one, whose records of deleted
// files lie in free clusters outside the new $MFT; and on hand-made volumes for a stop,
// bad bitmaps, loops of parent references and a cluster size of 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "engine/RecoveryHelper.h"
#include "engine/RecoveryStream.h"
#include "platform/Text.h"
#include "support/Fixtures.h"
#include "support/NtfsHandVolume.h"
#include "support/NtfsRecordBuilder.h"
#include "support/PosixDrive.h"
#include "support/Sha256.h"

using namespace delvora;
using namespace ntfstest;
using testsupport::FixturePath;
using testsupport::Sha256Hex;
using testsupport::TestDrive;

namespace {

std::string Utf8(const String& s) { return plat::ToUtf8(s); }

String NameOf(PFileInfo item) { return ItemName(item); }

// The path of an item through its Parent links, "/"-separated from its topmost folder.
std::string PathOf(PFileInfo item) {
    std::string path;
    for (int depth = 0; item && depth < 64; ++depth, item = item->Parent)
        path = "/" + Utf8(NameOf(item)) + path;
    return path;
}

uint64_t FileTimeSeconds(const TFileTime& t) {
    uint64_t v = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return v / 10000000 - 11644473600ull;
}

// The drive's facts as Windows reports them for the image: its label, size and sectors.
plat::posix::DriveSpec Facts(const std::string& image, const std::u16string& label,
                             uint32_t sectorSize = 512) {
    plat::posix::DriveSpec spec;
    spec.label = label;
    spec.sectorSize = sectorSize;
    spec.sectorsPerCluster = 8;
    spec.bytesPerSector = 512;
    spec.totalClusters = uint32_t(std::filesystem::file_size(image) / 4096);
    return spec;
}

struct DeepDrive {
    TestDrive drive;
    TDiskObject disk;
    explicit DeepDrive(const std::string& image, char16_t letter = u'x',
                       const std::u16string& label = u"After", uint32_t sectorSize = 512)
        : drive(letter, image, Facts(image, label, sectorSize)), disk(letter) {
        disk.SetScaner(CreateScaner(&disk, true));
    }
    TNtfsDeepScaner* Scaner() { return static_cast<TNtfsDeepScaner*>(disk.Scaner()); }
    std::map<std::string, PFileInfo> Files() {
        std::map<std::string, PFileInfo> out;
        for (int i = 0; i < Scaner()->ItemCount(); ++i) {
            PFileInfo f = Scaner()->ItemList()->Item(i);
            out[PathOf(f)] = f;
        }
        return out;
    }
};

nlohmann::json Manifest() {
    return nlohmann::json::parse(std::ifstream(FixturePath("ntfs-deep.img.json")));
}

// The path the deep scan gives a manifest entry: under "x: (After)", the parent folder
// named "$folder_64" when its record now holds a file.
std::string DeepPath(const nlohmann::json& e) {
    std::string p = e["path"];
    if (p.rfind("/Old/", 0) == 0) p = "/$folder_64" + p.substr(4);
    return "/x: (" + e.value("label", std::string("After")) + ")" + p;
}

}  // namespace

TEST(NtfsDeepScan, FindsTheRecordsOfDeletedFilesInFreeClusters) {
    DeepDrive d(FixturePath("ntfs-deep.img"));
    d.Scaner()->ScanForFiles();
    auto files = d.Files();
    std::set<std::string> want;
    const auto manifest = Manifest();
    for (const auto& e : manifest["deleted"]) {
        if (e["is_dir"] || !e["record_free"] || e["record_in_new_mft"]) continue;
        const std::string path = DeepPath(e);
        want.insert(path);
        SCOPED_TRACE(path);
        ASSERT_EQ(files.count(path), 1u);
        PFileInfo f = files[path];
        EXPECT_EQ(f->Size, e["size"].get<int64_t>());
        EXPECT_EQ(FileTimeSeconds(f->LastWriteTime), e["mtime"].get<uint64_t>());
        EXPECT_EQ(FileTimeSeconds(f->CreationTime), e["ctime"].get<uint64_t>());
        EXPECT_EQ(f->Condition, e["condition"].get<int>());
        EXPECT_FALSE(f->IsDir);
        EXPECT_EQ(f->Inode, 0u);
        EXPECT_NE(f->FSData, nullptr);
    }
    // Nothing else: the records inside the new $MFT and the folders' records make no item,
    // and the older volume's live empty files are filtered out.
    std::set<std::string> got;
    for (const auto& [p, f] : files) got.insert(p);
    EXPECT_EQ(got, want);
    // Folders: one item per parent record, the root named after the drive and its label.
    std::set<std::string> folders;
    for (int i = 0; i < d.disk.Folders()->Count(); ++i) folders.insert(PathOf(d.disk.Folders()->Item(i)));
    EXPECT_EQ(folders, (std::set<std::string>{"/x: (After)", "/x: (After)/Docs", "/x: (After)/Docs/Sub",
                                              "/x: (After)/$folder_64"}));
}

TEST(NtfsDeepScan, ASecondScanGivesTheSameItems) {
    DeepDrive d(FixturePath("ntfs-deep.img"));
    d.Scaner()->ScanForFiles();
    std::map<std::string, std::pair<int64_t, int>> first;
    for (const auto& [p, f] : d.Files()) first[p] = {f->Size, f->Condition};
    d.Scaner()->ScanForFiles();
    std::map<std::string, std::pair<int64_t, int>> second;
    for (const auto& [p, f] : d.Files()) second[p] = {f->Size, f->Condition};
    EXPECT_EQ(first, second);
    EXPECT_EQ(d.disk.Folders()->Count(), 4);
}

TEST(NtfsDeepScan, ProgressAndAStop) {
    DeepDrive d(FixturePath("ntfs-deep.img"));
    std::vector<int64_t> offsets;
    d.disk.OnUpdate = [&](vcl::TObject*, int64_t total, int64_t cur) {
        EXPECT_EQ(total, d.disk.TotalSpace());
        offsets.push_back(cur);
        if (offsets.size() == 3) d.Scaner()->SetTerminated(true);
    };
    d.Scaner()->ScanForFiles();
    // Reports every 1 MiB of offsets; the stop ends the scan at the next step (the volume
    // has 16 MiB).
    EXPECT_EQ(offsets, (std::vector<int64_t>{1 << 20, 2 << 20, 3 << 20}));
}

TEST(NtfsDeepScan, EveryIntactFileRestoresThroughTheEngineObject) {
    const std::string image = FixturePath("ntfs-deep.img");
    TestDrive drive(u'x', image, Facts(image, u"After"));
    TestDrive dest(u'y', "");
    TRecoveryHelper helper;
    helper.SetDeepScan(true);
    TDiskObject* disk = helper.Volumes()[size_t(helper.GetDiskIndex(u'x'))];
    helper.DoScan(disk);
    ASSERT_TRUE(dynamic_cast<TNtfsDeepScaner*>(disk->Scaner()));
    vcl::TList list;
    for (int i = 0; i < disk->Scaner()->ItemCount(); ++i) list.Add(disk->Scaner()->ItemList()->Item(i));
    helper.Restore(&list, u"y:\\");
    int intact = 0;
    const auto manifest = Manifest();
    for (const auto& e : manifest["deleted"]) {
        if (e["is_dir"] || !e["record_free"] || e["condition"] != 100) continue;
        const std::string name = std::filesystem::path(e["path"].get<std::string>()).filename();
        SCOPED_TRACE(name);
        std::ifstream f(dest.Root() / name, std::ios::binary);
        std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(f), {}};
        EXPECT_EQ(Sha256Hex(bytes), e["sha256"].get<std::string>());
        ++intact;
    }
    EXPECT_EQ(intact, 5);
}

TEST(NtfsDeepScan, OnADriveOfFourKiBSectorsEveryReadIsWholeSectors) {
    testsupport::StandInScope faults;
    std::vector<std::pair<int64_t, uint32_t>> reads;
    plat::posix::SetVolumeReadHook(
        [&](char16_t, int64_t offset, uint32_t size) { reads.emplace_back(offset, size); });
    // The stand-in refuses any other read on such a drive, as the drive does.
    DeepDrive d(FixturePath("ntfs-4k.img"), u'x', u"After", 4096);
    d.Scaner()->ScanForFiles();
    plat::posix::SetVolumeReadHook(nullptr);
    int lookAhead = 0;
    for (const auto& [offset, size] : reads) {
        EXPECT_EQ(offset % 4096, 0) << offset;
        EXPECT_EQ(size % 4096, 0u) << offset;
        if (size > 4096 && offset > 0) ++lookAhead;
    }
    EXPECT_GT(lookAhead, 0);
}

// ---- hand-made volumes: 512 clusters of 4,096 bytes, the $MFT's 4 clusters at 100, the
// volume bitmap in cluster 50; clusters 101 and 200 to 209 free.

namespace {

constexpr uint32_t kCluster = 4096, kRecord = 1024;
constexpr int64_t kMft = 100;

Bytes DataRun(uint8_t clusters, uint16_t lcn) { return {0x21, clusters, uint8_t(lcn), uint8_t(lcn >> 8), 0x00}; }

struct HandDeepVolume {
    HandDeepVolume() : vol_(512, kMft, u'v') {
        Bytes mft = NonResident(ATTR_DATA, {0x11, 4, uint8_t(kMft), 0x00}, 0, 4 * kCluster);
        PutRecord(0, Record({FileName(u"$MFT", 5), mft}, 1));
        PutRecord(5, Record({StdInfo(1, 2, 3, 4, 0x16), FileName(u".", 5)}, 3));
        Bytes bitmap(kCluster, 0xFF);
        for (int c : {101, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209})
            bitmap[size_t(c / 8)] &= uint8_t(~(1u << (c % 8)));
        bitmap_ = bitmap;
        PutRecord(6, Record({FileName(u"$Bitmap", 5), NonResident(ATTR_DATA, DataRun(1, 50), 0, 64)}, 1));
        vol_.Put(50 * kCluster, bitmap);
    }
    // Marks clusters First to Last free in the volume bitmap.
    void Free(int First, int Last) {
        for (int c = First; c <= Last; ++c) bitmap_[size_t(c / 8)] &= uint8_t(~(1u << (c % 8)));
        vol_.Put(50 * kCluster, bitmap_);
    }
    void PutRecord(int64_t rec, Bytes r) { vol_.Put(uint64_t(kMft * kCluster + rec * kRecord), Protect(r)); }
    void PutAt(uint64_t cluster, Bytes r, uint32_t slot = 0) {
        vol_.Put(cluster * kCluster + slot * kRecord, Protect(r));
    }
    static Bytes File(const std::u16string& name, uint64_t parent, Bytes data) {
        return Record({StdInfo(116444736000000000ull, 116444736000000000ull + 10000000, 0, 0),
                       FileName(name, parent), data});
    }
    void Scan(const std::u16string& label = u"Data") {
        plat::posix::DriveSpec facts;
        facts.label = label;
        facts.totalClusters = 512;
        vol_.Map(facts);
        disk_ = std::make_unique<TDiskObject>(u'v');
        disk_->SetScaner(CreateScaner(disk_.get(), true));
        disk_->Scaner()->ScanForFiles();
    }
    std::map<std::string, PFileInfo> Files() {
        std::map<std::string, PFileInfo> out;
        TDiskScaner* s = disk_->Scaner();
        for (int i = 0; i < s->ItemCount(); ++i) out[PathOf(s->ItemList()->Item(i))] = s->ItemList()->Item(i);
        return out;
    }
    ~HandDeepVolume() { disk_.reset(); }

    HandVolume vol_;
    Bytes bitmap_;
    std::unique_ptr<TDiskObject> disk_;
};

class HandDeep : public ::testing::Test, public HandDeepVolume {};

}  // namespace

TEST_F(HandDeep, RecordsInFreeClustersOutsideTheMftGiveFiles) {
    const Bytes text(300, 'x');
    // Folders 30 and 31 name each other as parents; record 1234 now holds a file.
    PutRecord(30, Record({StdInfo(1, 2, 3, 4), FileName(u"LoopA", 31)}, 2));
    PutRecord(31, Record({StdInfo(1, 2, 3, 4), FileName(u"LoopB", 30)}, 2));
    PutAt(408, Record({StdInfo(1, 2, 3, 4), FileName(u"now-a-file", 5)}, 1), 2);  // record 1234
    PutAt(200, File(u"looped.txt", 30, Resident(ATTR_DATA, text)));
    PutAt(200, File(u"orphan.txt", 1234, Resident(ATTR_DATA, text)), 1);
    PutAt(200, File(u"twin.txt", 1234, Resident(ATTR_DATA, text)), 2);
    // Half of its clusters free; none free; no $DATA at all.
    PutAt(201, File(u"half.bin", 5, NonResident(ATTR_DATA, {0x21, 2, 205, 0, 0x21, 2, 0x5F, 0, 0x00}, 0, 4 * kCluster)));
    PutAt(201, File(u"used.bin", 5, NonResident(ATTR_DATA, DataRun(2, 300), 0, 2 * kCluster)), 1);
    PutAt(201, Record({StdInfo(1, 2, 3, 4), FileName(u"nodata.txt", 5)}), 2);
    // No item: a file inside the $MFT's runs (cluster 101 is free all the same), a folder,
    // a file without $STANDARD_INFORMATION, and one in a cluster in use.
    PutAt(101, File(u"in-mft.txt", 5, Resident(ATTR_DATA, text)));
    PutAt(202, Record({StdInfo(1, 2, 3, 4), FileName(u"folder", 5)}, 2));
    PutAt(202, Record({FileName(u"no-std.txt", 5), Resident(ATTR_DATA, text)}), 1);
    PutAt(300, File(u"in-use-cluster.txt", 5, Resident(ATTR_DATA, text)));
    Scan();
    auto files = Files();
    std::map<std::string, int> conditions;
    for (const auto& [p, f] : files) conditions[p] = f->Condition;
    // nodata.txt has size 0 and is filtered out, as files of size 0 are.
    EXPECT_EQ(conditions, (std::map<std::string, int>{
                              {"/v: (Data)/LoopB/LoopA/looped.txt", 100},
                              {"/v: (Data)/$folder_1234/orphan.txt", 100},
                              {"/v: (Data)/$folder_1234/twin.txt", 100},
                              {"/v: (Data)/half.bin", 50},
                              {"/v: (Data)/used.bin", 0},
                          }));
    PFileInfo orphan = files["/v: (Data)/$folder_1234/orphan.txt"];
    PFileInfo folder = orphan->Parent;
    EXPECT_EQ(folder, files["/v: (Data)/$folder_1234/twin.txt"]->Parent);  // one folder item
    EXPECT_EQ(folder->Attributes, 0u);
    EXPECT_TRUE(static_cast<PNtfsFileInfo>(folder->FSData)->Deleted);
    EXPECT_EQ(orphan->Size, 300);
    EXPECT_EQ(FileTimeSeconds(orphan->LastWriteTime), 1u);
    EXPECT_EQ(disk_->Folders()->Count(), 4);  // the root, LoopA, LoopB, $folder_1234
}

TEST_F(HandDeep, AChainOfParentsLongerThanTheLimitContinuesAtTheRoot) {
    // Folders 30 to 329, each inside the next; 330 lies in the root.
    for (int64_t r = 30; r < 330; ++r)
        PutRecord(r, Record({StdInfo(1, 2, 3, 4), FileName(u"d", uint64_t(r + 1))}, 2));
    PutRecord(330, Record({StdInfo(1, 2, 3, 4), FileName(u"top", 5)}, 2));
    PutAt(200, File(u"deep.txt", 30, Resident(ATTR_DATA, Bytes(10, 'a'))));
    Scan();
    auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    PFileInfo f = files.begin()->second;
    int depth = 0;
    PFileInfo top = f;
    for (; top->Parent; top = top->Parent) ++depth;
    EXPECT_EQ(NameOf(top), u"v: (Data)");
    EXPECT_EQ(depth, TNtfsScaner::kMaxFolderDepth + 1);
}

TEST_F(HandDeep, WithoutLabelTheRootIsTheLocalDisk) {
    PutAt(200, File(u"a.txt", 5, Resident(ATTR_DATA, Bytes(10, 'a'))));
    Scan(u"");
    EXPECT_EQ(Files().count("/v: (本地磁盘)/a.txt"), 1u);
}

TEST(HandDeepScan, BadBitmapsAndGeometryEndWithoutItems) {
    const struct {
        const char* what;
        std::function<void(HandDeepVolume&)> damage;
    } cases[] = {
        {"no bitmap record", [](HandDeepVolume& t) { t.PutRecord(6, Bytes(kRecord, 0)); }},
        {"a bitmap too short for the free clusters",
         [](HandDeepVolume& t) {
             t.PutRecord(6, Record({FileName(u"$Bitmap", 5), NonResident(ATTR_DATA, DataRun(1, 50), 0, 20)}, 1));
         }},
        {"a bitmap past the volume's end",
         [](HandDeepVolume& t) {
             t.PutRecord(6, Record({FileName(u"$Bitmap", 5), NonResident(ATTR_DATA, DataRun(1, 5000), 0, 64)}, 1));
         }},
        {"a cluster size of 0", [](HandDeepVolume& t) { t.vol_.Put(13, Bytes{0}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandDeepVolume t;
        t.PutAt(200, HandDeepVolume::File(u"a.txt", 5, Resident(ATTR_DATA, Bytes(10, 'a'))));
        c.damage(t);
        t.Scan();
        EXPECT_EQ(t.disk_->Scaner()->ItemCount(), 0);
        EXPECT_EQ(t.disk_->Folders()->Count(), 0);
    }
}

TEST(HandDeepScan, FreeStretchesAreReadOnceAndABadSectorCostsOnlyItsOwnRecords) {
    using plat::posix::ReadFault;
    struct Case {
        const char* what;
        std::optional<ReadFault> fault;  // on cluster 205, free and without a record
    };
    const Case cases[] = {{"no fault", std::nullopt},
                          {"a sector that fails", ReadFault::Fail},
                          {"a sector that cuts the read short", ReadFault::Short}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::StandInScope faults;
        HandDeepVolume t;
        // Free: 200 to 209, 212 after a short run in use, 240 after a long one.
        t.Free(212, 212);
        t.Free(240, 240);
        const Bytes text(10, 'a');
        t.PutAt(200, HandDeepVolume::File(u"first.txt", 5, Resident(ATTR_DATA, text)));
        t.PutAt(209, HandDeepVolume::File(u"stretch-end.txt", 5, Resident(ATTR_DATA, text)), 3);
        t.PutAt(211, HandDeepVolume::File(u"in-use-gap.txt", 5, Resident(ATTR_DATA, text)));
        t.PutAt(212, HandDeepVolume::File(u"short-gap.txt", 5, Resident(ATTR_DATA, text)), 1);
        t.PutAt(240, HandDeepVolume::File(u"long-gap.txt", 5, Resident(ATTR_DATA, text)), 2);
        std::vector<std::pair<int64_t, uint32_t>> reads;
        plat::posix::SetVolumeReadHook([&](char16_t, int64_t offset, uint32_t size) {
            reads.emplace_back(offset, size);
        });
        if (c.fault) plat::posix::AddBadRange(u'v', 205 * int64_t(kCluster) + 1024, 512, *c.fault);
        t.Scan();
        plat::posix::SetVolumeReadHook(nullptr);
        std::set<std::string> names;
        for (const auto& [path, f] : t.Files()) names.insert(path);
        EXPECT_EQ(names, (std::set<std::string>{"/v: (Data)/first.txt", "/v: (Data)/stretch-end.txt",
                                                "/v: (Data)/short-gap.txt", "/v: (Data)/long-gap.txt"}));
        if (c.fault) {
            EXPECT_GT(plat::posix::FaultedReads(), 0u);
            continue;
        }
        // Reads longer than a record past the system area look ahead: they cover the free
        // stretches and the short run in use between them once each, and nothing else.
        std::map<int64_t, int> covered;  // cluster: reads
        for (const auto& [offset, size] : reads)
            if (size > kRecord && offset >= 100 * int64_t(kCluster))
                for (int64_t b = offset; b < offset + size; b += kCluster) ++covered[b / kCluster];
        std::map<int64_t, int> once{{101, 1}, {240, 1}};
        for (int64_t cl = 200; cl <= 212; ++cl) once[cl] = 1;
        EXPECT_EQ(covered, once);
    }
}
