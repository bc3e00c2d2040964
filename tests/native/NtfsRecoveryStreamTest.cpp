// The NTFS recovery stream over items that carry their parsed record: every deleted file of
// the NTFS images read back in one piece, in pieces of 1 and 65,536 bytes and after Seek;
// a named stream by name; unreadable clusters through it and through the fast restore's
// compressed copy; and the raw EFS export of hand-made encrypted records.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "engine/RecoveryHelper.h"
#include "engine/RecoveryStream.h"
#include "platform/posix/PosixDrives.h"
#include "support/Fixtures.h"
#include "support/NtfsHandVolume.h"
#include "support/NtfsRecordBuilder.h"
#include "support/PosixDrive.h"
#include "support/SeekCases.h"
#include "support/Sha256.h"

using namespace delvora;
using namespace ntfstest;
using testsupport::FixturePath;
using testsupport::Sha256Hex;
using testsupport::TestDrive;

namespace {

// An item of record Rec as the deep scan makes it: its name, size and standard information,
// and the parsed record as FSData.
struct RecordItem {
    PFileInfo item = nullptr;
    RecordItem(TMftReader* reader, int64_t rec) {
        bool scs = false;
        PNtfsFileInfo fi = reader->ReadFileInfo(reader->GetMftRecOffset(rec), 0, scs);
        if (!fi) return;
        item = AllocFileInfo();
        item->Size = reader->GetFileSize(fi);
        item->FSData = fi;
        const String name = reader->GetFileName(fi);
        std::copy(name.begin(), name.begin() + long(std::min<size_t>(name.size(), 255)), item->Name);
        reader->GetFileStdInfo(*item, fi);
    }
    ~RecordItem() { FreeFileInfo(item); }
};

// The item of record Rec as the fast scan makes it, its runs as Segments.
struct SegmentItem {
    TPointerList slots;
    vcl::TList extra;
    PFileInfo item = nullptr;
    SegmentItem(TNtfsScaner& scaner, int64_t rec) : slots(size_t(rec) + 1, nullptr) {
        TMftReader& reader = *scaner.MftReader();
        const uint64_t bytes = scaner.VolInfo().BytesPerMftRecord;
        std::vector<uint8_t> raw(bytes);
        if (ReadDiskData(reader.Handle(), raw.data(), uint32_t(bytes), reader.GetMftRecOffset(rec)) !=
                bytes ||
            !ApplyMftFixup(scaner.VolInfo(), raw.data(), bytes))
            return;
        if (BuildRecordItems(&slots, uint64_t(rec), slots.size(), nullptr, raw.data(), bytes, &extra))
            item = slots[size_t(rec)];
    }
    ~SegmentItem() {
        for (PFileInfo p : slots) FreeFileInfo(p);
        for (int i = 0; i < extra.Count(); ++i) FreeFileInfo(static_cast<PFileInfo>(extra.Get(i)));
    }
};

std::vector<unsigned char> ReadAll(vcl::TStream& s, int32_t piece) {
    std::vector<unsigned char> out;
    std::vector<unsigned char> buf(static_cast<size_t>(piece));
    for (;;) {
        int32_t n = s.Read(buf.data(), piece);
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

std::vector<unsigned char> FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct NtfsDrive {
    TestDrive drive;
    TDiskObject disk;
    explicit NtfsDrive(const std::string& image, char16_t letter = u'x')
        : drive(letter, image), disk(letter) {
        disk.SetScaner(CreateScaner(&disk, false));
    }
    TMftReader* Reader() { return static_cast<TNtfsScaner*>(disk.Scaner())->MftReader(); }
};

}  // namespace

TEST(NtfsRecoveryStream, DeletedFilesReadBackWhateverThePieces) {
    for (const char* image : {"ntfs-compressed.img", "ntfs-basic.img", "ntfs-attrlist.img",
                              "ntfs-64k.img", "ntfs-4k.img", "ntfs-128k.img", "ntfs-2m.img"}) {
        SCOPED_TRACE(image);
        NtfsDrive d(FixturePath(image));
        auto manifest = nlohmann::json::parse(std::ifstream(FixturePath(image) + ".json"));
        int checked = 0;
        for (const auto& e : manifest["deleted"]) {
            if (e["is_dir"] || !e.contains("file")) continue;
            SCOPED_TRACE(e["path"].get<std::string>());
            RecordItem r(d.Reader(), e["mft_record"].get<int64_t>());
            ASSERT_NE(r.item, nullptr);
            const auto want = FileBytes(testsupport::FixtureDir() + "/" + e["file"].get<std::string>());
            std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&d.disk, r.item, u""));
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->Size(), int64_t(want.size()));
            EXPECT_EQ(ReadAll(*s, int32_t(want.size()) + 1), want) << "one piece";
            EXPECT_EQ(s->Seek(0, vcl::TSeekOrigin::soBeginning), 0);
            EXPECT_EQ(ReadAll(*s, 65536), want) << "pieces of 65,536";
            if (want.size() <= 400000) {
                s->SetPosition(0);
                EXPECT_EQ(ReadAll(*s, 1), want) << "pieces of 1";
            }
            // After a seek back into the middle, and forward again.
            const int64_t mid = int64_t(want.size()) / 3;
            EXPECT_EQ(s->Seek(mid, vcl::TSeekOrigin::soBeginning), mid);
            EXPECT_EQ(ReadAll(*s, 4097), std::vector<unsigned char>(want.begin() + mid, want.end()));
            EXPECT_EQ(s->Seek(0, vcl::TSeekOrigin::soEnd), int64_t(want.size()));
            s->Seek(-1, vcl::TSeekOrigin::soEnd);  // counts back from the end
            EXPECT_EQ(s->Position(), int64_t(want.size()) + 1);
            unsigned char byte;
            EXPECT_EQ(s->Read(&byte, 1), 0);
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }
}

