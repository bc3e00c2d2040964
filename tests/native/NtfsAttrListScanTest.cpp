// The NTFS scan of deleted files with attribute lists on a hand-made volume: data that lies
// wholly in an extension record (also beside a named stream in the base record), a crafted
// list of 32,768 entries naming one record (the scan prints its time), and a record whose
// header names another record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "engine/RecoveryStream.h"
#include "platform/Text.h"
#include "support/NtfsHandVolume.h"
#include "support/PosixDrive.h"

using namespace delvora;
using namespace ntfstest;

namespace {

constexpr uint64_t kRecord = 1024, kMftLcn = 100, kMftClusters = 16;  // 64 records
constexpr uint64_t kMftBitmapLcn = 50, kVolBitmapLcn = 60, kListLcn = 1000, kClusters = 1400;
constexpr uint32_t kCrafted = 32768;  // list entries: 1 MiB, the most the reader loads

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

Bytes Entries(const std::vector<Bytes>& entries) {
    Bytes list;
    for (const Bytes& e : entries) list.insert(list.end(), e.begin(), e.end());
    return list;
}

class Volume {
public:
    Volume() : vol_(kClusters, int64_t(kMftLcn)) {
        Bytes mftData = NonResident(ATTR_DATA, {0x11, uint8_t(kMftClusters), uint8_t(kMftLcn), 0x00}, 0,
                                    int64_t(kMftClusters * kHandCluster));
        Bytes mftBitmap = NonResident(ATTR_BITMAP, {0x11, 1, uint8_t(kMftBitmapLcn), 0x00}, 0, 8);
        Write(0, Record({FileName(u"$MFT", 5), mftData, mftBitmap}, 1));
        Write(5, Record({FileName(u".", 5)}, 3));
        Write(6, Record({FileName(u"$Bitmap", 5),
                         NonResident(ATTR_DATA, {0x11, 1, uint8_t(kVolBitmapLcn), 0x00}, 0, 176)},
                        1));
        Bytes used(kHandCluster, 0);
        for (uint64_t c = 0; c < 64; ++c) used[c / 8] |= uint8_t(1u << (c % 8));
        for (uint64_t c = kMftLcn; c < kMftLcn + kMftClusters; ++c) used[c / 8] |= uint8_t(1u << (c % 8));
        vol_.Put(kVolBitmapLcn * kHandCluster, used);
        vol_.Put(kMftBitmapLcn * kHandCluster, Bytes(kHandCluster, 0xFF));

        // Record 40: a deleted file whose $DATA lies wholly in its extension record 41.
        Write(40, Record({Resident(ATTR_ATTRIBUTE_LIST,
                                   Entries({ListEntry(ATTR_FILE_NAME, 40, 1), ListEntry(ATTR_DATA, 41, 0)})),
                          WithId(FileName(u"ext-only.bin", 5), 1)}));
        Write(41, Record({NonResident(ATTR_DATA, {0x21, 2, 0x2C, 0x01, 0x00}, 0, int64_t(kExtOnlySize))}, 0,
                         kRecord, 40 | (uint64_t(1) << 48)));
        vol_.Put(300 * kHandCluster, Pattern(kExtOnlySize, 1));

        // Record 44: its list names record 45 32,768 times (1 MiB of entries at kListLcn).
        Bytes crafted;
        for (uint32_t k = 0; k < kCrafted; ++k) {
            Bytes e = ListEntry(ATTR_DATA, 45, 0);
            crafted.insert(crafted.end(), e.begin(), e.end());
        }
        vol_.Put(kListLcn * kHandCluster, crafted);
        Write(44, Record({NonResident(ATTR_ATTRIBUTE_LIST, {0x22, 0x00, 0x01, 0xE8, 0x03, 0x00}, 0,
                                      int64_t(crafted.size())),
                          FileName(u"crafted.bin", 5)}));
        Write(45, Record({NonResident(ATTR_DATA, {0x21, 1, 0x36, 0x01, 0x00}, 0, int64_t(kCraftedSize))}, 0,
                         kRecord, 44 | (uint64_t(1) << 48)));
        vol_.Put(310 * kHandCluster, Pattern(kCraftedSize, 2));

        // Record 52, whose header says it is record 53: the extension record 54 that its list
        // names belongs to record 53, not to the file of record 52.
        Write(52, Record({Resident(ATTR_ATTRIBUTE_LIST, Entries({ListEntry(ATTR_DATA, 54, 0)})),
                          FileName(u"misnumbered.bin", 5),
                          NonResident(ATTR_DATA, {0x21, 1, 0x40, 0x01, 0x00}, 0, 2 * kHandCluster)}),
              53);
        Write(54, Record({NonResident(ATTR_DATA, {0x21, 2, 0x4A, 0x01, 0x00}, 0, 2 * kHandCluster)}, 0,
                         kRecord, 53 | (uint64_t(1) << 48)));

        // Record 56: a named stream of its own, the file's data wholly in extension record 57.
        Write(56, Record({Resident(ATTR_ATTRIBUTE_LIST, Entries({ListEntry(ATTR_DATA, 57, 0)})),
                          FileName(u"with-stream.bin", 5),
                          NonResident(ATTR_DATA, {0x21, 1, 0x54, 0x01, 0x00}, 0, 100, u"extra")}));
        Write(57, Record({NonResident(ATTR_DATA, {0x21, 1, 0x5E, 0x01, 0x00}, 0, int64_t(kWithStreamSize))}, 0,
                         kRecord, 56 | (uint64_t(1) << 48)));
        vol_.Put(350 * kHandCluster, Pattern(kWithStreamSize, 3));
        vol_.Map();
    }

