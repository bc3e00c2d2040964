// The restore thread over a destination folder: the copies of the temporary copies with their
// numbered names, the progress messages of copies and matches, and the count of copies that
// did not land.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "AllocationFaults.h"
#include "BridgeTestSupport.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "tool/DialogStates.h"
#include "tool/Messages.h"
#include "tool/RestoreThread.h"
#include "tool/ScanRecords.h"

#if !defined(_WIN32)
#include "support/PosixDrive.h"
#endif

using tooltest::FakeEngine;
using tooltest::Posted;

namespace {

bool WriteText(const std::u16string& path, const std::string& text) {
    return tooltest::WriteWholeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string ReadText(const std::u16string& path) {
    std::vector<uint8_t> bytes = tooltest::ReadWholeFile(path);
    return bytes.empty() ? "<missing>" : std::string(bytes.begin(), bytes.end());
}

// A drive t: whose root holds the sources (t:\src) and the destination (t:\out); under Wine
// the drive is the prefix's c:.
class RestoreRun : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        drive_ = u"c:";
#else
        posixDrive_ = std::make_unique<testsupport::TestDrive>(u't', "");
        drive_ = u"t:";
#endif
        base_ = drive_ + u"\\restore-test-" + plat::FromUtf8(::testing::UnitTest::GetInstance()
                                                                 ->current_test_info()
                                                                 ->name());
        plat::CreateDirectoryW(base_.c_str());
        source_ = base_ + u"\\src";
        destination_ = base_ + u"\\out";
        plat::CreateDirectoryW(source_.c_str());
        plat::CreateDirectoryW(destination_.c_str());
        tooltest::FreeScanRecords(bridge());
        saved_ = tooltest::SavedBinding(bridge());
        engine_.Bind(bridge());
        dialog_ = std::make_unique<tooltest::DialogStandIn>(bridge());
        bridge().notifyWnd = dialog_->Window();
    }
    void TearDown() override {
        dialog_.reset();
        tooltest::FreeScanRecords(bridge());
        saved_.Restore(bridge());
    }
    static CEngineBridge& bridge() { return CEngineBridge::Instance(); }

    // n temporary copies named c<i>.txt whose sources hold "copy <i>".
    void AddCopies(int n) {
        for (int i = 0; i < n; ++i) {
            std::u16string source = source_ + u"\\c" + plat::FromUtf8(std::to_string(i)) + u".txt.wncryt";
            ASSERT_TRUE(WriteText(source, "copy " + std::to_string(i)));
            g_tempCopies.push_back(
                new TempCopy{u"c" + plat::FromUtf8(std::to_string(i)) + u".txt", source});
        }
    }
    void AddMatches(int n) {
        delvora::PFileInfo root = engine_.roots.count(u'c') ? engine_.roots[u'c'] : engine_.MakeRoot(u'c');
        for (int i = 0; i < n; ++i) {
            ownMatches_.emplace_back();
            ownMatches_.back().record = engine_.Add(root, u"m.txt", 1, false, u"c:\\m.txt");
            bridge().matches.push_back(&ownMatches_.back());
        }
    }
    void Run() {
        auto* request = new RestoreRequest{destination_, dialog_->Window()};
        EXPECT_EQ(RestoreThreadProc(request), 0u);
    }
    // The progress messages of the run, in order.
    std::vector<Posted> Progress() {
        std::vector<Posted> out;
        for (const Posted& p : dialog_->Take())
            if (p.msg == WM_COPY_PROGRESS || p.msg == WM_MATCH_RESTORE_PROGRESS) out.push_back(p);
        return out;
    }
    std::u16string Out(const char16_t* name) const { return destination_ + u"\\" + name; }

#if !defined(_WIN32)
    std::unique_ptr<testsupport::TestDrive> posixDrive_;
#endif
    std::u16string drive_, base_, source_, destination_;
    tooltest::SavedBinding saved_;
    FakeEngine engine_;
    std::deque<EngineMatch> ownMatches_;  // the matches AddMatches hands the bridge
    std::unique_ptr<tooltest::DialogStandIn> dialog_;
};

Posted Copy(uintptr_t percent) { return Posted{WM_COPY_PROGRESS, percent, 0}; }
Posted Match(uintptr_t n, intptr_t i) { return Posted{WM_MATCH_RESTORE_PROGRESS, n, i}; }

}  // namespace