TEST(NtfsRecoveryStream, AnUnreadableClusterReadsAsZerosAndIsCounted) {
    const struct {
        const char* path;
        int64_t cluster;  // the unreadable one, counted from the file's first run
        // 0: the file's units are stored whole and only the cluster is lost, as zeros; else
        // the unit is compressed and its first bytes still decode, the units after it whole.
        size_t decoded;
    } cases[] = {
        {"/Compressed/noise.bin", 20, 0},
        {"/Compressed/log1.txt", 1, 8192},  // units of text stored in 2 clusters
    };
    // Both readers of compression units: the stream over the parsed record, and the fast
    // restore's copy along the item's runs. Each answers the bytes and the clusters lost.
    struct Read {
        std::vector<unsigned char> bytes;
        uint64_t unreadable = 0;
    };
    using Reader = Read (*)(NtfsDrive&, RecordItem&, int64_t);
    const std::pair<const char*, Reader> readers[] = {
        {"stream",
         [](NtfsDrive& d, RecordItem& r, int64_t) {
             std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&d.disk, r.item, u""));
             Read got{ReadAll(*s, 65536)};
             got.unreadable = s->Unreadable();
             return got;
         }},
        {"fast restore",
         [](NtfsDrive& d, RecordItem& r, int64_t rec) {
             auto& scaner = *static_cast<TNtfsScaner*>(d.disk.Scaner());
             SegmentItem s(scaner, rec);
             EXPECT_NE(s.item, nullptr);
             const uint32_t unit = CompressionUnitClusters(
                 static_cast<PNtfsFileInfo>(r.item->FSData)->CmpUnitSize, 4096);
             EXPECT_EQ(unit, 16u);
             vcl::TMemoryStream out;
             const TClusterCopy copy = TNtfsScaner::ReadCompressedToStream(
                 d.Reader()->Handle(), scaner.VolInfo(), s.item, &out, nullptr, unit);
             EXPECT_FALSE(copy.DataEnded);
             const auto* p = static_cast<const unsigned char*>(out.Memory());
             return Read{std::vector<unsigned char>(p, p + out.Size()), copy.Unreadable};
         }},
    };
    const std::string image = FixturePath("ntfs-compressed.img");
    auto manifest = nlohmann::json::parse(std::ifstream(image + ".json"));
    for (const auto& c : cases) {
        for (const auto& [readerName, read] : readers) {
            SCOPED_TRACE(std::string(c.path) + " through the " + readerName);
            testsupport::StandInScope faults;
            NtfsDrive d(image);
            static_cast<TNtfsScaner*>(d.disk.Scaner())->ScanForFiles();
            const auto e = std::find_if(manifest["deleted"].begin(), manifest["deleted"].end(),
                                        [&](const auto& x) { return x["path"] == c.path; });
            ASSERT_NE(e, manifest["deleted"].end());
            const int64_t rec = (*e)["mft_record"].get<int64_t>();
            RecordItem r(d.Reader(), rec);
            TRunList runs;
            FreeMftBlock(d.Reader()->GetFileDataStreamRunList(
                static_cast<PNtfsFileInfo>(r.item->FSData), u"", runs));
            ASSERT_FALSE(runs.empty());
            ASSERT_GT(runs[0].Length, c.cluster);
            plat::posix::AddBadRange(u'x', (runs[0].LCN + c.cluster) * 4096, 4096);
            auto want = FileBytes(testsupport::FixtureDir() + "/" + (*e)["file"].get<std::string>());
            const Read got = read(d, r, rec);
            EXPECT_EQ(got.unreadable, 1u);
            ASSERT_EQ(got.bytes.size(), want.size());
            if (c.decoded == 0) {
                std::fill(want.begin() + c.cluster * 4096, want.begin() + (c.cluster + 1) * 4096, 0);
                EXPECT_EQ(got.bytes, want);
            } else {
                EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(c.decoded), got.bytes.begin()));
                EXPECT_TRUE(std::equal(want.begin() + 65536, want.end(), got.bytes.begin() + 65536));
            }
        }
    }
}

