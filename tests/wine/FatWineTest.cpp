// The FAT scan in the Windows build, over the images that the Wine wrapper maps as drives:
// raw reads through the real volume handle, the real time and code-page functions.
#include <gtest/gtest.h>

#include <vector>

#include "engine/FatScaner.h"

using namespace delvora;

namespace {

struct DriveCase {
    char16_t letter;
    TFileSystem kind;
};
// See WINE_DRIVES in tests/CMakeLists.txt.
const DriveCase kFatDrives[] = {{u'f', fsFat12}, {u'g', fsFat16}, {u'h', fsFat32}};

void Collect(PFileInfo dir, std::vector<PFileInfo>& out) {
    if (!dir->FileItemList) return;
    for (int i = 0; i < dir->FileItemList->Count(); ++i) {
        PFileInfo c = dir->FileItemList->Item(i);
        out.push_back(c);
        if (c->IsDir) Collect(c, out);
    }
}

}  // namespace

TEST(WineFat, ScansEveryMappedFatDrive) {
    for (const auto& c : kFatDrives) {
        SCOPED_TRACE(char(c.letter));
        TDiskObject disk(c.letter);
        ASSERT_EQ(disk.FileSystem(), c.kind);
        TFatScaner* scan = c.kind == fsFat32
            ? static_cast<TFatScaner*>(TDiskScaner::Create<TFat32Scaner>(&disk))
            : TDiskScaner::Create<TFat12Scaner>(&disk);
        ASSERT_NE(scan->ClusterSize(), 0u);
        scan->ScanForFiles();
        ASSERT_NE(scan->Root(), nullptr);
        EXPECT_EQ(String(scan->Root()->Name), scan->GetRootName());
        std::vector<PFileInfo> items;
        Collect(scan->Root(), items);
        int files = 0;
        for (PFileInfo item : items) {
            EXPECT_NE(item->Name[0], 0);
            EXPECT_NE(item->FSData, nullptr);
            EXPECT_TRUE(item->IsAddedToParent);
            if (item->IsDir) continue;
            ++files;
            auto* entry = static_cast<TFatEntryInfo*>(item->FSData);
            EXPECT_TRUE(entry->IsDeleted);
            EXPECT_GE(item->Condition, 0);
            EXPECT_LE(item->Condition, 3);
            EXPECT_NE(item->LastWriteTime.dwHighDateTime, 0u);
            scan->GetFileClusChain(entry, uint32_t(item->Size));
            uint64_t need = (uint64_t(item->Size) + scan->ClusterSize() - 1) / scan->ClusterSize();
            if (scan->IsClusterInRange(entry->FirstCluster)) {
                EXPECT_LE(entry->ClusChain.size(), need);
            }
        }
        EXPECT_GT(files, 0);
        // A second scan of the same drive builds the same tree.
        scan->ScanForFiles();
        std::vector<PFileInfo> again;
        Collect(scan->Root(), again);
        EXPECT_EQ(again.size(), items.size());
        scan->Destroy();
    }
}
