// The exports before the first InitEngine of the process (each test runs in a process
// of its own, which never calls InitEngine).
#include <gtest/gtest.h>

#include "engine/ExportFunction.h"

using namespace delvora;

TEST(ExportsBeforeInit, AnswerWithoutAnEngineObject) {
    char16_t buf[8] = {u'x', 0};
    EXPECT_EQ(ScanDisk(u'c'), DELVORA_E_ACCESSDENIED);
    EXPECT_EQ(Stop(), DELVORA_E_ACCESSDENIED);
    EXPECT_EQ(GetFileFullPath(nullptr, nullptr, 0), DELVORA_E_ACCESSDENIED);  // before E_INVALIDARG
    EXPECT_EQ(GetFileFullPath(nullptr, buf, 8), DELVORA_E_ACCESSDENIED);
    EXPECT_EQ(GetCurrentDiskRoot(), nullptr);
    TFileInfo item{};
    PFileInfo p = &item;
    RestoreSingleFile(p, u"c:\\out");
    RestoreFile(&p, 1, u"c:\\out");
    EXPECT_EQ(p, &item);  // nothing taken
    EXPECT_EQ(GetSubFileCount(&item), 0);
    EXPECT_EQ(GetSubFileInfo(&item, 0), nullptr);
    EXPECT_EQ(GlobalRecoveryHelper, nullptr);
}
