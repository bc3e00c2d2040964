// The NTFS scan over the test images: the tree of deleted files against the manifests and
// The Sleuth Kit, damaged parent references patched into an image, and a second scan.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NTFSScaner.h"
#include "platform/Text.h"
#include "support/Fixtures.h"
#include "support/PosixDrive.h"

using namespace delvora;
using nlohmann::json;
using testsupport::FixturePath;
using testsupport::TestDrive;

namespace {

const auto& kImages = testsupport::kNtfsImages;
using testsupport::Shell;

json Manifest(const std::string& image) {
    std::ifstream f(FixturePath(image) + ".json");
    return json::parse(f);
}

std::string NameOf(PFileInfo f) { return plat::ToUtf8(std::u16string(f->Name)); }

// One item of the tree as the caller sees it.
struct Entry {
    std::string path;  // from below the root, "/" separated
    int64_t size = 0;
    uint64_t inode = 0, parent = 0;
    int32_t condition = 0;
    bool dir = false, inUse = false;
    bool operator==(const Entry& o) const {
        return path == o.path && size == o.size && inode == o.inode && parent == o.parent &&
               condition == o.condition && dir == o.dir && inUse == o.inUse;
    }
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.path << " size " << e.size << " record " << e.inode << " parent " << e.parent
              << " grade " << e.condition << (e.dir ? " folder" : "") << (e.inUse ? " live" : "");
}

// Every item below the root by path, walked without recursion; an item met twice fails.
std::map<std::string, Entry> Tree(PFileInfo root) {
    std::map<std::string, Entry> out;
    std::set<PFileInfo> seen;
    std::vector<std::pair<PFileInfo, std::string>> todo{{root, ""}};
    while (!todo.empty()) {
        auto [f, path] = todo.back();
        todo.pop_back();
        EXPECT_TRUE(seen.insert(f).second) << path;
        if (f != root) {
            Entry e{path, f->Size, f->Inode, f->ParentInode, f->Condition, f->IsDir, f->InUse};
            out[path] = e;
        }
        if (f->FileItemList)
            for (int i = 0; i < f->FileItemList->Count(); ++i) {
                PFileInfo c = f->FileItemList->Item(i);
                EXPECT_EQ(c->Parent, f) << path << "/" << NameOf(c);
                todo.push_back({c, path + "/" + NameOf(c)});
            }
    }
    return out;
}

std::map<std::string, Entry> Files(const std::map<std::string, Entry>& tree) {
    std::map<std::string, Entry> out;
    for (const auto& [p, e] : tree)
        if (!e.dir) out[p] = e;
    return out;
}

// A drive x: over an image and a scanner that has scanned it once.
struct Scan {
    explicit Scan(const std::string& image) : drive(u'x', image) {
        scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
        try {
            scaner->ScanForFiles();
        } catch (const EVolumeUnreadable&) {
            unreadable = true;
        }
    }
    ~Scan() { scaner->Destroy(); }
    TestDrive drive;
    TDiskObject disk{u'x'};
    TNtfsScaner* scaner = nullptr;
    bool unreadable = false;  // the scan said the volume cannot be used
};

// ---- the grade as The Sleuth Kit's view of the image gives it

// The clusters of a record's unnamed $DATA as istat lists them (0: sparse), whether it is
// resident, and whether the record has an attribute list. istat lists the clusters of the
// file's size only: a compressed stream is allocated in whole units of 16 clusters, whose
// tail past the size is sparse.
struct Layout {
    bool resident = false, attrList = false, compressed = false;
    std::vector<uint64_t> clusters;
};

Layout IstatLayout(const std::string& img, uint64_t rec) {
    Layout l;
    std::istringstream in(Shell("istat '" + img + "' " + std::to_string(rec)));
    std::regex attrRe(R"(^Type: (\$\w+) \((\d+)-(\d+)\)\s+Name: (.*?)\s+(Non-)?Resident)");
    std::string line;
    bool attrs = false, inData = false, seenData = false;
    while (std::getline(in, line)) {
        if (line == "Attributes: ") attrs = true;
        if (!attrs) continue;
        std::smatch m;
        if (std::regex_search(line, m, attrRe)) {
            if (m[1] == "$ATTRIBUTE_LIST") l.attrList = true;
            inData = m[1] == "$DATA" && m[4] == "N/A" && !seenData;
            if (inData) {
                seenData = true;
                l.resident = !m[5].matched;
                l.compressed = line.find("Compressed") != std::string::npos;
            }
        } else if (inData) {
            std::istringstream words(line);
            uint64_t c;
            while (words >> c) l.clusters.push_back(c);
        }
    }
    while (l.compressed && l.clusters.size() % 16) l.clusters.push_back(0);
    return l;
}

// The grade of each deleted file, cluster by cluster: the share of clusters in use on the
// volume bitmap (a block of sparse clusters is one unit in use), then clusters that two
// deleted files claim.
std::map<uint64_t, int32_t> ExpectedGrades(const std::string& img, const json& manifest) {
    std::string bitmap = Shell("icat '" + img + "' 6");
    const uint64_t total = bitmap.size() * 8;
    auto inUse = [&](uint64_t c) { return c < total && ((uint8_t(bitmap[c / 8]) >> (c % 8)) & 1); };
    std::map<uint64_t, Layout> layouts;
    std::map<uint64_t, int32_t> grade;
    for (const auto& d : manifest["deleted"]) {
        if (d["is_dir"] || d["size"] == 0) continue;
        uint64_t rec = d["mft_record"];
        Layout l = IstatLayout(img, rec);
        layouts[rec] = l;
        if (l.resident) {
            grade[rec] = 0;
            continue;
        }
        if (l.attrList || l.clusters.empty() || l.clusters[0] == 0) {
            grade[rec] = 3;
            continue;
        }
        uint64_t units = 0, used = 0;
        for (size_t k = 0; k < l.clusters.size(); ++k) {
            if (l.clusters[k] == 0) {
                if (k == 0 || l.clusters[k - 1] != 0) ++units, ++used;
                continue;
            }
            ++units;
            used += inUse(l.clusters[k]);
        }
        uint64_t p = 100 * used / units, twice = 2 * (100 * used % units);
        if (twice > units || (twice == units && p % 2)) ++p;
        uint64_t freeShare = 100 - p;
        grade[rec] = used == 0 || freeShare == 100 ? 0 : freeShare >= 80 ? 1 : freeShare >= 50 ? 2 : 3;
    }
    std::map<uint64_t, int> claims;
    for (const auto& [rec, l] : layouts)
        if (!l.resident && !l.clusters.empty() && l.clusters[0] != 0)
            for (uint64_t c : l.clusters)
                if (c && c < total) ++claims[c];
    for (const auto& [rec, l] : layouts)
        if (!l.resident && !l.clusters.empty() && l.clusters[0] != 0)
            for (uint64_t c : l.clusters) {
                if (!c) continue;
                if (c >= total)
                    grade[rec] = 3;
                else if (grade[rec] == 0 && claims[c] > 1)
                    grade[rec] = 1;
            }
    return grade;
}

// The deleted files of the manifest as the tree must show them: non-empty files with a
// name; a file whose parent record now holds another file stands in "Directory<parent>".
std::map<std::string, Entry> ExpectedFiles(const std::string& img, const json& m) {
    auto grades = ExpectedGrades(img, m);
    std::map<std::string, Entry> out;
    for (const auto& d : m["deleted"]) {
        if (d["is_dir"] || d["size"] == 0 || d.value("name_lost", false)) continue;
        std::string path = d["path"];
        if (d.value("parent_reused", false))
            path = "/Directory" + std::to_string(uint64_t(d["parent_record"])) +
                   path.substr(path.rfind('/'));
        Entry e{path, d["size"], d["mft_record"], d["parent_record"], grades[d["mft_record"]],
                false, false};
        out[path] = e;
    }
    return out;
}

// Record numbers of the deleted files that fls -rd lists by name (no streams, no index
// entries without a record, no nameless orphans).
std::set<uint64_t> FlsDeletedFiles(const std::string& img) {
    std::set<uint64_t> recs;
    std::istringstream in(Shell("fls -rd '" + img + "'"));
    std::regex lineRe(R"(^(.)/(.) \* (\d+)(-\d+-\d+)?:\t(.*)$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, lineRe) || m[2] != "r") continue;
        std::string name = m[5];
        if (std::stoull(m[3]) == 0) continue;                                // index entry only
        if (name.rfind("$OrphanFiles/OrphanFile-", 0) == 0) continue;        // nameless
        if (name.find(':') != std::string::npos) continue;                   // a named stream
        recs.insert(std::stoull(m[3]));
    }
    return recs;
}

}  // namespace

