// The FAT scan over the fixture images, compared with The Sleuth Kit: every deleted file and
// folder in its place, with its name, size, times, attributes and grade.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "native/FatImages.h"
#include "support/Fixtures.h"

using namespace delvora;
using namespace fattest;

namespace {

struct ImageCase {
    const char* image;
    TFileSystem kind;
    int bits;
};
const ImageCase kImages[] = {
    {"fat12.img", fsFat12, 12},
    {"fat16.img", fsFat16, 16},
    {"fat32.img", fsFat32, 32},
    {"fat16-4k.img", fsFat16, 16},
};

struct FlsEntry {
    bool isDir;
    uint64_t inode;
    std::string path;
};

// Deleted names as `fls -rd` lists them.
std::vector<FlsEntry> FlsDeleted(const std::string& image) {
    std::vector<FlsEntry> out;
    std::istringstream in(Run("fls -rd " + Quote(image)));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") == std::string::npos) continue;
        FlsEntry e;
        e.isDir = line[0] == 'd';
        e.inode = std::stoull(line.substr(line.find(" * ") + 3));
        e.path = line.substr(tab + 1);
        out.push_back(e);
    }
    return out;
}

std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(cur);
    return parts;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// One path component of the scan against the one fls shows. Deletion overwrites the first
// byte of a short name with E5: fls shows "_" there, the scan the E5 byte as text of the
// code page (U+00E5 in code page 1252). Short names compare without regard to case (fls
// applies the entry's lower-case flags, the scan does not).
bool SameComponent(const std::string& ours, const std::string& fls) {
    if (Lower(ours) == Lower(fls)) return true;
    const std::string e5 = "\xC3\xA5";
    return !fls.empty() && fls[0] == '_' && ours.compare(0, e5.size(), e5) == 0 &&
           Lower(ours.substr(e5.size())) == Lower(fls.substr(1));
}

bool SamePath(const std::string& ours, const std::string& fls) {
    auto a = Split(ours), b = Split(fls);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameComponent(a[i], b[i])) return false;
    return true;
}

struct IstatFacts {
    uint64_t size = 0;
    uint32_t attributes = 0;
    std::string written, accessed, created;  // "YYYY-MM-DD HH:MM:SS" in UTC
};

IstatFacts Istat(const std::string& image, uint64_t inode) {
    IstatFacts f;
    std::istringstream in(Run("TZ=UTC istat " + Quote(image) + " " + std::to_string(inode)));
    std::string line;
    auto time = [](const std::string& l) {
        size_t tab = l.find('\t');
        return tab == std::string::npos ? std::string() : l.substr(tab + 1, 19);
    };
    while (std::getline(in, line)) {
        if (line.rfind("Size: ", 0) == 0) f.size = std::stoull(line.substr(6));
        if (line.rfind("Written:", 0) == 0) f.written = time(line);
        if (line.rfind("Accessed:", 0) == 0) f.accessed = time(line);
        if (line.rfind("Created:", 0) == 0) f.created = time(line);
        if (line.rfind("File Attributes: ", 0) == 0) {
            const std::pair<const char*, uint32_t> words[] = {
                {"Read Only", 0x01}, {"Hidden", 0x02},    {"System", 0x04},
                {"Volume Label", 0x08}, {"Directory", 0x10}, {"Archive", 0x20}};
            for (const auto& w : words)
                if (line.find(w.first) != std::string::npos) f.attributes |= w.second;
        }
    }
    return f;
}

