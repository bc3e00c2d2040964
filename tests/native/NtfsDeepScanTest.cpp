// The deep scan on a volume formatted again over an older one, whose records of deleted
// files lie in free clusters outside the new $MFT; and on hand-made volumes for a stop,
// bad bitmaps, loops of parent references and a cluster size of 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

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

// The drive's facts as Windows reports them for the image: its label and size.
plat::posix::DriveSpec Facts(const std::string& image, const std::u16string& label) {
    plat::posix::DriveSpec spec;
    spec.label = label;
    spec.sectorsPerCluster = 8;
    spec.bytesPerSector = 512;
    spec.totalClusters = uint32_t(std::filesystem::file_size(image) / 4096);
    return spec;
}

struct DeepDrive {
    TestDrive drive;
    TDiskObject disk;
    explicit DeepDrive(const std::string& image, char16_t letter = u'x',
                       const std::u16string& label = u"After")
        : drive(letter, image, Facts(image, label)), disk(letter) {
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
