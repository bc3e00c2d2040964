// Restores that cannot read or write everything say so and keep what they could: bad ranges
// injected into a drive's volume and destinations that fill up, through the exports.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "engine/NTFSScaner.h"
#include "engine/RecoveryHelper.h"
#include "exports/ExportsEnvironment.h"
#include "platform/Text.h"
#include "support/Manifest.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace exportstest;
namespace fs = std::filesystem;
using plat::posix::ReadFault;

namespace {

const std::vector<uint32_t> kScanDone = {WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE};
const std::vector<uint32_t> kRestoreDone = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE};
const std::vector<uint32_t> kRestoreLost = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_ERROR,
                                            WM_ENGINE_RESTORE_DONE};

std::vector<unsigned char> FileBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// A deleted file of a fixture image: its manifest entry, its bytes and its item after a scan.
struct Found {
    nlohmann::json entry;
    std::vector<unsigned char> bytes;
    PFileInfo item = nullptr;
};

// Scans the drive once and finds each of the paths (a rescan frees the items of the last).
std::vector<Found> ScanFor(char16_t letter, const std::string& image,
                           const std::vector<std::string>& paths) {
    nlohmann::json manifest =
        nlohmann::json::parse(std::ifstream(testsupport::FixturePath(image + ".json")));
    const bool fat = manifest["fs"].get<std::string>().rfind("fat", 0) == 0;
    EXPECT_EQ(ScanAndWait(letter), kScanDone);
    auto items = WalkTree(GetCurrentDiskRoot());
    auto fromUtf8 = [](const std::string& s) { return plat::FromUtf8(s); };
    std::vector<Found> found(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        for (const auto& e : manifest["deleted"])
            if (e["path"] == paths[i]) found[i].entry = e;
        if (found[i].entry.is_null()) continue;
        found[i].bytes = FileBytes(testsupport::FixturePath(found[i].entry["file"]));
        found[i].item = testsupport::FindItem(
            items, testsupport::EnginePath(letter, found[i].entry, fromUtf8), fat);
    }
    return found;
}

Found ScanFor(char16_t letter, const std::string& image, const std::string& path) {
    return ScanFor(letter, image, std::vector<std::string>{path})[0];
}

struct FileCase {
    char16_t letter;
    const char* image;
    const char* path;
    uint32_t cluster;
};
// The fast NTFS restore (a file of exactly three clusters) and the FAT stream.
const FileCase kFiles[] = {
    {u'c', "ntfs-basic.img", "/Documents/three.bin", 4096},
    {u'h', "fat16.img", "/A very long file name that needs several entries.txt", 2048},
};

}  // namespace

TEST(ExportsLoss, UnreadableThirdClusterIsWrittenAsZerosAndReported) {
    for (const FileCase& c : kFiles) {
        for (ReadFault fault : {ReadFault::Fail, ReadFault::Short}) {
            SCOPED_TRACE(std::string(c.image) + (fault == ReadFault::Fail ? " fail" : " short"));
            testsupport::StandInScope faults;
            Found f = ScanFor(c.letter, c.image, c.path);
            ASSERT_NE(f.item, nullptr);
            ASSERT_GT(f.bytes.size(), 2 * c.cluster);
            // Where the third cluster lies, found by its bytes in the image.
            std::vector<unsigned char> third(
                f.bytes.begin() + 2 * c.cluster,
                f.bytes.begin() + std::min<size_t>(3 * c.cluster, f.bytes.size()));
            int64_t at = testsupport::FindInImage(testsupport::FixturePath(c.image), third);
            ASSERT_GE(at, 0);
            // A short read keeps the cluster's first 512 bytes.
            const uint32_t kept = fault == ReadFault::Short ? 512 : 0;
            plat::posix::AddBadRange(c.letter, at + kept, c.cluster - kept, fault);

            fs::path host;
            String dest = Dest("lost-" + std::string(c.image), &host);
            Drain();
            RestoreSingleFile(f.item, dest.c_str());
            EXPECT_EQ(Drain(), kRestoreLost);
            EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
            EXPECT_GT(plat::posix::FaultedReads(), 0u);

            // Whole size; every readable byte at its offset, the unreadable ones zeros.
            std::vector<unsigned char> expected = f.bytes;
            std::fill(expected.begin() + 2 * c.cluster + kept,
                      expected.begin() + std::min<size_t>(3 * c.cluster, expected.size()), 0);
            EXPECT_EQ(FileBytes(host / plat::ToUtf8(ItemName(f.item))), expected);
        }
    }
}