TEST(NtfsScan, TreeOfDeletedFilesEqualsTheManifests) {
    for (const char* image : kImages) {
        SCOPED_TRACE(image);
        const std::string img = FixturePath(image);
        ASSERT_TRUE(testsupport::FileExists(img));
        json m = Manifest(image);
        Scan s(img);
        PFileInfo root = s.scaner->Root();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(plat::FromUtf8(NameOf(root)), s.scaner->GetRootName());
        EXPECT_EQ(root->Inode, 5u);
        auto tree = Tree(root);
        auto expected = ExpectedFiles(img, m);
        EXPECT_EQ(Files(tree), expected);
        // The item list holds the same files, in record order.
        std::vector<uint64_t> listed;
        for (int i = 0; i < s.scaner->ItemCount(); ++i)
            listed.push_back(s.scaner->ItemList()->Item(i)->Inode);
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
        EXPECT_EQ(listed.size(), expected.size());  // a nameless file leaves the list too
        // Deleted folders that hold deleted files stand on their paths, as deleted folders.
        for (const auto& d : m["deleted"]) {
            if (!d["is_dir"]) continue;
            auto it = tree.find(std::string(d["path"]));
            ASSERT_NE(it, tree.end()) << d["path"];
            EXPECT_TRUE(it->second.dir);
            EXPECT_FALSE(it->second.inUse);
            EXPECT_EQ(it->second.inode, uint64_t(d["mft_record"]));
            EXPECT_EQ(it->second.condition, 4);
        }
        // Zero-length deleted files are filtered out and their slots released.
        for (const auto& d : m["deleted"]) {
            if (!d["is_dir"] && d["size"] == 0) {
                EXPECT_EQ(s.scaner->InodeList()[size_t(d["mft_record"])], nullptr) << d["path"];
            }
        }
        // Every folder of the tree is a folder, and the live ones are the folders of paths.
        for (const auto& [p, e] : tree) {
            if (e.inUse) {
                EXPECT_TRUE(e.dir) << p;
            }
        }
    }
}

