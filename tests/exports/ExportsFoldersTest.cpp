// Folder restores through the exports: deep chains of deleted folders end where the
// destination cannot hold them, in time linear in their depth; folders inside themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <iostream>

#include "engine/PubFun.h"
#include "engine/RecoveryHelper.h"
#include "exports/ExportsEnvironment.h"
#include "platform/Text.h"

using namespace delvora;
using namespace exportstest;
namespace fs = std::filesystem;

namespace {

const std::vector<uint32_t> kRestoreDone = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_DONE};
const std::vector<uint32_t> kRestoreLost = {WM_ENGINE_RESTORE_BEGIN, WM_ENGINE_RESTORE_ERROR,
                                            WM_ENGINE_RESTORE_DONE};

PFileInfo Child(PFileInfo folder, const String& name) {
    for (int i = 0; i < GetSubFileCount(folder); ++i)
        if (String(GetSubFileInfo(folder, i)->Name) == name) return GetSubFileInfo(folder, i);
    return nullptr;
}

}  // namespace

TEST(ExportsFolders, DeepChainEndsWhereTheDestinationCannotHoldIt) {
    ASSERT_EQ(ScanAndWait(u'w'), (std::vector<uint32_t>{WM_ENGINE_SCAN_BEGIN, WM_ENGINE_SCAN_DONE}));
    PFileInfo root = GetCurrentDiskRoot();
    ASSERT_NE(root, nullptr);
    for (int depth : kDeepChains) {
        std::string top = "deep" + std::to_string(depth);
        SCOPED_TRACE(top);
        PFileInfo folder = Child(root, plat::FromUtf8(top));
        ASSERT_NE(folder, nullptr);
        fs::path host = DestRoot() / "deep";
        fs::remove_all(host);
        fs::create_directories(host);

        Drain();
        auto start = std::chrono::steady_clock::now();
        RestoreSingleFile(folder, u"o:\\deep");
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "[ time     ] " << depth << " levels restored in " << seconds << " s\n";
        std::vector<uint32_t> messages = Drain();

        // Levels below the top folder are made as long as their host path fits (PATH_MAX).
        fs::path base = host / top;
        const size_t fit = (PATH_MAX - 1 - base.string().size()) / 2;  // each level adds "/d"
        const size_t expected = std::min<size_t>(size_t(depth), fit);
        size_t made = 0;
        fs::path p = base;
        for (std::error_code ec; fs::is_directory(p / "d", ec); p /= "d") ++made;
        EXPECT_EQ(made, expected);
        EXPECT_TRUE(fs::exists(base / "top.txt"));
        if (expected == size_t(depth)) {
            EXPECT_EQ(messages, kRestoreDone);
            EXPECT_TRUE(fs::exists(p / "end.txt"));
        } else {
            // The folder that could not be made is reported once; nothing is made below it.
            EXPECT_EQ(messages, kRestoreLost);
            EXPECT_EQ(GlobalRecoveryHelper->Status(), tsRestoreAbort);
        }
        std::error_code ec;
        fs::remove_all(host, ec);
    }
}

TEST(ExportsFolders, AFolderInsideItselfIsNotEnteredAgain) {
    // Records as a damaged tree could link them: a contains b, b contains a again.
    PFileInfo a = AllocFileInfo(), b = AllocFileInfo();
    std::u16string na = u"a", nb = u"b";
    std::copy(na.begin(), na.end(), a->Name);
    std::copy(nb.begin(), nb.end(), b->Name);
    a->IsDir = b->IsDir = true;
    b->Parent = a;
    TFileItems la, lb;
    la.Add(b);
    lb.Add(a);
    a->FileItemList = &la;
    b->FileItemList = &lb;
    fs::create_directories(DestRoot() / "loop");
    Drain();
    RestoreSingleFile(a, u"o:\\loop");
    EXPECT_EQ(Drain(), kRestoreDone);
    EXPECT_TRUE(fs::is_directory(DestRoot() / "loop" / "a" / "b"));
    EXPECT_FALSE(fs::exists(DestRoot() / "loop" / "a" / "b" / "a"));
    a->FileItemList = b->FileItemList = nullptr;
    FreeFileInfo(a);
    FreeFileInfo(b);
}