TEST(ExportsLoss, ACompressedUnitWithAnUnreadableClusterKeepsWhatDecodesBeforeIt) {
    testsupport::StandInScope faults;
    Found f = ScanFor(u'm', "ntfs-compressed.img", "/Compressed/log1.txt");
    ASSERT_NE(f.item, nullptr);
    TRunWalker runs(f.item->Segments);
    TSegmentRun first{};
    ASSERT_TRUE(runs.Next(first));
    ASSERT_EQ(first.Length, 2u);  // its first unit of text, stored in 2 clusters
    plat::posix::AddBadRange(u'm', int64_t(first.Lcn + 1) * 4096, 4096);

    fs::path host;
    String dest = Dest("lost-compressed", &host);
    Drain();
    RestoreSingleFile(f.item, dest.c_str());
    EXPECT_EQ(Drain(), kRestoreLost);
    std::vector<unsigned char> got = FileBytes(host / "log1.txt");
    ASSERT_EQ(got.size(), f.bytes.size());
    // The first cluster's chunks decode; the units after the damaged one are whole.
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.begin() + 8192, got.begin()));
    EXPECT_TRUE(std::equal(f.bytes.begin() + 65536, f.bytes.end(), got.begin() + 65536));
}

TEST(ExportsLoss, TheListGoesOnAfterAnItemThatLostData) {
    const char* kGood[] = {"/Documents/letter.doc", "/Documents/budget draft.xlsx"};
    for (size_t k = 0; k < 2; ++k) {
        const FileCase& c = kFiles[k];
        SCOPED_TRACE(c.image);
        testsupport::StandInScope faults;
        std::vector<Found> both = ScanFor(c.letter, c.image, std::vector<std::string>{c.path, kGood[k]});
        const Found &bad = both[0], &good = both[1];
        ASSERT_NE(good.item, nullptr);
        ASSERT_NE(bad.item, nullptr);
        std::vector<unsigned char> first(bad.bytes.begin(), bad.bytes.begin() + 512);
        int64_t at = testsupport::FindInImage(testsupport::FixturePath(c.image), first);
        ASSERT_GE(at, 0);
        plat::posix::AddBadRange(c.letter, at, c.cluster);  // its first cluster

        // RestoreFile takes records that lie one after another: copies of the two items.
        std::vector<TFileInfo> records = {*bad.item, *good.item};
        fs::path host;
        String dest = Dest("list-" + std::string(c.image), &host);
        Drain();
        PFileInfo cursor = records.data();
        RestoreFile(&cursor, 2, dest.c_str());  // on the engine's thread: ScanDisk came last
        EXPECT_EQ(MessagesUntil(WM_ENGINE_RESTORE_DONE), kRestoreLost);
        EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
        std::vector<unsigned char> lost = FileBytes(host / plat::ToUtf8(ItemName(bad.item)));
        ASSERT_EQ(lost.size(), bad.bytes.size());
        EXPECT_TRUE(std::all_of(lost.begin(), lost.begin() + c.cluster, [](auto b) { return b == 0; }));
        EXPECT_TRUE(std::equal(lost.begin() + c.cluster, lost.end(), bad.bytes.begin() + c.cluster));
        EXPECT_EQ(FileBytes(host / plat::ToUtf8(ItemName(good.item))), good.bytes);
    }
}

TEST(ExportsLoss, DestinationThatFillsUpIsReported) {
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.image);
        testsupport::StandInScope faults;
        Found f = ScanFor(c.letter, c.image, c.path);
        ASSERT_NE(f.item, nullptr);
        fs::path host;
        String dest = Dest("full-" + std::string(c.image), &host);
        String target = dest + u"\\" + ItemName(f.item);
        plat::posix::SetWriteLimit(target, 3000);
        Drain();
        RestoreSingleFile(f.item, dest.c_str());
        EXPECT_EQ(Drain(), kRestoreLost);
        EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
        std::vector<unsigned char> got = FileBytes(host / plat::ToUtf8(ItemName(f.item)));
        ASSERT_GE(got.size(), 3000u);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 3000, f.bytes.begin()));

        // With room again the same item restores whole (under the next free name).
        plat::posix::ResetFaults();
        Drain();
        RestoreSingleFile(f.item, dest.c_str());
        EXPECT_EQ(Drain(), kRestoreDone);
        EXPECT_EQ(GlobalRecoveryHelper->Status(), tsReady);
    }
}

