// The item record's layout as the 32-bit caller sees it.
#include <gtest/gtest.h>

#include <cstddef>

#include "engine/TypesDefine.h"

using namespace delvora;

TEST(FileInfoLayout, ThirtyTwoBitOffsets) {
    // With 8-byte pointers the fields from Parent on would move, so the numbers below hold only
    // for a 32-bit build.
    if (sizeof(void*) != 4) GTEST_SKIP() << "the binding layout is the 32-bit one";
    // FileItemList is a 4-byte pointer at 624 and ends at 628; the 8-byte alignment rounds the
    // size up to 632. The same rule leaves a gap after Parent, which ends at 564 while Clusters
    // starts at 568.
    EXPECT_EQ(sizeof(TFileInfo), 632u);
    EXPECT_EQ(alignof(TFileInfo), 8u);
    const struct {
        size_t actual, expected;
        const char* field;
    } fields[] = {
        {offsetof(TFileInfo, Name), 0, "Name"},
        {offsetof(TFileInfo, Size), 512, "Size"},
        {offsetof(TFileInfo, IsDir), 520, "IsDir"},
        {offsetof(TFileInfo, Attributes), 524, "Attributes"},
        {offsetof(TFileInfo, CreationTime), 528, "CreationTime"},
        {offsetof(TFileInfo, LastWriteTime), 536, "LastWriteTime"},
        {offsetof(TFileInfo, LastAccessTime), 544, "LastAccessTime"},
        {offsetof(TFileInfo, IsAllFileRoot), 552, "IsAllFileRoot"},
        {offsetof(TFileInfo, Condition), 556, "Condition"},
        {offsetof(TFileInfo, Parent), 560, "Parent"},
        {offsetof(TFileInfo, Clusters), 568, "Clusters"},
        {offsetof(TFileInfo, OldInode), 576, "OldInode"},
        {offsetof(TFileInfo, ParentInode), 584, "ParentInode"},
        {offsetof(TFileInfo, Inode), 592, "Inode"},
        {offsetof(TFileInfo, InUse), 600, "InUse"},
        {offsetof(TFileInfo, DataInMFT), 601, "DataInMFT"},
        {offsetof(TFileInfo, DataOffsetInMFT), 604, "DataOffsetInMFT"},
        {offsetof(TFileInfo, HasAttributeList), 608, "HasAttributeList"},
        {offsetof(TFileInfo, Segments), 612, "Segments"},
        {offsetof(TFileInfo, FSData), 616, "FSData"},
        {offsetof(TFileInfo, IsAddedToParent), 620, "IsAddedToParent"},
        {offsetof(TFileInfo, FileItemList), 624, "FileItemList"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run names every field that moved, not
    // just the first.
    for (const auto& f : fields) EXPECT_EQ(f.actual, f.expected) << f.field;

    // An array of items steps in 632-byte strides.
    TFileInfo items[2];
    // The char pointers make the difference count bytes; subtracting the item pointers directly
    // would give 1.
    EXPECT_EQ(reinterpret_cast<char*>(&items[1]) - reinterpret_cast<char*>(&items[0]), 632);
}