// The Sleuth Kit lists the same deleted files, but for: zero-length files (filtered out),
// files whose name was lost (neither lists them by name), named streams and nameless
// never-used records (not files of their own).
TEST(NtfsScan, DeletedFilesEqualWhatFlsLists) {
    for (const char* image : kImages) {
        SCOPED_TRACE(image);
        const std::string img = FixturePath(image);
        json m = Manifest(image);
        std::set<uint64_t> empty;
        for (const auto& d : m["deleted"])
            if (!d["is_dir"] && d["size"] == 0) empty.insert(uint64_t(d["mft_record"]));
        std::set<uint64_t> fls;
        for (uint64_t r : FlsDeletedFiles(img))
            if (!empty.count(r)) fls.insert(r);
        Scan s(img);
        std::set<uint64_t> ours;
        for (const auto& [p, e] : Files(Tree(s.scaner->Root()))) ours.insert(e.inode);
        EXPECT_EQ(ours, fls);
        // The only deleted file of ntfs-attrlist.img lost its name: neither lists it.
        EXPECT_EQ(fls.empty(), std::string(image) == "ntfs-attrlist.img");
    }
}

namespace {

// A copy of an image whose $FILE_NAME attributes can be patched record by record.
class PatchedImage {
public:
    explicit PatchedImage(const std::string& source) {
        path_ = (std::filesystem::temp_directory_path() /
                 ("delvora-patched-" + std::to_string(::getpid()) + ".img"))
                    .string();
        std::filesystem::copy_file(source, path_,
                                   std::filesystem::copy_options::overwrite_existing);
        auto boot = Read(0, 512);
        uint64_t bps = uint16_t(boot[11] | boot[12] << 8), spc = boot[13];
        int64_t mftLcn;
        std::memcpy(&mftLcn, &boot[48], 8);
        mft_ = uint64_t(mftLcn) * bps * spc;  // the records patched lie in the first run
    }
    ~PatchedImage() { std::filesystem::remove(path_); }
    const std::string& Path() const { return path_; }
    uint64_t MftOffset() const { return mft_; }