TEST(NtfsRecoveryStream, NamedStreamByNameInAnyCase) {
    const std::string image = FixturePath("ntfs-basic.img");
    NtfsDrive d(image);
    auto manifest = nlohmann::json::parse(std::ifstream(image + ".json"));
    for (const auto& e : manifest["deleted"]) {
        if (!e.contains("streams")) continue;
        RecordItem r(d.Reader(), e["mft_record"].get<int64_t>());
        ASSERT_NE(r.item, nullptr);
        for (const auto& st : e["streams"]) {
            for (const char16_t* name : {u"meta", u"META", u"mEtA"}) {
                ASSERT_EQ(st["name"], "meta");
                std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&d.disk, r.item, name));
                EXPECT_EQ(s->Size(), st["size"].get<int64_t>());
                EXPECT_EQ(Sha256Hex(ReadAll(*s, 100)), st["sha256"].get<std::string>());
            }
        }
        std::unique_ptr<TRecoveryStream> none(CreateRecoveryStream(&d.disk, r.item, u"nosuch"));
        unsigned char b;
        EXPECT_EQ(none->Read(&b, 1), 0);
    }
}

TEST(NtfsRecoveryStream, AnItemWithoutParsedDataIsEmpty) {
    NtfsDrive d(FixturePath("ntfs-basic.img"));
    PFileInfo item = AllocFileInfo();
    item->Size = 5000;
    std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&d.disk, item, u""));
    unsigned char b[16];
    EXPECT_EQ(s->Read(b, 16), 0);
    FreeFileInfo(item);
}

// ---- the raw EFS export, on hand-made records of encrypted files

namespace {

constexpr uint32_t kCluster = 4096;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + i / 251);
    return b;
}

