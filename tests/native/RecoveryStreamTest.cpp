// Scanner and stream factories and the FAT recovery stream over a real image.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "engine/FatScaner.h"
#include "engine/NTFSScaner.h"
#include "engine/RecoveryStream.h"
#include "support/Fixtures.h"
#include "support/PosixDrive.h"
#include "support/SeekCases.h"

using namespace delvora;
using testsupport::FixturePath;
using testsupport::TestDrive;

namespace {

// Depth-first search by bare name: each entry is compared before its own subtree is entered, so a
// folder can match too, and of several equal names the first in list order wins. A null folder, or
// one without a child list, gives null.
PFileInfo FindByName(PFileInfo folder, const String& name) {
    if (!folder || !folder->FileItemList) return nullptr;
    for (int i = 0; i < folder->FileItemList->Count(); ++i) {
        PFileInfo c = folder->FileItemList->Item(i);
        if (String(c->Name) == name) return c;
        if (c->IsDir)
            if (PFileInfo f = FindByName(c, name)) return f;
    }
    return nullptr;
}

// Members are constructed in declaration order, so the image is mounted at x: before disk is made
// for that letter, and disk is destroyed first. The tree is ready once the constructor returns.
struct ScannedDrive {
    TestDrive drive;
    TDiskObject disk;
    explicit ScannedDrive(const char* image) : drive(u'x', FixturePath(image)), disk(u'x') {
        disk.SetScaner(CreateScaner(&disk, false));
        disk.Scaner()->ScanForFiles();
    }
};

}  // namespace

// The casts accept derived classes as well, which lets one check per image serve both the plain
// and the deep scanner. FAT12 and FAT16 are expected to share TFat12Scaner.
TEST(Factories, ScannerClassByFileSystem) {
    const struct {
        const char* image;
        std::function<bool(TDiskScaner*)> is;
    } cases[] = {
        {"fat12.img", [](TDiskScaner* s) { return dynamic_cast<TFat12Scaner*>(s) != nullptr; }},
        {"fat16.img", [](TDiskScaner* s) { return dynamic_cast<TFat12Scaner*>(s) != nullptr; }},
        {"fat32.img", [](TDiskScaner* s) { return dynamic_cast<TFat32Scaner*>(s) != nullptr; }},
        {"ntfs-basic.img", [](TDiskScaner* s) { return dynamic_cast<TNtfsScaner*>(s) != nullptr; }},
    };
    for (const auto& c : cases) {
        TestDrive drive(u'x', FixturePath(c.image));
        TDiskObject disk(u'x');
        for (bool deep : {false, true}) {
            TDiskScaner* s = CreateScaner(&disk, deep);
            ASSERT_NE(s, nullptr) << c.image;
            EXPECT_TRUE(c.is(s)) << c.image;
            // The deep flag changes the class for NTFS only; on the FAT images a deep request must
            // still give the ordinary FAT scanner.
            EXPECT_EQ(dynamic_cast<TNtfsDeepScaner*>(s) != nullptr, deep && disk.FileSystem() == fsNtfs);
            // This scanner was never handed to the disk with SetScaner, so the loop destroys it
            // itself before asking for the next one.
            s->Destroy();
        }
        String name;
        GetDriveFileSystemName(u'x', name);
        EXPECT_EQ(name, disk.FileSystemName());
    }
    TestDrive empty(u'y', "");
    TDiskObject unknown(u'y');
    // An unrecognised file system and a null disk are both answered with null, so callers have to
    // test the result.
    EXPECT_EQ(CreateScaner(&unknown, false), nullptr);
    EXPECT_EQ(CreateRecoveryStream(&unknown, nullptr, u""), nullptr);
    EXPECT_EQ(CreateScaner(nullptr, false), nullptr);
    String name;
    GetDriveFileSystemName(u'q', name);
    EXPECT_EQ(name, u"Unknown");
}

// At 2,048 bytes a cluster, the 4,000-byte file takes 2,048 bytes from its first cluster and 1,952
// from its second. The last 96 bytes of the second are slack and must not be returned.
TEST(FatStream, ReadsAlongTheChainAndStopsAtSize) {
    ScannedDrive d("fat16.img");  // 2,048-byte clusters
    PFileInfo item = FindByName(d.disk.Scaner()->Root(), u"budget draft.xlsx");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->Size, 4000);
    std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&d.disk, item, u"ignored"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Size(), 4000);

    std::vector<uint8_t> all(65536);
    EXPECT_EQ(s->Read(all.data(), 65536), 4000);
    EXPECT_EQ(s->Read(all.data(), 65536), 0);

    // Pieces that end inside a cluster continue where the last one stopped.
    s->SetPosition(0);
    std::vector<uint8_t> pieces;
    uint8_t buf[1500];
    // 1,500 does not divide 2,048, so full pieces start at 0, 1,500 and 3,000, the second crossing
    // the cluster boundary. The loop ends on the 0 returned at the end of the file.
    for (int32_t n; (n = s->Read(buf, sizeof buf)) > 0;) pieces.insert(pieces.end(), buf, buf + n);
    ASSERT_EQ(pieces.size(), 4000u);
    EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), all.begin()));

    // With soEnd the offset is counted back from the end: 100 gives 4000 - 100 = 3900, while -1
    // would give 4001 and is held at 4000.
    EXPECT_EQ(s->Seek(0, vcl::TSeekOrigin::soEnd), 4000);
    EXPECT_EQ(s->Seek(-1, vcl::TSeekOrigin::soEnd), 4000);  // clamped
    EXPECT_EQ(s->Seek(100, vcl::TSeekOrigin::soEnd), 3900);
    EXPECT_EQ(s->Seek(-5, vcl::TSeekOrigin::soBeginning), 0);
    // The stream is read-only: Write accepts no bytes and SetSize leaves the size as it was.
    EXPECT_EQ(s->Write(buf, 10), 0);
    s->SetSize(1);
    EXPECT_EQ(s->Size(), 4000);
}