    // The parent reference of record Rec's first $FILE_NAME.
    void SetParent(uint64_t Rec, uint64_t Parent) { Patch(Rec, 0x30, true, 0, &Parent, 6); }
    // The name length of record Rec's first $FILE_NAME (0: no name).
    void SetNameLength(uint64_t Rec, uint8_t Length) { Patch(Rec, 0x30, true, 64, &Length, 1); }
    // The real size of record Rec's first non-resident attribute of type Type.
    void SetRealSize(uint64_t Rec, uint32_t Type, uint64_t Size) { Patch(Rec, Type, false, 48, &Size, 8); }

    // Bytes at an offset of the image.
    void Write(uint64_t At, const void* Bytes, size_t N) {
        std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(At));
        f.write(static_cast<const char*>(Bytes), std::streamsize(N));
    }

private:
    std::vector<uint8_t> Read(uint64_t at, size_t n) {
        std::ifstream f(path_, std::ios::binary);
        f.seekg(std::streamoff(at));
        std::vector<uint8_t> b(n);
        f.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
        return b;
    }
    // Writes N bytes at Offset of the value (resident) or of the header (non-resident) of
    // record Rec's first attribute of type Type.
    void Patch(uint64_t Rec, uint32_t Type, bool Value, uint32_t Offset, const void* Bytes,
               size_t N) {
        const uint64_t at = mft_ + Rec * 1024;
        auto r = Read(at, 1024);
        ASSERT_EQ(std::memcmp(r.data(), "FILE", 4), 0) << Rec;
        uint32_t p = uint16_t(r[20] | r[21] << 8);
        while (p + 24 <= 1024) {
            uint32_t type, len;
            std::memcpy(&type, &r[p], 4);
            std::memcpy(&len, &r[p + 4], 4);
            ASSERT_NE(type, 0xFFFFFFFFu) << "no such attribute in record " << Rec;
            ASSERT_GE(len, 24u);
            if (type == Type && r[p + 8] == (Value ? 0 : 1)) {
                uint32_t pos = p + Offset + (Value ? uint16_t(r[p + 20] | r[p + 21] << 8) : 0);
                // The patch must keep clear of the words the update sequence protects.
                ASSERT_TRUE(pos % 512 + N <= 510) << Rec;
                std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
                f.seekp(std::streamoff(at + pos));
                f.write(static_cast<const char*>(Bytes), std::streamsize(N));
                return;
            }
            p += len;
        }
        FAIL() << "no such attribute in record " << Rec;
    }

    std::string path_;
    uint64_t mft_ = 0;
};

}  // namespace