// A $EFS value of Length bytes whose first 32-bit value states Stated.
Bytes EfsValue(uint32_t length, uint32_t stated) {
    Bytes v = Pattern(length, 77);
    Put32(v, 0, stated);
    return v;
}

Bytes TemplateBytes(vcl::TMemoryStream* t) {
    return Bytes(t->Memory(), t->Memory() + t->Size());
}

// The block header of the export format, from its table.
Bytes BlockHeader(uint32_t len, uint32_t index) {
    Bytes h(512, 0);
    uint32_t r = (len + 511) / 512 * 512;
    Put32(h, 0, r + 512);
    Bytes gure = Utf16(u"GURE");
    std::copy(gure.begin(), gure.end(), h.begin() + 8);
    Put32(h, 36, index);
    Put32(h, 48, 0x1F0);
    Put32(h, 56, len);
    Put32(h, 64, len);
    const uint8_t flags[8] = {0x00, 0x00, 0x10, 0x10, 0x09, 0x01, 0x01, 0x00};
    std::copy(flags, flags + 8, h.begin() + 72);
    Put32(h, 88, r);
    return h;
}

// The whole export of a file of Data with $EFS value Efs.
Bytes Export(const Bytes& efs, const Bytes& data) {
    Bytes out = TemplateBytes(Efs01Template());
    Put32(out, 50, uint32_t(efs.size()) + 16);
    out.insert(out.end(), efs.begin(), efs.end());
    Bytes tail = TemplateBytes(Efs02Template());
    out.insert(out.end(), tail.begin(), tail.end());
    for (size_t k = 0;; ++k) {
        size_t len = std::min<size_t>(65536, data.size() - 65536 * k);
        Bytes h = BlockHeader(uint32_t(len), uint32_t(k));
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), data.begin() + long(65536 * k), data.begin() + long(65536 * k + len));
        if (len < 65536) break;
    }
    return out;
}

// Records 16 to 19 of a hand-made volume: encrypted files of 70,000 and 65,536 bytes with a
// $EFS value of 300 bytes, and two of 70,000 bytes whose $EFS value states 70,000 bytes, or
// 300 bytes in a value of 100.
class EfsVolume : public ::testing::Test {
protected:
    void SetUp() override {
        UtilsFinalize();  // the templates as the library loads them, afresh
        LoadEfsTemplates();
        ASSERT_NE(Efs01Template(), nullptr);
        Bytes mft = NonResident(ATTR_DATA, {0x11, 8, 100, 0x00}, 0, 8 * kCluster);
        vol_.Put(100 * kCluster, Protect(WithRecordNumber(Record({FileName(u"$MFT", 5), mft}, 1), 0)));
        Put(16, u"secret.doc", 200, big_, efs_);
        Put(17, u"exact.bin", 240, exact_, efs_);
        Put(18, u"bad-efs.doc", 280, big_, EfsValue(100, 70000));
        Put(19, u"short-efs.doc", 320, big_, EfsValue(100, 300));  // states more than it holds
        Put(20, u"cut.doc", 360, big_, efs_, 17);  // its runs end 368 bytes before its size
        vol_.Map();
        disk_ = std::make_unique<TDiskObject>(u'v');
        disk_->SetScaner(CreateScaner(disk_.get(), false));
    }
    void TearDown() override {
        disk_.reset();
        UtilsFinalize();
    }

    void Put(uint32_t rec, const std::u16string& name, uint16_t lcn, const Bytes& data,
             const Bytes& efs, uint8_t clusters = 0) {
        if (!clusters) clusters = uint8_t((data.size() + kCluster - 1) / kCluster);
        Bytes pairs = {0x21, clusters, uint8_t(lcn), uint8_t(lcn >> 8), 0x00};
        Bytes record = Record({StdInfo(1, 2, 3, 4, 0x4020), FileName(name, 5),
                               NonResident(ATTR_DATA, pairs, 0, int64_t(data.size())),
                               Resident(ATTR_LOGGED_UTILITY_STREAM, efs, u"$EFS")},
                              1);
        vol_.Put(100 * kCluster + rec * 1024, Protect(WithRecordNumber(record, rec)));
        vol_.Put(uint64_t(lcn) * kCluster, data);
    }
    TMftReader* Reader() { return static_cast<TNtfsScaner*>(disk_->Scaner())->MftReader(); }