TEST_F(RestoreRun, ProgressOfCopiesAndMatches) {
    struct Case {
        int copies, matches;
        std::vector<Posted> progress;
    };
    const Case cases[] = {
        {25, 0, {Copy(40), Copy(80), Copy(100)}},
        {10, 0, {Copy(100)}},
        {5, 12, {Match(12, 10), Match(12, 12)}},
        {0, 7, {Match(7, 7)}},
        {12, 3, {Copy(66), Match(3, 3)}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        tooltest::FreeScanRecords(bridge());
        engine_.restored.clear();
        AddCopies(c.copies);
        AddMatches(c.matches);
        std::u16string fresh = destination_ + plat::FromUtf8(std::to_string(c.copies * 100 + c.matches));
        plat::CreateDirectoryW(fresh.c_str());
        auto* request = new RestoreRequest{fresh, dialog_->Window()};
        RestoreThreadProc(request);
        EXPECT_EQ(Progress(), c.progress) << c.copies << " copies, " << c.matches << " matches";
        EXPECT_EQ(engine_.restored.size(), size_t(c.matches));
        EXPECT_EQ(ItemsNotRestored(), 0u);
        for (int i = 0; i < c.copies; ++i)
            EXPECT_EQ(ReadText(fresh + u"\\c" + plat::FromUtf8(std::to_string(i)) + u".txt"),
                      "copy " + std::to_string(i));
    }
}

// Repeated restores into one folder: plain names first, then numbered names with the run's
// clash counter, which rises past every name that is taken.
TEST_F(RestoreRun, TakenNamesGetTheNextFreeNumber) {
    AddCopies(3);
    Run();
    Run();
    EXPECT_EQ(ReadText(Out(u"0_c0.txt")), "copy 0");
    EXPECT_EQ(ReadText(Out(u"1_c1.txt")), "copy 1");
    EXPECT_EQ(ReadText(Out(u"2_c2.txt")), "copy 2");
    Run();  // 0_c0.txt is taken, so c0 lands as 1_c0.txt; the counter goes on from there
    EXPECT_EQ(ReadText(Out(u"1_c0.txt")), "copy 0");
    EXPECT_EQ(ReadText(Out(u"2_c1.txt")), "copy 1");
    EXPECT_EQ(ReadText(Out(u"3_c2.txt")), "copy 2");
    EXPECT_EQ(ItemsNotRestored(), 0u);
    EXPECT_EQ(ReadText(Out(u"c0.txt")), "copy 0");  // nothing overwritten

    // A folder of the copy's name is taken as well.
    tooltest::FreeScanRecords(bridge());
    plat::CreateDirectoryW(Out(u"d.txt").c_str());
    WriteText(source_ + u"\\d.txt.wncryt", "d");
    g_tempCopies.push_back(new TempCopy{u"d.txt", source_ + u"\\d.txt.wncryt"});
    Run();
    EXPECT_EQ(ReadText(Out(u"0_d.txt")), "d");
}

// A copy that does not land is counted, and the next run starts the count again.
TEST_F(RestoreRun, CopiesThatDoNotLandAreCounted) {
    AddCopies(2);
    g_tempCopies.push_back(new TempCopy{u"gone.txt", source_ + u"\\gone.txt.wncryt"});  // no source
    g_tempCopies.push_back(nullptr);                                                     // counted, copies nothing
    g_tempCopies.push_back(new TempCopy{std::u16string(250, u'L') + u".txt", g_tempCopies[0]->source});
    Run();
    EXPECT_EQ(ItemsNotRestored(), 2u);  // the missing source and the name that does not fit 260
    EXPECT_EQ(Progress(), (std::vector<Posted>{Copy(100)}));
    EXPECT_EQ(ReadText(Out(u"c1.txt")), "copy 1");

    for (size_t i = 2; i < g_tempCopies.size(); ++i) delete g_tempCopies[i];
    g_tempCopies.resize(2);
    plat::DeleteFileW(Out(u"c0.txt").c_str());
    plat::DeleteFileW(Out(u"c1.txt").c_str());
    Run();
    EXPECT_EQ(ItemsNotRestored(), 0u);
}

TEST_F(RestoreRun, NoRequestDoesNothing) {
    AddCopies(1);
    EXPECT_EQ(RestoreThreadProc(nullptr), 0u);
    EXPECT_EQ(Progress(), std::vector<Posted>{});
}

// Whether the dialog ends the restore on this message: 100 per cent of the copies, or of the
// matched records restored after every copy.
bool EndsTheRestore(const Posted& p, uint32_t copies) {
    if (p.msg == WM_COPY_PROGRESS) return p.wParam >= 100;
    return p.msg == WM_MATCH_RESTORE_PROGRESS &&
           MatchRestorePercent(uint32_t(p.wParam), uint32_t(p.lParam), copies) >= 100;
}

// Out of memory at each allocation of a run in turn: every run still ends the restore in the
// dialog with its last message and counts exactly the items that did not come back.
TEST_F(RestoreRun, RunThatRunsOutOfMemoryStillEndsAndCountsWhatItLeft) {
    const int copies = 3, matches = 3;
    AddCopies(copies);
    AddMatches(matches);
    bool failedOnce = false;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        const std::u16string folder = destination_ + u"\\" + plat::FromUtf8(std::to_string(n));
        plat::CreateDirectoryW(folder.c_str());
        engine_.restored.clear();
        auto* request = new RestoreRequest{folder, dialog_->Window()};
        tooltest::FailAllocation(n);
        const uint32_t answer = RestoreThreadProc(request);
        const bool failed = tooltest::AllocationFailed();
        tooltest::FailAllocation(0);
        EXPECT_EQ(answer, 0u);

        const std::vector<Posted> progress = Progress();
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(EndsTheRestore(progress.back(), copies));
        uint32_t back = uint32_t(engine_.restored.size());
        for (int i = 0; i < copies; ++i) {
            const std::string text = ReadText(folder + u"\\c" + plat::FromUtf8(std::to_string(i)) + u".txt");
            EXPECT_TRUE(text == "<missing>" || text == "copy " + std::to_string(i)) << text;
            back += text != "<missing>";
        }
        EXPECT_EQ(ItemsNotRestored(), uint32_t(copies + matches) - back);
        if (!failed) {
            EXPECT_EQ(back, uint32_t(copies + matches));
            break;
        }
        failedOnce = true;
        ASSERT_LT(n, 10000u) << "a run that never ends without a failure";
    }
    EXPECT_TRUE(failedOnce);
}