// Parent references that loop, point past the MFT or name a folder without a name: the
// scan ends and every deleted file stays reachable from the root.
TEST(NtfsScan, DamagedParentReferencesKeepEveryFile) {
    const std::string source = FixturePath("ntfs-basic.img");
    json m = Manifest("ntfs-basic.img");
    PatchedImage img(source);
    img.SetParent(69, 70);  // /Projects under its own subfolder /Projects/Sub: a loop
    img.SetParent(66, 66);  // /Documents (live) is its own parent
    img.SetParent(80, 0x0000FFFFFFFFFFFFull);  // /archive.zip: a parent far past the MFT
    img.SetNameLength(68, 0);                  // /Pictures (live) loses its name
    Scan s(img.Path());
    ASSERT_NE(s.scaner->Root(), nullptr);
    auto files = Files(Tree(s.scaner->Root()));
    std::map<uint64_t, std::string> byRecord;
    for (const auto& [p, e] : files) byRecord[e.inode] = p;
    for (const auto& d : m["deleted"]) {
        if (d["is_dir"] || d["size"] == 0) continue;
        std::string path = d["path"];
        ASSERT_TRUE(byRecord.count(uint64_t(d["mft_record"]))) << path;
        std::string name = path.substr(path.rfind('/'));
        EXPECT_EQ(byRecord[d["mft_record"]].substr(byRecord[d["mft_record"]].size() - name.size()), name);
    }
    EXPECT_EQ(byRecord[77], "/Directory66/Documents/letter.doc");
    EXPECT_EQ(byRecord[78], "/Directory66/Documents/Reports/q2.xlsx");
    EXPECT_EQ(byRecord[79], "/Directory68/holiday.jpg");
    EXPECT_EQ(byRecord[80], "/Directory281474976710655/archive.zip");
    // plan.txt is met first: its climb goes /Projects, /Projects/Sub and back to /Projects.
    EXPECT_EQ(byRecord[86], "/Directory69/Sub/Projects/plan.txt");
    EXPECT_EQ(byRecord[88], "/Directory69/Sub/deep.txt");
    EXPECT_EQ(files.at("/Directory281474976710655/archive.zip").parent, 0x0000FFFFFFFFFFFFull);
    EXPECT_EQ(s.scaner->InodeList().size(), s.scaner->MaxInode());
}

// A second scan of the same drive gives the same tree; the first scan's items are released
// (the sanitizer build reports any that leak or are used after their release).
TEST(NtfsScan, SecondScanGivesTheSameTreeAndReleasesTheFirst) {
    for (const char* image : {"ntfs-basic.img", "ntfs-attrlist.img"}) {
        SCOPED_TRACE(image);
        Scan s(FixturePath(image));
        auto first = Tree(s.scaner->Root());
        const int extras = s.scaner->ExtraItemList()->Count();
        const int items = s.scaner->ItemCount();
        s.scaner->ScanForFiles();
        EXPECT_EQ(Tree(s.scaner->Root()), first);
        EXPECT_EQ(s.scaner->ExtraItemList()->Count(), extras);  // nothing piles up
        EXPECT_EQ(s.scaner->ItemCount(), items);
        s.scaner->ScanForFiles();
        EXPECT_EQ(Tree(s.scaner->Root()), first);
    }
}

// Clusters above 64 KiB, stored as an exponent in the boot sector: the scan and the MFT
// reader take the cluster size the manifest's volume has, and the tree holds every deleted
// file at its path, with its size and record, its folder as a deleted folder.
TEST(NtfsScan, LargeClustersDecodeFromTheBootSectorExponent) {
    for (const char* image : {"ntfs-128k.img", "ntfs-2m.img"}) {
        SCOPED_TRACE(image);
        json m = Manifest(image);
        Scan s(FixturePath(image));
        const uint64_t cluster = m["cluster_size"];
        EXPECT_EQ(s.scaner->VolInfo().BytesPerSector * s.scaner->VolInfo().SectorsPerCluster,
                  cluster);
        ASSERT_NE(s.scaner->MftReader(), nullptr);
        EXPECT_EQ(s.scaner->MftReader()->ClusterSize(), cluster);
        EXPECT_EQ(s.scaner->MftReader()->MftRecSize(), uint32_t(m["record_size"]));
        EXPECT_FALSE(s.scaner->MftReader()->MftRunList().empty());
        ASSERT_NE(s.scaner->Root(), nullptr);
        auto tree = Tree(s.scaner->Root());
        for (const auto& d : m["deleted"]) {
            auto it = tree.find(std::string(d["path"]));
            ASSERT_NE(it, tree.end()) << d["path"];
            EXPECT_EQ(it->second.inode, uint64_t(d["mft_record"]));
            EXPECT_EQ(it->second.dir, bool(d["is_dir"]));
            if (!d["is_dir"]) {
                EXPECT_EQ(it->second.size, int64_t(d["size"]));
            }
        }
        EXPECT_EQ(Files(tree).size(), 4u);
    }
}