TEST(FatStream, UnreadableClusterReadsAsZerosAndIsCounted) {
    testsupport::StandInScope faults;
    ScannedDrive d("fat16.img");
    PFileInfo item = FindByName(d.disk.Scaner()->Root(), u"budget draft.xlsx");
    ASSERT_NE(item, nullptr);
    std::vector<uint8_t> whole(4000);
    {
        // The reference bytes are read before any range is made bad; both the search in the image
        // and the final comparison depend on them.
        TRecoveryFatStream s(&d.disk, item);
        ASSERT_EQ(s.Read(whole.data(), 4000), 4000);
        EXPECT_EQ(s.Unreadable(), 0u);
    }
    // The first cluster is found by its bytes in the image, and made unreadable.
    int64_t at = testsupport::FindInImage(FixturePath("fat16.img"),
                                          std::vector<unsigned char>(whole.begin(), whole.begin() + 2048));
    ASSERT_GE(at, 0);
    plat::posix::AddBadRange(u'x', at, 2048);
    TRecoveryFatStream s(&d.disk, item);
    // The 0xEE filling shows that the zeros checked below were written by the stream and not left
    // from the buffer's creation.
    std::vector<uint8_t> buf(65536, 0xEE);
    EXPECT_EQ(s.Read(buf.data(), 1000), 1000);  // inside the unreadable cluster
    // Starts at 1,000, still inside the bad cluster: 1,048 more zeros, then the 1,952 readable
    // bytes of the second cluster.
    EXPECT_EQ(s.Read(buf.data() + 1000, 65536 - 1000), 3000);
    EXPECT_EQ(s.Read(buf.data(), 65536), 0);
    EXPECT_EQ(s.Unreadable(), 1u);  // counted once, however it is read
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 2048, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(buf.begin() + 2048, buf.begin() + 4000, whole.begin() + 2048));
}

TEST(FatStream, EmptyStreamsForMissingData) {
    ScannedDrive d("fat16.img");
    TRecoveryFatStream none(&d.disk, nullptr);
    uint8_t buf[16];
    EXPECT_EQ(none.Size(), 0);
    EXPECT_EQ(none.Read(buf, 16), 0);
    EXPECT_EQ(none.Seek(5, vcl::TSeekOrigin::soBeginning), 0);

    // The item claims 100 bytes but carries no cluster data, so the stream's size is 0, not the
    // item's Size.
    TFileInfo noData{};
    noData.Size = 100;
    TRecoveryFatStream withoutFat(&d.disk, &noData);
    EXPECT_EQ(withoutFat.Size(), 0);
    EXPECT_EQ(withoutFat.Read(buf, 16), 0);
}

TEST(FatStream, SeekSaturatesAtTheEndsOfA64BitPositionAndStaysInTheFile) {
    ScannedDrive d("fat16.img");
    PFileInfo item = FindByName(d.disk.Scaner()->Root(), u"budget draft.xlsx");
    ASSERT_NE(item, nullptr);
    TRecoveryFatStream s(&d.disk, item);
    ASSERT_EQ(s.Size(), 4000);
    using O = vcl::TSeekOrigin;
    // Each row gives the start position, offset, origin and expected position. In the first, 4000
    // + INT64_MAX exceeds 64 bits; a wrapped negative sum would be clamped to 0 instead of 4000.
    // With soEnd the offset is subtracted, so INT64_MIN leads to the end and INT64_MAX to the
    // start.
    testsupport::ExpectSeeks(s, {
                                    {4000, INT64_MAX, O::soCurrent, 4000},
                                    {10, INT64_MIN, O::soCurrent, 0},
                                    {0, INT64_MIN, O::soEnd, 4000},
                                    {0, INT64_MAX, O::soEnd, 0},
                                    {3000, -1000, O::soCurrent, 2000},
                                });
    uint8_t buf[16];
    s.Seek(INT64_MAX, O::soCurrent);
    EXPECT_EQ(s.Read(buf, 16), 0);
}