    const Bytes big_ = Pattern(70000, 1);
    const Bytes exact_ = Pattern(65536, 2);
    const Bytes efs_ = EfsValue(300, 300);
    HandVolume vol_{420, 100};
    std::unique_ptr<TDiskObject> disk_;
};

}  // namespace

TEST_F(EfsVolume, EncryptedFilesReadAsTheirRawExport) {
    const struct {
        int64_t record;
        const Bytes& data;
    } cases[] = {{16, big_}, {17, exact_}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        RecordItem r(Reader(), c.record);
        ASSERT_NE(r.item, nullptr);
        const Bytes want = Export(efs_, c.data);
        std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(disk_.get(), r.item, u""));
        auto* ntfs = dynamic_cast<TRecoveryNtfsStream*>(s.get());
        ASSERT_NE(ntfs, nullptr);
        EXPECT_TRUE(ntfs->Encrypted());
        EXPECT_EQ(ntfs->EfsDataSize(), 408u);
        // The size is what the stream delivers: every block's header counted.
        EXPECT_EQ(s->Size(), int64_t(want.size()));
        EXPECT_EQ(s->Seek(0, vcl::TSeekOrigin::soEnd), int64_t(want.size()));
        for (int32_t piece : {int32_t(want.size()) + 10, 65536, 1, 511, 66048}) {
            s->SetPosition(0);
            EXPECT_EQ(ReadAll(*s, piece), want) << piece;
        }
    }
    // Block 0 announces 66,048 bytes, block 1 of the 70,000-byte file
    // 5,120 (L = 4,464, R = 4,608); the 65,536-byte file ends with a header for L = 0.
    Bytes big = Export(efs_, big_);
    EXPECT_EQ(big.size(), 408u + 512 + 65536 + 512 + 4464);
    EXPECT_EQ(Get16(big, 408), 66048 & 0xFFFF);
    Bytes exact = Export(efs_, exact_);
    EXPECT_EQ(exact.size(), 408u + 512 + 65536 + 512);
}

TEST_F(EfsVolume, AnEfsValueStatingMoreThan64KiBOrThanItHoldsServesThePlainBytes) {
    for (int64_t record : {18, 19}) {
        SCOPED_TRACE(record);
        RecordItem r(Reader(), record);
        ASSERT_NE(r.item, nullptr);
        auto* info = static_cast<PNtfsFileInfo>(r.item->FSData);
        ASSERT_TRUE(info->Encrypted);
        std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(disk_.get(), r.item, u""));
        EXPECT_FALSE(info->Encrypted);
        EXPECT_EQ(s->Size(), 70000);
        EXPECT_EQ(ReadAll(*s, 65536), big_);
        uint32_t size = 1;
        info->Encrypted = true;
        EXPECT_EQ(static_cast<TNtfsScaner*>(disk_->Scaner())->CreateEfsRecoveryData(r.item, size), nullptr);
        EXPECT_EQ(size, 0u);
    }
}

TEST_F(EfsVolume, TheRawImportIsMissingOnThisPlatform) {
    RecordItem r(Reader(), 16);
    std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(disk_.get(), r.item, u""));
    EXPECT_FALSE(EfsRawApi().Ready);
    EXPECT_FALSE(WriteEncryptedFile(s.get(), u"v:\\secret.doc"));
}