    static constexpr size_t kExtOnlySize = 5000, kCraftedSize = 3000, kWithStreamSize = 2000;

private:
    void Write(uint32_t n, const Bytes& record) { Write(n, record, n); }
    void Write(uint32_t n, const Bytes& record, uint32_t headerNumber) {
        vol_.Put(kMftLcn * kHandCluster + n * kRecord, Protect(WithRecordNumber(record, headerNumber)));
    }
    HandVolume vol_;
};

PFileInfo ItemNamed(TDiskScaner* scaner, const std::u16string& name) {
    for (int i = 0; i < scaner->ItemCount(); ++i) {
        PFileInfo f = scaner->ItemList()->Item(i);
        if (name == f->Name) return f;
    }
    return nullptr;
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(NtfsAttrListScan, DeletedFilesWithListsAreFoundWholeAndRestored) {
    Volume volume;
    testsupport::TestDrive dest(u'o', "");
    TDiskObject disk(u'v');
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    struct TRelease {
        TNtfsScaner* s;
        ~TRelease() { s->Destroy(); }
    } release{scaner};
    auto started = std::chrono::steady_clock::now();
    scaner->ScanForFiles();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("scan with a crafted list of %u entries: %lld ms\n", kCrafted, (long long)ms.count());

    struct {
        const char16_t* name;
        size_t size;
        uint8_t seed;
    } const expected[] = {{u"ext-only.bin", Volume::kExtOnlySize, 1},
                          {u"crafted.bin", Volume::kCraftedSize, 2},
                          {u"with-stream.bin", Volume::kWithStreamSize, 3}};
    TRecoveryNtfsStreamEx restorer(scaner->VolInfo(), scaner->MftReader()->Handle(), scaner->MFTDataInfo());
    for (const auto& e : expected) {
        PFileInfo item = ItemNamed(scaner, e.name);
        ASSERT_NE(item, nullptr) << plat::ToUtf8(e.name);
        EXPECT_EQ(item->Size, int64_t(e.size));
        EXPECT_TRUE(restorer.RestoreFile(item, u"o:\\"));
        EXPECT_EQ(ReadFile(dest.Root() / plat::ToUtf8(e.name)), Pattern(e.size, e.seed));
    }

    // The misnumbered record keeps its own run: no other record's runs are taken for it.
    PFileInfo own = ItemNamed(scaner, u"misnumbered.bin");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own->Segments, nullptr);
    EXPECT_EQ(own->Segments->Lcn, 320u);
    EXPECT_EQ(own->Segments->NextVcn, 1u);
}
