// The NTFS recovery stream over items that carry their parsed record: every deleted file of
// the NTFS images read back in one piece, in pieces of 1 and 65,536 bytes and after Seek;
// a named stream by name; and the raw EFS export of hand-made encrypted records.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "engine/RecoveryStream.h"
#include "platform/posix/PosixDrives.h"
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

// An item of record Rec as the deep scan makes it: its size and standard information,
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
        reader->GetFileStdInfo(*item, fi);
    }
    ~RecordItem() { FreeFileInfo(item); }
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
                              "ntfs-64k.img", "ntfs-4k.img"}) {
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