// A deleted file whose entry claims 4 GiB from two clusters before the volume's end: the
// restored file ends with the volume (an unreadable cluster inside it still comes as zeros),
// it is reported once, and the next item of the list is restored whole.
TEST(ExportsLoss, FileThatRunsPastTheVolumeEndsWithIt) {
    const uint32_t cluster = kEndVolumeCluster, first = EndFileCluster();
    for (bool badFirstCluster : {false, true}) {
        SCOPED_TRACE(badFirstCluster ? "first cluster unreadable" : "all readable");
        testsupport::StandInScope faults;
        EXPECT_EQ(ScanAndWait(u'v'), kScanDone);
        PFileInfo big = nullptr, good = nullptr;
        for (const auto& [path, item] : WalkTree(GetCurrentDiskRoot())) {
            if (path.size() > 6 && path.substr(path.size() - 6) == u"ND.BIN") big = item;
            if (path.size() > 7 && path.substr(path.size() - 7) == u"OOD.TXT") good = item;
        }
        ASSERT_NE(big, nullptr);
        ASSERT_NE(good, nullptr);
        ASSERT_EQ(uint64_t(big->Size), 0xFFFFFFFFu);
        std::vector<unsigned char> expected(2 * cluster);
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = EndVolumeByte(i, first);
        if (badFirstCluster) {
            int64_t at = testsupport::FindInImage(
                (DriveRoot(u'v').parent_path() / "end.img").string(),
                std::vector<unsigned char>(expected.begin(), expected.begin() + 512));
            ASSERT_GE(at, 0);
            plat::posix::AddBadRange(u'v', at, cluster);
            std::fill(expected.begin(), expected.begin() + cluster, 0);
        }

        std::vector<TFileInfo> records = {*big, *good};
        fs::path host;
        String dest = Dest(badFirstCluster ? "end-bad" : "end", &host);
        // Should the volume's end not end the file, no more than 1 MiB of it is written.
        plat::posix::SetWriteLimit(dest + u"\\" + ItemName(big), 1 << 20);
        Drain();
        PFileInfo cursor = records.data();
        RestoreFile(&cursor, 2, dest.c_str());
        EXPECT_EQ(MessagesUntil(WM_ENGINE_RESTORE_DONE), kRestoreLost);
        EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
        const fs::path bigFile = host / plat::ToUtf8(ItemName(big));
        ASSERT_EQ(fs::file_size(bigFile), expected.size());
        EXPECT_EQ(FileBytes(bigFile), expected);
        std::vector<unsigned char> goodBytes(3000);
        for (size_t i = 0; i < goodBytes.size(); ++i) goodBytes[i] = EndVolumeByte(i, 10);
        EXPECT_EQ(FileBytes(host / plat::ToUtf8(ItemName(good))), goodBytes);
    }
}

namespace {

// Record bytes of an image file, read and written in place.
std::vector<unsigned char> ReadRecord(const std::string& image, uint64_t record) {
    return testsupport::ReadBytes(image, MftRecordOffset(image, record), MftRecordSize(image));
}
void WriteRecord(const std::string& image, uint64_t record, const std::vector<unsigned char>& bytes) {
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(MftRecordOffset(image, record)));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What a restore must give for an item whose record cannot be used: a resident file's bytes
// lie in the record, so it comes at its size as zeros; a file in clusters keeps its clusters,
// a compressed one decoded wherever its units decode.
std::vector<unsigned char> WithoutRecord(const Found& f) {
    return f.entry.value("resident", false) ? std::vector<unsigned char>(f.bytes.size(), 0) : f.bytes;
}

struct RecordCase {
    char16_t letter;
    const char* image;
    const char* path;
};

}  // namespace