TEST_F(EfsVolume, ADeepRestoreWritesTheWholeExportAsEfs) {
    TestDrive dest(u'y', "");
    TRecoveryHelper helper;
    helper.SetDeepScan(true);
    RecordItem r(Reader(), 16);
    PFileInfo root = AllocFileInfo();  // the drive's root as the deep scan names it
    std::u16string rootName = u"v: (x)";
    std::copy(rootName.begin(), rootName.end(), root->Name);
    r.item->Parent = root;
    vcl::TList list;
    list.Add(r.item);
    list.Add(r.item);  // again: a taken name is numbered
    std::u16string odd = u"a/b:c";
    PFileInfo renamed = AllocFileInfo();
    *renamed = *r.item;
    std::fill(std::begin(renamed->Name), std::end(renamed->Name), u'\0');
    std::copy(odd.begin(), odd.end(), renamed->Name);
    list.Add(renamed);
    helper.Restore(&list, u"y:\\");
    const Bytes want = Export(efs_, big_);
    for (const char* name : {"secret.doc.efs", "secret.doc(1).efs", "a_b_c.efs"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FileBytes((dest.Root() / name).string()), want);
    }
    EXPECT_FALSE(std::filesystem::exists(dest.Root() / "secret.doc"));
    renamed->FSData = nullptr;  // shared with r.item
    FreeFileInfo(renamed);
    FreeFileInfo(root);
}

TEST_F(EfsVolume, ADeepRestoreOfAnExportCutShortReportsTheLoss) {
    // The export is longer than the file's size, so bytes copied beyond that size do not
    // prove that the export came whole.
    TestDrive dest(u'y', "");
    TRecoveryHelper helper;
    helper.SetDeepScan(true);
    RecordItem r(Reader(), 20);
    PFileInfo root = AllocFileInfo();
    std::u16string rootName = u"v: (x)";
    std::copy(rootName.begin(), rootName.end(), root->Name);
    r.item->Parent = root;
    vcl::TList list;
    list.Add(r.item);
    helper.Restore(&list, u"y:\\");
    Bytes want = Export(efs_, big_);
    want.resize(want.size() - (70000 - 17 * kCluster));  // what the runs hold
    EXPECT_EQ(FileBytes((dest.Root() / "cut.doc.efs").string()), want);
    EXPECT_EQ(helper.Status(), tsRestoreAbort);
    FreeFileInfo(root);
}

// ---- units that no NTFS volume has, and positions at the ends of a 64-bit offset

namespace {

constexpr uint32_t kBigCluster = 65536;

// Records 16 and 17 of a volume of 64 KiB clusters, on which NTFS compresses nothing: a
// compressed file whose unit states 2^8 clusters (16 MiB), stored in one cluster that holds
// an LZNT1 chunk of the file's 4,096 bytes; an uncompressed file of 20 clusters whose attribute states the same unit.
class BigClusterVolume : public ::testing::Test {
protected:
    void SetUp() override {
        Bytes mft = NonResident(ATTR_DATA, {0x11, 1, 2, 0x00}, 0, kBigCluster);
        vol_.Put(2 * kBigCluster, Protect(WithRecordNumber(Record({FileName(u"$MFT", 5), mft}, 1), 0)));
        Put(16, u"packed.bin", {0x11, 0x01, 0x04, 0x01, 0xFF, 0x00}, 4096, 0x0001);
        vol_.Put(4 * kBigCluster, stored_);
        Put(17, u"plain.bin", {0x11, 20, 0x08, 0x00}, int64_t(plain_.size()), 0);
        vol_.Put(8 * kBigCluster, plain_);
        vol_.Map();
        disk_ = std::make_unique<TDiskObject>(u'w');
        disk_->SetScaner(CreateScaner(disk_.get(), false));
    }

    void Put(uint32_t rec, const std::u16string& name, const Bytes& pairs, int64_t size, uint16_t flags) {
        Bytes data = NonResident(ATTR_DATA, pairs, 0, size);
        Put16(data, 12, flags);
        Put16(data, 34, 8);  // the compression unit's exponent
        Bytes record = Record({StdInfo(1, 2, 3, 4), FileName(name, 5), data}, 1);
        vol_.Put(2 * kBigCluster + rec * 1024, Protect(WithRecordNumber(record, rec)));
    }
    TMftReader* Reader() { return static_cast<TNtfsScaner*>(disk_->Scaner())->MftReader(); }