std::string Utc(const TFileTime& t) {
    if (Ticks(t) == 0) return "0";
    plat::TSystemTime st{};
    plat::FileTimeToSystemTime(&t, &st);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

// Seconds between two "YYYY-MM-DD HH:MM:SS" texts of the same day and hour or so.
long SecondsApart(const std::string& a, const std::string& b) {
    auto secs = [](const std::string& s) {
        std::tm tm{};
        strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        return long(timegm(&tm));
    };
    return std::labs(secs(a) - secs(b));
}

// The grade from the image's first table, decoded here on its own.
int GradeFromImage(const TempImage& img, int bits, uint32_t first, uint64_t size) {
    Geometry g = ReadGeometry(img);
    uint32_t count = (g.totSec - uint32_t(g.dataOffset() / 512)) / g.secPerClus;
    if (first < 2 || first > count + 1) return 0;
    uint64_t k = (size + g.clusterSize() - 1) / g.clusterSize();
    uint64_t freeCount = 0;
    for (uint64_t i = 0; i < k && first + i <= count + 1; ++i) {
        uint64_t n = first + i;
        uint32_t v;
        if (bits == 32)
            v = uint32_t(img.ReadLe(g.fatOffset() + n * 4, 4)) & 0x0FFFFFFF;
        else if (bits == 16)
            v = uint32_t(img.ReadLe(g.fatOffset() + n * 2, 2));
        else {
            uint32_t w = uint32_t(img.ReadLe(g.fatOffset() + n + n / 2, 2));
            v = (n & 1) ? w >> 4 : w & 0xFFF;
        }
        if (v == 0) ++freeCount;
    }
    uint64_t p = k ? freeCount * 100 / k : 0;
    return p == 100 ? 0 : p >= 80 ? 1 : p >= 20 ? 2 : 3;
}

}  // namespace

TEST(FatFixtures, DeletedItemsMatchSleuthKit) {
    PlatformScope platform(1252, 0);
    for (const auto& c : kImages) {
        SCOPED_TRACE(c.image);
        std::string path = testsupport::FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        TempImage img = TempImage::CopyOf(path);
        Scan scan(img.Path(), c.kind);
        scan->ScanForFiles();
        PFileInfo root = scan->Root();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(plat::FromUtf8(NameOf(root)), scan->GetRootName());
        auto tree = Tree(root);

        // Every item's Parent is the folder whose list holds it.
        for (const auto& f : tree) {
            ASSERT_NE(f.item->Parent, nullptr);
            EXPECT_TRUE(f.item->IsAddedToParent);
            EXPECT_GE(f.item->Parent->FileItemList->IndexOf(f.item), 0) << f.path;
        }

        // fls lists deleted folders that hold no deleted file; the scan links a folder into
        // the tree only above a deleted file.
        auto fls = FlsDeleted(img.Path());
        std::vector<FlsEntry> expected;
        for (const auto& e : fls) {
            if (e.isDir) {
                bool hasFile = std::any_of(fls.begin(), fls.end(), [&](const FlsEntry& o) {
                    return !o.isDir && o.path.rfind(e.path + "/", 0) == 0;
                });
                if (!hasFile) continue;
            }
            expected.push_back(e);
        }
        ASSERT_FALSE(expected.empty());

        // Deleted items of the scan: every file, and the folders that are not in use.
        std::vector<const Found*> ours;
        for (const auto& f : tree)
            if (!f.item->IsDir || !f.item->InUse) ours.push_back(&f);
        EXPECT_EQ(ours.size(), expected.size());

        std::set<const Found*> matched;
        for (const auto& e : expected) {
            SCOPED_TRACE(e.path);
            const Found* hit = nullptr;
            for (const Found* f : ours)
                if (!matched.count(f) && f->item->IsDir == e.isDir && SamePath(f->path, e.path)) {
                    hit = f;
                    break;
                }
            ASSERT_NE(hit, nullptr) << "not found by the scan";
            matched.insert(hit);
            const TFileInfo* item = hit->item;
            IstatFacts facts = Istat(img.Path(), e.inode);
            EXPECT_EQ(item->Attributes & 0x3F, facts.attributes);
            EXPECT_EQ(Utc(item->LastWriteTime), facts.written);
            EXPECT_EQ(Utc(item->LastAccessTime), facts.accessed);
            // The Sleuth Kit adds the creation time's hundredths; the scan does not.
            EXPECT_LE(SecondsApart(Utc(item->CreationTime), facts.created), 1);
            if (!e.isDir) {
                EXPECT_EQ(uint64_t(item->Size), facts.size);
                auto* entry = static_cast<TFatEntryInfo*>(item->FSData);
                ASSERT_NE(entry, nullptr);
                EXPECT_TRUE(entry->IsDeleted);
                EXPECT_FALSE(entry->IsDir);
                EXPECT_EQ(entry->Parent, item->Parent);
                EXPECT_EQ(item->Condition,
                          GradeFromImage(img, c.bits, entry->FirstCluster, uint64_t(item->Size)));
            } else {
                EXPECT_FALSE(item->InUse);
                EXPECT_NE(item->FileItemList, nullptr);
            }
        }
        // The flat list holds the deleted files of a size above 0.
        int nonEmptyFiles = 0;
        for (const Found* f : ours)
            if (!f->item->IsDir && f->item->Size > 0) ++nonEmptyFiles;
        EXPECT_EQ(scan->ItemCount(), nonEmptyFiles);
    }
}

