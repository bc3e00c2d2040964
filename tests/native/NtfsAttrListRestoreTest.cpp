// A deleted file whose data runs continue in extension records (through its attribute list)
// is restored whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "engine/RecoveryStream.h"
#include "support/Fixtures.h"
#include "support/PosixDrive.h"
#include "support/Sha256.h"

using namespace delvora;
namespace fs = std::filesystem;

namespace {

int64_t RecordOf(const std::string& image, const std::string& path) {
    std::string cmd = "ifind -n '" + path + "' '" + image + "'";
    FILE* p = popen(cmd.c_str(), "r");
    long long n = -1;
    if (p) {
        if (fscanf(p, "%lld", &n) != 1) n = -1;
        pclose(p);
    }
    return n;
}

}  // namespace

TEST(NtfsAttrListRestore, RunsInExtensionRecordsAreFollowedAndRestored) {
    // The image's live file keeps the first part of its data runs in its base record and the
    // rest in an extension record, named in its attribute list.
    std::string source = testsupport::FixturePath("ntfs-attrlist.img");
    nlohmann::json manifest =
        nlohmann::json::parse(std::ifstream(testsupport::FixturePath("ntfs-attrlist.img.json")));
    const auto& live = manifest["live"][0];
    int64_t record = RecordOf(source, live["path"]);
    ASSERT_GT(record, 15);

    testsupport::TestDrive drive(u'x', source);
    testsupport::TestDrive dest(u'o', "");
    TDiskObject disk(u'x');
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(&disk);
    disk.SetScaner(scaner);
    scaner->ScanForFiles();  // fills the volume information and the $MFT runs
    TMftReader& reader = *scaner->MftReader();
    const uint64_t rec = scaner->VolInfo().BytesPerMftRecord;
    std::vector<uint8_t> raw(rec);
    ASSERT_EQ(ReadDiskData(reader.Handle(), raw.data(), uint32_t(rec), reader.GetMftRecOffset(record)),
              rec);
    ASSERT_TRUE(ApplyMftFixup(scaner->VolInfo(), raw.data(), rec));
    TPointerList slots(size_t(record) + 1, nullptr);
    vcl::TList extra;
    ASSERT_TRUE(BuildRecordItems(&slots, uint64_t(record), slots.size(), nullptr, raw.data(), rec, &extra));
    PFileInfo item = slots[size_t(record)];
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->HasAttributeList);
    EXPECT_EQ(item->Size, live["size"].get<int64_t>());
    uint64_t ownEnd = 0;
    for (auto* s = item->Segments; s; s = s->Next) ownEnd = s->NextVcn;
    EXPECT_LT(ownEnd * 4096, uint64_t(item->Size));  // the base record's runs fall short

    EXPECT_TRUE(CompleteRunsFromAttributeList(reader, uint64_t(record), item));
    uint64_t end = 0;
    for (auto* s = item->Segments; s; s = s->Next) end = s->NextVcn;
    EXPECT_EQ(end * 4096, uint64_t(item->Size));
    EXPECT_FALSE(CompleteRunsFromAttributeList(reader, uint64_t(record), item));  // whole already

    // Restored as a deleted file of that name would be: byte for byte.
    item->InUse = false;
    std::u16string name = u"alist-b.bin";
    std::copy(name.begin(), name.end(), item->Name);
    TRecoveryNtfsStreamEx restorer(scaner->VolInfo(), reader.Handle(), scaner->MFTDataInfo());
    EXPECT_TRUE(restorer.RestoreFile(item, u"o:\\"));
    std::ifstream in(dest.Root() / "alist-b.bin", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(testsupport::Sha256Hex(bytes), live["sha256"].get<std::string>());
    for (PFileInfo p : slots) FreeFileInfo(p);
    for (int i = 0; i < extra.Count(); ++i) FreeFileInfo(static_cast<PFileInfo>(extra.Get(i)));
}