    // A compressed chunk of 4,096 bytes "a" (a literal, then a reference of length 4,095),
    // then zeros.
    const Bytes stored_ = [] {
        Bytes b(kBigCluster, 0);
        const Bytes chunk = {0x03, 0xB0, 0x02, 'a', 0xFC, 0x0F};
        std::copy(chunk.begin(), chunk.end(), b.begin());
        return b;
    }();
    const Bytes plain_ = Pattern(20 * kBigCluster - 100, 4);
    HandVolume vol_{40, 2, u'w', kBigCluster};
    std::unique_ptr<TDiskObject> disk_;
};

}  // namespace

TEST_F(BigClusterVolume, AUnitBeyondOneMebibyteIsReadAsStoredInPiecesOf16Clusters) {
    testsupport::StandInScope faults;
    uint32_t largest = 0;
    plat::posix::SetVolumeReadHook([&](char16_t, int64_t, uint32_t size) { largest = std::max(largest, size); });
    {
        // As the fast restore writes it: the stored cluster, not its chunk decoded.
        RecordItem r(Reader(), 16);
        ASSERT_NE(r.item, nullptr);
        std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(disk_.get(), r.item, u""));
        EXPECT_EQ(ReadAll(*s, 65536), Bytes(stored_.begin(), stored_.begin() + 4096));
    }
    {
        RecordItem r(Reader(), 17);
        ASSERT_NE(r.item, nullptr);
        largest = 0;
        std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(disk_.get(), r.item, u""));
        EXPECT_EQ(ReadAll(*s, 65536), plain_);
        EXPECT_LE(largest, 16 * kBigCluster);  // a unit's buffer is no larger than that
    }
}

TEST(NtfsRecoveryStream, SeekSaturatesAtTheEndsOfA64BitPosition) {
    NtfsDrive d(FixturePath("ntfs-basic.img"));
    auto manifest = nlohmann::json::parse(std::ifstream(FixturePath("ntfs-basic.img.json")));
    const auto e = std::find_if(manifest["deleted"].begin(), manifest["deleted"].end(),
                                [](const auto& x) { return x["path"] == "/Documents/letter.doc"; });
    ASSERT_NE(e, manifest["deleted"].end());
    RecordItem r(d.Reader(), (*e)["mft_record"].get<int64_t>());
    std::unique_ptr<TRecoveryStream> s(CreateRecoveryStream(&d.disk, r.item, u""));
    const int64_t size = s->Size();
    ASSERT_EQ(size, 4097);
    using O = vcl::TSeekOrigin;
    testsupport::ExpectSeeks(*s, {
                                     {INT64_MAX, 1, O::soCurrent, INT64_MAX},
                                     {INT64_MAX - 5, INT64_MAX, O::soCurrent, INT64_MAX},
                                     {INT64_MIN, -1, O::soCurrent, INT64_MIN},
                                     {-5, INT64_MIN, O::soCurrent, INT64_MIN},
                                     {0, INT64_MIN, O::soEnd, INT64_MAX},
                                     {0, INT64_MAX, O::soEnd, size - INT64_MAX},
                                     {100, -100, O::soCurrent, 0},
                                 });
    // Nothing is read at a saturated position; the stream reads from the start again.
    unsigned char byte;
    s->Seek(INT64_MAX, O::soBeginning);
    EXPECT_EQ(s->Read(&byte, 1), 0);
    s->Seek(-1, O::soCurrent);
    EXPECT_EQ(s->Read(&byte, 1), 0);
    s->Seek(0, O::soBeginning);
    EXPECT_EQ(testsupport::Sha256Hex(ReadAll(*s, 4096)), (*e)["sha256"].get<std::string>());
}
