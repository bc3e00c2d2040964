// Every recoverable deleted file of every fixture image comes back byte for byte through
// the exports, as the program drives them: scan, walk, full paths, RestoreSingleFile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/FatScaner.h"
#include "engine/RecoveryHelper.h"
#include "exports/ExportsEnvironment.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "support/Manifest.h"
#include "support/Sha256.h"

using namespace delvora;
using namespace exportstest;
namespace fs = std::filesystem;

namespace {

// Compared as whole vectors, so an extra, missing or reordered message fails the check, not just a
// missing DONE.
const std::vector<uint32_t> kScanDone = {WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE};
const std::vector<uint32_t> kRestoreDone = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE};

// A missing or malformed manifest makes parse throw, which fails the test at once instead of
// leaving it with no entries to check.
nlohmann::json Manifest(const std::string& image) {
    std::ifstream f(testsupport::FixturePath(image + ".json"));
    return nlohmann::json::parse(f);
}

// A file that cannot be opened reads as an empty vector, the same as an empty file, so callers
// need their own check that it exists or has the right size.
std::vector<unsigned char> FileBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Gives EnginePath below a plain one-argument function to pass on as its converter.
std::u16string FromUtf8(const std::string& s) { return plat::FromUtf8(s); }

String EnginePath(char16_t letter, const nlohmann::json& entry) {
    return testsupport::EnginePath(letter, entry, FromUtf8);
}

using testsupport::FindItem;
using testsupport::Recoverable;

struct DriveCase {
    char16_t letter;
    const char* image;
};
// Tests below pick cases by index (0, 4 and 5), so new rows belong at the end. ntfs-4k.img appears
// twice, under e: and r:.
const DriveCase kCases[] = {
    {u'c', "ntfs-basic.img"}, {u'd', "ntfs-attrlist.img"}, {u'e', "ntfs-4k.img"},
    {u'f', "ntfs-64k.img"},   {u'g', "fat12.img"},         {u'h', "fat16.img"},
    {u'i', "fat32.img"},      {u'p', "ntfs-128k.img"},     {u'q', "ntfs-2m.img"},
    {u'r', "ntfs-4k.img"},    {u'l', "fat16-4k.img"},  // on drives of 4 KiB sectors
    {u'm', "ntfs-compressed.img"},
};

}  // namespace

// One scan serves all entries of a drive. A failed ASSERT leaves the whole test, so later drives
// are not tried, while a failed EXPECT lets the loop go on.
TEST(ExportsRestore, EveryRecoverableFileComesBackByteForByte) {
    for (const DriveCase& c : kCases) {
        SCOPED_TRACE(c.image);
        nlohmann::json manifest = Manifest(c.image);
        // With position 0, rfind is a prefix test: "fat16" passes and "ntfs" does not.
        const bool fat = manifest["fs"].get<std::string>().rfind("fat", 0) == 0;
        ASSERT_EQ(ScanAndWait(c.letter), kScanDone);
        PFileInfo root = GetCurrentDiskRoot();
        ASSERT_NE(root, nullptr);
        std::map<String, PFileInfo> items;
        items = WalkTree(root);

        // The letter keeps the two runs of ntfs-4k.img apart, as e-ntfs-4k.img and r-ntfs-4k.img.
        const std::string folder = std::string(1, char(c.letter)) + "-" + c.image;
        String dest = String(u"o:\\") + plat::FromUtf8(folder);
        fs::path hostDest = DestRoot() / folder;
        fs::create_directories(hostDest);  // the caller picks an existing folder
        int restored = 0, recoverable = 0;
        for (const auto& entry : manifest["deleted"]) {
            // Counted before the skips below, so the totals at the end agree only if Recoverable
            // rejects folders and zero-length files.
            if (Recoverable(entry, fat)) ++recoverable;
            if (entry["is_dir"].get<bool>()) continue;
            String path = EnginePath(c.letter, entry);
            PFileInfo item = FindItem(items, path, fat);
            // An entry without a size counts as zero-length. On FAT nothing is asserted about such
            // an item, whether found or not.
            if (entry.value("size", 0) == 0) {
                if (!fat) {
                    EXPECT_EQ(item, nullptr) << "zero-length files are filtered out";
                }
                continue;
            }
            if (!Recoverable(entry, fat)) continue;
            ASSERT_NE(item, nullptr) << plat::ToUtf8(path);
            EXPECT_EQ(item->Size, entry["size"].get<int64_t>());
            EXPECT_FALSE(item->InUse);

            // Empties the queue so that the next Drain holds this restore's messages alone. That
            // Drain does not wait: the restore must have posted DONE by the time the call returns.
            Drain();
            RestoreSingleFile(item, dest.c_str());
            EXPECT_EQ(Drain(), kRestoreDone);
            // The name comes from the scanned item, not the manifest, because the two can differ
            // on FAT.
            fs::path out = hostDest / plat::ToUtf8(item->Name);
            ASSERT_TRUE(fs::exists(out)) << out;
            EXPECT_EQ(testsupport::Sha256Hex(FileBytes(out)), entry["sha256"].get<std::string>())
                << plat::ToUtf8(path);
            if (fat) {
                // The same file as out, addressed by its drive path, since the attributes are read
                // through the platform layer and not from the host.
                String target = dest + u'\\' + item->Name;
                // Bits outside the mask may differ without failing the test.
                EXPECT_EQ(plat::GetFileAttributesW(target.c_str()) & 0x27u,
                          entry["attributes"].get<uint32_t>() & 0x27u);
                struct stat st {};
                ASSERT_EQ(stat(out.c_str(), &st), 0);
                // FAT keeps write times in steps of two seconds, hence the tolerance.
                EXPECT_NEAR(double(st.st_mtime), double(entry["mtime"].get<int64_t>()), 2.0);
                EXPECT_EQ(int64_t(st.st_size), entry["size"].get<int64_t>());
                // The chain built for the restore is released with it.
                EXPECT_EQ(static_cast<TFatEntryInfo*>(item->FSData)->ClusChain.capacity(), 0u);
            }
            ++restored;
        }
        EXPECT_EQ(restored, recoverable);
    }
}