// The names of the scan are the long names where the volume has them; the restore of a
// file's bytes follows the chain that its entry describes.
TEST(FatFixtures, DeletedFileChainsCoverTheirSize) {
    PlatformScope platform(1252, 0);
    for (const auto& c : kImages) {
        SCOPED_TRACE(c.image);
        std::string path = testsupport::FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        // The offsets expected come from the test's own reading of the boot sector.
        const Geometry g = ReadGeometry(TempImage::CopyOf(path));
        Scan scan(path, c.kind);
        scan->ScanForFiles();
        ASSERT_NE(scan->Root(), nullptr);
        for (const auto& f : Tree(scan->Root())) {
            if (f.item->IsDir) continue;
            auto* entry = static_cast<TFatEntryInfo*>(f.item->FSData);
            EXPECT_TRUE(entry->ClusChain.empty()) << f.path;  // built on demand
            scan->GetFileClusChain(entry, uint32_t(f.item->Size));
            uint64_t cs = g.clusterSize();
            uint64_t need = (uint64_t(f.item->Size) + cs - 1) / cs;
            if (entry->FirstCluster >= 2 && entry->FirstCluster <= g.clusterCount() + 1) {
                EXPECT_EQ(entry->ClusChain.size(), need) << f.path;
                for (size_t i = 0; i < entry->ClusChain.size(); ++i)
                    EXPECT_EQ(uint64_t(entry->ClusChain[i]),
                              g.clusterOffset(uint32_t(entry->FirstCluster + i)));
            } else {
                EXPECT_TRUE(entry->ClusChain.empty());
            }
        }
    }
}

TEST(FatFixtures, TimesAreTurnedIntoUtcThroughTheTimeZone) {
    for (const auto& c : kImages) {
        SCOPED_TRACE(c.image);
        std::string path = testsupport::FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        std::map<std::string, uint64_t> atZero;
        {
            PlatformScope platform(1252, 0);
            Scan scan(path, c.kind);
            scan->ScanForFiles();
            for (const auto& f : Tree(scan->Root())) atZero[f.path] = Ticks(f.item->LastWriteTime);
        }
        PlatformScope platform(1252, -480);  // eight hours ahead of UTC
        Scan scan(path, c.kind);
        scan->ScanForFiles();
        auto tree = Tree(scan->Root());
        ASSERT_EQ(tree.size(), atZero.size());
        const uint64_t eightHours = 8ull * 3600 * 10000000;
        for (const auto& f : tree) {
            if (atZero[f.path] == 0) continue;
            EXPECT_EQ(Ticks(f.item->LastWriteTime) + eightHours, atZero[f.path]) << f.path;
        }
    }
}

TEST(FatFixtures, ARescanBuildsTheSameTree) {
    PlatformScope platform(1252, 0);
    for (const auto& c : kImages) {
        SCOPED_TRACE(c.image);
        std::string path = testsupport::FixturePath(c.image);
        ASSERT_TRUE(testsupport::FileExists(path)) << path;
        Scan scan(path, c.kind);
        scan->ScanForFiles();
        std::vector<std::string> first;
        for (const auto& f : Tree(scan->Root())) first.push_back(f.path);
        // A status left by an earlier operation does not stop the next scan.
        scan->SetStatus(FAT_STATUS_READ_FAILED);
        scan->ScanForFiles();
        std::vector<std::string> second;
        for (const auto& f : Tree(scan->Root())) second.push_back(f.path);
        EXPECT_EQ(first, second);
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(scan->TmpDirs()->Count(), 0);
    }
}