// A volume that is not NTFS, or no volume at all, gives no tree and no items, and the scan
// says that it could not read the volume.
TEST(NtfsScan, NoTreeWithoutAReadableMft) {
    for (const char* image : {"fat16.img", ""}) {
        SCOPED_TRACE(image);
        Scan s(*image ? FixturePath(image) : std::string());
        EXPECT_TRUE(s.unreadable);
        EXPECT_EQ(s.scaner->Root(), nullptr);
        EXPECT_EQ(s.scaner->ItemCount(), 0);
    }
}

// The record count is the $MFT bitmap's bits, or what the $MFT's data holds when that is less.
TEST(NtfsScan, RecordCountIsTheSmallerOfBitmapAndData) {
    const std::string source = FixturePath("ntfs-basic.img");
    const struct {
        uint32_t type;
        uint64_t realSize;
        uint64_t records;
    } cases[] = {
        {0xB0, 9, 72},            // $BITMAP of 9 bytes: 72 records
        {0x80, 80 * 1024, 80},    // $DATA of 80 records
        {0x80, 1024, 0},          // one record only: no scan, no tree
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        PatchedImage img(source);
        img.SetRealSize(0, c.type, c.realSize);
        Scan s(img.Path());
        std::set<uint64_t> records;
        EXPECT_EQ(s.unreadable, c.records == 0);
        if (c.records == 0) {
            EXPECT_EQ(s.scaner->Root(), nullptr);
            continue;
        }
        ASSERT_NE(s.scaner->Root(), nullptr);
        EXPECT_EQ(s.scaner->MaxInode(), c.records);
        for (const auto& [p, e] : Files(Tree(s.scaner->Root()))) {
            EXPECT_LT(e.inode, c.records) << p;
            records.insert(e.inode);
        }
        EXPECT_TRUE(records.count(65));  // /Old/orphan.txt, the lowest deleted file
        EXPECT_EQ(records.count(79), c.records > 79 ? 1u : 0u);
    }
}

// A damaged boot sector ends the scan without a tree, as a volume that cannot be read: no
// bytes per sector, no cluster size, a record size outside 512 to 65536 bytes, clusters above
// 2 MiB, an MFT that lies past the volume's end, a record 0 that is not a FILE record.
TEST(NtfsScan, DamagedBootSectorGivesNoTree) {
    const struct {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no bytes per sector", 11, {0, 0}},
        {"no sectors per cluster", 13, {0}},
        {"4 MiB clusters", 11, {0, 8, 0xF5}},
        {"256-byte records", 64, {0xF8, 0, 0, 0}},
        {"128 KiB records", 64, {0xEF, 0, 0, 0}},
        {"records of 3 clusters", 64, {3, 0, 0, 0}},
        {"MFT past the end", 48, {0, 0, 0, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PatchedImage img(FixturePath("ntfs-basic.img"));
        img.Write(c.offset, c.bytes.data(), c.bytes.size());
        Scan s(img.Path());
        EXPECT_TRUE(s.unreadable);
        EXPECT_EQ(s.scaner->Root(), nullptr);
        EXPECT_EQ(s.scaner->ItemCount(), 0);
    }
    PatchedImage img(FixturePath("ntfs-basic.img"));
    img.Write(img.MftOffset(), "BAAD", 4);
    Scan s(img.Path());
    EXPECT_TRUE(s.unreadable);
    EXPECT_EQ(s.scaner->Root(), nullptr);
}