TEST(ExportsRestore, DeletedFoldersComeBackAsFoldersWithTheirFiles) {
    // One NTFS image and one FAT image, fat16.img.
    for (const DriveCase& c : {kCases[0], kCases[5]}) {
        SCOPED_TRACE(c.image);
        ASSERT_EQ(ScanAndWait(c.letter), kScanDone);
        std::map<String, PFileInfo> items;
        items = WalkTree(GetCurrentDiskRoot());
        // Indexing the map adds a null entry for a path that was not found, which the next check
        // catches.
        PFileInfo projects = items[String{c.letter} + u":\\Projects"];
        ASSERT_NE(projects, nullptr);
        ASSERT_TRUE(projects->IsDir);
        String dest = String(u"o:\\folders-") + plat::FromUtf8(c.image);
        fs::create_directories(DestRoot() / ("folders-" + std::string(c.image)));
        Drain();
        RestoreSingleFile(projects, dest.c_str());
        EXPECT_EQ(Drain(), kRestoreDone);
        fs::path base = DestRoot() / ("folders-" + std::string(c.image)) / "Projects";
        EXPECT_TRUE(fs::is_directory(base / "Sub"));
        // Names as the scan gives them (a deleted FAT short name has lost its first letter).
        int files = 0;
        // Adds 1 for each regular file at any depth and 0 for each folder, so Sub itself is not
        // counted.
        for (const auto& e : fs::recursive_directory_iterator(base)) files += e.is_regular_file();
        EXPECT_EQ(files, 3);
        // Checking Sub's first entry under Sub on the host shows that the nesting is kept, not
        // flattened into Projects.
        PFileInfo deep = items[String{c.letter} + u":\\Projects\\Sub"]->FileItemList->Item(0);
        EXPECT_EQ(int64_t(fs::file_size(base / "Sub" / plat::ToUtf8(deep->Name))), deep->Size);
    }
}

TEST(ExportsRestore, SecondRestoreOfAnItemIsNumberedNothingOverwritten) {
    for (const DriveCase& c : {kCases[0], kCases[4]}) {
        SCOPED_TRACE(c.image);
        ASSERT_EQ(ScanAndWait(c.letter), kScanDone);
        std::map<String, PFileInfo> items;
        items = WalkTree(GetCurrentDiskRoot());
        // The FAT flag is true here for the NTFS image as well.
        PFileInfo plan = FindItem(items, String{c.letter} + u":\\Projects\\plan.txt", true);
        ASSERT_NE(plan, nullptr);
        String dest = String(u"o:\\twice-") + plat::FromUtf8(c.image);
        fs::path host = DestRoot() / ("twice-" + std::string(c.image));
        fs::create_directories(host);
        // No Drain between the two calls, so the check below sees both message pairs in order. It
        // also needs ScanAndWait to have left nothing queued.
        RestoreSingleFile(plan, dest.c_str());
        RestoreSingleFile(plan, dest.c_str());
        EXPECT_EQ(Drain(), (std::vector<uint32_t>{WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE,
                                                  WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE}));
        String name = plan->Name;
        // The number goes before the four characters of ".txt": "plan.txt" becomes "plan(1).txt".
        String second = name.substr(0, name.size() - 4) + u"(1)" + name.substr(name.size() - 4);
        auto first = FileBytes(host / plat::ToUtf8(name));
        auto again = FileBytes(host / plat::ToUtf8(second));
        // Without the size check, two missing files would both read as empty and compare equal.
        EXPECT_EQ(first.size(), 2000u);
        EXPECT_EQ(first, again);
    }
}