TEST(ExportsLoss, AnUnreadableRecordLosesTheItemNeverServesRawClusters) {
    const RecordCase cases[] = {
        {u'c', "ntfs-basic.img", "/small.txt"},            // resident
        {u'c', "ntfs-basic.img", "/Documents/three.bin"},  // in clusters
        {u'm', "ntfs-compressed.img", "/Compressed/tail.txt"},
        {u'm', "ntfs-compressed.img", "/Compressed/log1.txt"},
        {u'm', "ntfs-compressed.img", "/Compressed/tiny.txt"},  // resident, in a compressed folder
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.path);
        testsupport::StandInScope faults;
        Found f = ScanFor(c.letter, c.image, c.path);
        ASSERT_NE(f.item, nullptr);
        const std::string image = testsupport::FixturePath(c.image);
        plat::posix::AddBadRange(c.letter, int64_t(MftRecordOffset(image, f.item->Inode)),
                                 MftRecordSize(image));
        fs::path host;
        String dest = Dest("record-unreadable", &host);
        Drain();
        RestoreSingleFile(f.item, dest.c_str());
        EXPECT_EQ(Drain(), kRestoreLost);
        EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
        EXPECT_GT(plat::posix::FaultedReads(), 0u);
        EXPECT_EQ(FileBytes(host / plat::ToUtf8(ItemName(f.item))), WithoutRecord(f));
    }
}

// A record that now holds another file, or was freed again, or is in use again, after the
// scan: it is not used, and the item reports its loss.
TEST(ExportsLoss, ARecordThatNoLongerHoldsTheScannedFileIsNotUsed) {
    struct Change {
        const char* what;
        std::function<std::vector<unsigned char>(const std::vector<unsigned char>& own,
                                                 const std::vector<unsigned char>& other)>
            apply;
    };
    const Change changes[] = {
        {"another file's record", [](const auto&, const auto& other) { return other; }},
        {"freed again", [](auto own, const auto&) { return ++own[16], own; }},
        {"in use again", [](auto own, const auto&) { return own[22] |= 1, own; }},
    };
    // Each file with the record that replaces it: the root folder's (its $I30 index where
    // the small file's bytes were), a deleted neighbour's.
    struct Target {
        RecordCase file;
        const char* other;  // path of the neighbour, or "" for the root folder
    };
    const Target targets[] = {
        {{u'x', "ntfs-basic.img", "/small.txt"}, ""},
        {{u'x', "ntfs-basic.img", "/Documents/three.bin"}, "/Documents/letter.doc"},
        {{u'y', "ntfs-compressed.img", "/Compressed/tail.txt"}, "/Compressed/log1.txt"},
    };
    for (const Target& t : targets) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(t.file.path) + ": " + change.what);
            std::vector<Found> found = ScanFor(t.file.letter, t.file.image,
                                               std::vector<std::string>{t.file.path, t.other});
            const Found& f = found[0];
            ASSERT_NE(f.item, nullptr);
            const std::string image = CopyImage(t.file.letter);
            const uint64_t otherRecord = *t.other ? uint64_t(found[1].entry["mft_record"].get<int>()) : 5;
            const std::vector<unsigned char> own = ReadRecord(image, f.item->Inode);
            WriteRecord(image, f.item->Inode, change.apply(own, ReadRecord(image, otherRecord)));

            fs::path host;
            String dest = Dest("record-changed", &host);
            Drain();
            RestoreSingleFile(f.item, dest.c_str());
            WriteRecord(image, f.item->Inode, own);
            EXPECT_EQ(Drain(), kRestoreLost);
            EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
            EXPECT_EQ(FileBytes(host / plat::ToUtf8(ItemName(f.item))), WithoutRecord(f));
        }
    }
}

// The record is judged by what the item holds of it, not by its name, which the caller
// overwrites for a match: a renamed item whose record is unchanged restores whole and done.
TEST(ExportsLoss, ARenamedItemStillOwnsItsRecord) {
    const RecordCase cases[] = {
        {u'x', "ntfs-basic.img", "/small.txt"},
        {u'x', "ntfs-basic.img", "/Documents/three.bin"},
        {u'y', "ntfs-compressed.img", "/Compressed/tail.txt"},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.path);
        Found f = ScanFor(c.letter, c.image, c.path);
        ASSERT_NE(f.item, nullptr);
        TFileInfo renamed = *f.item;
        const std::u16string name = u"报告 2017.docx";
        std::copy(name.begin(), name.end(), renamed.Name);
        renamed.Name[name.size()] = 0;
        fs::path host;
        String dest = Dest("renamed", &host);
        Drain();
        RestoreSingleFile(&renamed, dest.c_str());
        EXPECT_EQ(Drain(), kRestoreDone);
        EXPECT_EQ(FileBytes(host / plat::ToUtf8(CleanLeafName(ItemName(&renamed)))), f.bytes);
    }
}
