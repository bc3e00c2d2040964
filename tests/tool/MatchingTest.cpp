// Matching deleted files to encrypted files over a fake engine's tree: the name rules, the
// watched folders, the order of matches and the restore of each match under its own name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "BridgeTestSupport.h"
#include "platform/ShellPath.h"
#include "platform/Text.h"
#include "tool/ScanRecords.h"

using delvora::PFileInfo;
using tooltest::FakeEngine;

namespace {

EncryptedFileInfo* AddEncrypted(const std::u16string& path, uint64_t plainSize) {
    auto* e = new EncryptedFileInfo;
    e->valid = 1;
    e->plainSize = plainSize;
    e->path = path;
    g_encryptedFiles.emplace(plainSize, e);
    return e;
}

class Matching : public ::testing::Test {
protected:
    void SetUp() override {
        g_encryptedFiles.clear();
        g_tempCopies.clear();
        bridge.reset(CEngineBridgeTestAccess::Make());
        bridge->watchedFolders = {u"c:\\users\\me\\appdata\\local\\temp\\"};
        for (char16_t letter = u'c'; letter <= u'z'; ++letter)
            bridge->watchedFolders.push_back(std::u16string{letter} + u":\\$recycle");
        engine.Bind(*bridge);
    }
    void TearDown() override { tooltest::FreeScanRecords(*bridge); }

    std::vector<std::u16string> MatchedEncryptedPaths() const {
        std::vector<std::u16string> out;
        for (const EngineMatch* m : bridge->matches) out.push_back(m->encryptedPath);
        return out;
    }

    FakeEngine engine;
    std::unique_ptr<CEngineBridge> bridge;
};

}  // namespace

// The attacked file's name first, the item's name second.
TEST_F(Matching, NameRulesOutsideTheWatchedFolders) {
    struct Case {
        const char16_t* attacked;
        const char16_t* item;
        bool match;
    };
    const Case cases[] = {
        {u"report.docx", u"Report.DOCX", true},   // equal without regard to case
        {u"report", u"report.tmp", true},         // the item's name without its extension
        {u"report.docx", u"report.tmp", true},    // both without their extensions
        {u"report.docx", u"report", true},        // both without their extensions
        {u"report.docx", u"summary.docx", false},
        {u"\u00c4rger.txt", u"\u00e4rger.txt", false},  // only A to Z are folded
        {u"a.b.c", u"a.b.x", true},               // only the last extension is removed
        {u"a.b.c", u"a.x", false},
        {u"archive.tar.gz", u"ARCHIVE.TAR", false},
        {u"archive.tar", u"ARCHIVE.TAR.gz", true},
        {u"my report", u"my report.docx", true},
        {u"notes. txt", u"notes", false},         // a dot followed by a space is no extension
    };
    PFileInfo root = engine.MakeRoot(u'c');
    for (const auto& c : cases) {
        tooltest::FreeScanRecords(*bridge);
        bridge.reset(CEngineBridgeTestAccess::Make());
        engine.Bind(*bridge);
        AddEncrypted(u"c:\\docs\\" + std::u16string(c.attacked) + u".wncry", 42);
        AddEncrypted(u"c:\\docs\\unrelated.bin.wncry", 42);
        PFileInfo item = engine.Add(root, c.item, 42, false, u"c:\\old\\" + std::u16string(c.item));
        bridge->CollectMatches(item);
        EXPECT_EQ(bridge->matches.size(), c.match ? 1u : 0u)
            << plat::ToUtf8(c.attacked) << " / " << plat::ToUtf8(c.item);
    }
}

// The three name rules as written, with _wcsicmp and PathRemoveExtensionW, for a and b.
bool NameRulesHold(const std::u16string& a, const std::u16string& b) {
    auto stem = [](std::u16string s) {
        s.push_back(0);
        plat::PathRemoveExtensionW(s.data());
        return std::u16string(s.c_str());
    };
    return plat::_wcsicmp(a.c_str(), b.c_str()) == 0 ||
           plat::_wcsicmp(a.c_str(), stem(b).c_str()) == 0 ||
           plat::_wcsicmp(stem(a).c_str(), stem(b).c_str()) == 0;
}

// Many encrypted files of one size, some sharing a name: every item meets exactly the files
// the rules match, in index order and each once, whether few or many files share its size.
TEST_F(Matching, ManyFilesOfOneSizeMatchAsTheRulesSay) {
    const std::vector<std::u16string> attacked = {
        u"report.docx", u"Report", u"report.tmp", u"REPORT.DOCX", u"report.docx.bak",
        u"a.b.c", u"a.b", u"a", u"A.x", u"notes. txt", u"notes", u"report", u"summary.docx",
        u"\u00c4rger.txt", u"\u00e4rger.txt", u"x.tar.gz", u"x.tar", u"report.docx",
        u"report.", u".docx", u"", u"photo.jpg", u"photo.jpeg", u"PHOTO", u"report.docx"};
    const std::vector<std::u16string> items = {
        u"report.docx", u"Report.tmp", u"report", u"REPORT.x", u"report.docx.bak", u"a.b.c",
        u"a.b.x", u"A", u"notes", u"notes. txt", u"\u00e4rger.txt", u"x.tar.gz", u"x.TAR",
        u"summary.docx", u".docx", u"photo.jpg", u"unrelated.bin", u"report."};
    for (size_t count : {size_t(12), attacked.size()}) {  // a short range, then a long one
        tooltest::FreeScanRecords(*bridge);
        bridge.reset(CEngineBridgeTestAccess::Make());
        engine.Bind(*bridge);
        std::vector<std::u16string> paths;
        for (size_t i = 0; i < count; ++i) {
            paths.push_back(u"c:\\docs\\" + plat::FromUtf8(std::to_string(i)) + u"\\" +
                            attacked[i] + u".wncry");
            AddEncrypted(paths.back(), 77);
        }
        AddEncrypted(u"c:\\docs\\report.docx.wncry", 78);  // the name, another size
        PFileInfo root = engine.MakeRoot(u'c');
        for (const std::u16string& name : items) {
            const size_t before = bridge->matches.size();
            PFileInfo item = engine.Add(root, name, 77, false, u"c:\\old\\" + name);
            bridge->CollectMatches(item);
            std::vector<std::u16string> expected, actual;
            for (size_t i = 0; i < count; ++i)
                if (NameRulesHold(attacked[i], name)) expected.push_back(paths[i]);
            for (size_t i = before; i < bridge->matches.size(); ++i) {
                EXPECT_EQ(bridge->matches[i]->record, item);
                actual.push_back(bridge->matches[i]->encryptedPath);
            }
            EXPECT_EQ(actual, expected) << plat::ToUtf8(name) << ", " << count << " files";
        }
    }
}

// The walk through folders: below a watched folder, however deep, an item matches by size; a
// folder that merely begins like one, or that only leads towards one, does not count.
TEST_F(Matching, WatchedFoldersDeepInTheTree) {
    AddEncrypted(u"d:\\a\\photo.jpg.wncry", 50);
    struct Case {
        const char16_t* path;  // below c:, folders made as needed, paths by the engine's rule
        bool matches;
    };
    const Case cases[] = {
        {u"Users\\me\\AppData\\Local\\Temp\\~DF1.tmp", true},
        {u"users\\me\\appdata\\local\\temp\\sub\\deeper\\~DF2.tmp", true},
        {u"users\\me\\appdata\\local\\tempx\\~DF3.tmp", false},
        {u"users\\me\\appdata\\local\\~DF4.tmp", false},
        {u"users\\me\\~DF5.tmp", false},
        {u"$Recycle.Bin\\S-1-5-21\\$R123.jpg", true},
        {u"$RECYCLER\\x.bin", true},
        {u"$recycl\\y.bin", false},
        {u"Recycle\\z.bin", false},
        {u"docs\\old\\Photo.JPG", true},  // by its name
        {u"docs\\old\\other.bin", false},
        {u"~DF6.tmp", false},
    };
    PFileInfo root = engine.MakeRoot(u'c');
    std::map<std::u16string, PFileInfo> folders;
    std::vector<PFileInfo> expected;
    for (const Case& c : cases) {
        PFileInfo parent = root;
        std::u16string path = c.path, sofar;
        for (size_t at; (at = path.find(u'\\')) != std::u16string::npos; path = path.substr(at + 1)) {
            sofar += plat::LowerAZ(path.substr(0, at + 1));
            PFileInfo& folder = folders[sofar];
            if (!folder) folder = engine.Add(parent, path.substr(0, at), 0, true);
            parent = folder;
        }
        PFileInfo item = engine.Add(parent, path, 50);
        if (c.matches) expected.push_back(item);
    }
    bridge->CollectMatches(root);
    std::vector<PFileInfo> records;
    for (const EngineMatch* m : bridge->matches) records.push_back(m->record);
    std::sort(records.begin(), records.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records, expected);
    EXPECT_EQ(bridge->matches.size(), expected.size());
    for (const EngineMatch* m : bridge->matches) EXPECT_EQ(m->RestoreName(), u"photo.jpg");
}

TEST_F(Matching, ByNameOutsideWatchedFoldersAndBySizeOnlyInside) {
    AddEncrypted(u"c:\\docs\\report.docx.wncry", 100);
    AddEncrypted(u"c:\\docs\\budget.xlsx.WNCRY", 200);
    PFileInfo root = engine.MakeRoot(u'c');
    PFileInfo docs = engine.Add(root, u"docs", 0, true);
    PFileInfo report = engine.Add(docs, u"Report.DOCX", 100, false, u"c:\\docs\\Report.DOCX");
    engine.Add(docs, u"report.docx", 101, false, u"c:\\docs\\report.docx");  // size differs
    engine.Add(docs, u"summary.xlsx", 200, false, u"c:\\docs\\summary.xlsx");  // name differs
    PFileInfo bin = engine.Add(root, u"$Recycle.Bin", 0, true);
    PFileInfo r1 = engine.Add(bin, u"$R1A2B3C", 200, false, u"C:\\$Recycle.Bin\\$R1A2B3C");
    PFileInfo dirOfSize = engine.Add(root, u"report.docx", 100, true, u"c:\\report.docx");
    (void)dirOfSize;

    for (int32_t i = 0; i < FakeEngine::GetSubFileCount(root); ++i)
        bridge->CollectMatches(FakeEngine::GetSubFileInfo(root, i));

    ASSERT_EQ(bridge->matches.size(), 2u);
    EXPECT_EQ(bridge->matches[0]->record, report);
    EXPECT_EQ(bridge->matches[0]->encryptedPath, u"c:\\docs\\report.docx.wncry");
    EXPECT_EQ(bridge->matches[0]->deletedPath, u"c:\\docs\\report.docx");
    EXPECT_EQ(bridge->matches[0]->RestoreName(), u"report.docx");
    EXPECT_EQ(std::u16string(report->Name), u"Report.DOCX");  // renamed only at its restore
    // c:\$recycle.bin\ lies in the watched folder c:\$recycle: a plain prefix.
    EXPECT_EQ(bridge->matches[1]->record, r1);
    EXPECT_EQ(bridge->matches[1]->deletedPath, u"c:\\$recycle.bin\\$r1a2b3c");
    EXPECT_EQ(std::u16string(r1->Name), u"budget.xlsx");
    EXPECT_EQ(bridge->matches[1]->RestoreName(), u"budget.xlsx");
}

// Outside the watched folders too, the user gets back the file the list shows: each match
// restores the item under its own attacked name, once per match.
TEST_F(Matching, NameMatchesRestoreUnderTheirAttackedNames) {
    struct Case {
        const char16_t* item;
        std::vector<std::u16string> attacked;  // encrypted files of the item's size, index order
    };
    const Case cases[] = {
        {u"Report.DOCX", {u"report.docx"}},            // equal without regard to case
        {u"report.tmp", {u"report"}},                  // the item's name without its extension
        {u"plan.tmp", {u"plan.docx"}},                 // both without their extensions
        {u"notes.txt", {u"notes.txt", u"NOTES.doc"}},  // two encrypted files: once under each
    };
    PFileInfo root = engine.MakeRoot(u'c');
    for (const auto& c : cases) {
        tooltest::FreeScanRecords(*bridge);
        bridge.reset(CEngineBridgeTestAccess::Make());
        engine.Bind(*bridge);
        for (const auto& name : c.attacked) AddEncrypted(u"e:\\docs\\" + name + u".wncry", 64);
        PFileInfo item = engine.Add(root, c.item, 64, false, u"c:\\old\\" + std::u16string(c.item));
        bridge->CollectMatches(item);
        std::vector<const EngineMatch*> list(bridge->matches.begin(), bridge->matches.end());
        engine.restored.clear();
        bridge->RestoreMatches(list, u"f:\\out");
        std::vector<std::u16string> names;
        for (const auto& r : engine.restored) {
            EXPECT_EQ(r.item, item);
            names.push_back(r.name);
        }
        EXPECT_EQ(names, c.attacked) << plat::ToUtf8(c.item);
    }
}

// A later scan's search may find as many encrypted files as the one before, other ones: the
// walk after it matches the new records exactly as a bridge that never saw the old ones.
TEST_F(Matching, RecordsRefilledToTheSameCountMatchAsAFreshBridge) {
    PFileInfo root = engine.MakeRoot(u'c');
    engine.Add(root, u"report.docx", 42, false, u"c:\\old\\report.docx");
    PFileInfo plan = engine.Add(root, u"plan.txt", 42, false, u"c:\\old\\plan.txt");
    PFileInfo photo = engine.Add(root, u"photo.jpg", 44, false, u"c:\\old\\photo.jpg");
    std::vector<EncryptedFileInfo*> earlier = {AddEncrypted(u"c:\\docs\\report.docx.wncry", 42),
                                               AddEncrypted(u"c:\\docs\\photo.jpg.wncry", 43)};
    bridge->CollectMatches(root);
    ASSERT_EQ(MatchedEncryptedPaths(), std::vector<std::u16string>{u"c:\\docs\\report.docx.wncry"});

    g_encryptedFiles.clear();  // as the search empties it: the records stay allocated
    AddEncrypted(u"e:\\new\\plan.txt.wncry", 42);
    AddEncrypted(u"e:\\new\\photo.jpg.wncry", 44);
    auto matched = [](const CEngineBridge& b, size_t from) {
        std::vector<std::pair<PFileInfo, std::u16string>> out;
        for (size_t i = from; i < b.matches.size(); ++i)
            out.emplace_back(b.matches[i]->record, b.matches[i]->encryptedPath);
        return out;
    };
    const size_t before = bridge->matches.size();
    bridge->CollectMatches(root);

    std::unique_ptr<CEngineBridge> fresh(CEngineBridgeTestAccess::Make());
    fresh->watchedFolders = bridge->watchedFolders;
    engine.Bind(*fresh);
    fresh->CollectMatches(root);
    const std::vector<std::pair<PFileInfo, std::u16string>> expected = {
        {plan, u"e:\\new\\plan.txt.wncry"}, {photo, u"e:\\new\\photo.jpg.wncry"}};
    EXPECT_EQ(matched(*fresh, 0), expected);
    EXPECT_EQ(matched(*bridge, before), expected);
    for (EncryptedFileInfo* e : earlier) delete e;
}

TEST_F(Matching, TemporaryFolderNeedsItsBackslashAndAnEmptyPathMatchesByName) {
    AddEncrypted(u"d:\\a\\photo.jpg.wncry", 50);
    PFileInfo root = engine.MakeRoot(u'c');
    PFileInfo inTemp =
        engine.Add(root, u"~DF12.tmp", 50, false, u"C:\\Users\\me\\AppData\\Local\\Temp\\~DF12.tmp");
    PFileInfo sibling =
        engine.Add(root, u"~DF13.tmp", 50, false, u"c:\\users\\me\\appdata\\local\\tempx\\~DF13.tmp");
    PFileInfo noPath = engine.Add(root, u"photo.JPG", 50, false, u"");
    bridge->CollectMatches(inTemp);
    bridge->CollectMatches(sibling);
    bridge->CollectMatches(noPath);
    ASSERT_EQ(bridge->matches.size(), 2u);
    EXPECT_EQ(bridge->matches[0]->record, inTemp);
    EXPECT_EQ(std::u16string(inTemp->Name), u"photo.jpg");
    EXPECT_EQ(bridge->matches[1]->record, noPath);
    EXPECT_EQ(bridge->matches[1]->deletedPath, u"");
    EXPECT_EQ(std::u16string(sibling->Name), u"~DF13.tmp");
}

TEST_F(Matching, WatchedItemOfThreeSizesMatchesThriceAndRestoresUnderEachName) {
    AddEncrypted(u"c:\\a\\one.txt.wncry", 10);
    AddEncrypted(u"c:\\b\\two.txt.wncry", 10);
    AddEncrypted(u"c:\\c\\three.txt.wncry", 10);
    AddEncrypted(u"c:\\c\\other.txt.wncry", 11);
    PFileInfo root = engine.MakeRoot(u'c');
    PFileInfo item = engine.Add(root, u"$RXYZ.txt", 10, false, u"c:\\$recycle\\$RXYZ.txt");
    bridge->CollectMatches(root);
    EXPECT_EQ(MatchedEncryptedPaths(),
              (std::vector<std::u16string>{u"c:\\a\\one.txt.wncry", u"c:\\b\\two.txt.wncry",
                                           u"c:\\c\\three.txt.wncry"}));
    EXPECT_EQ(std::u16string(item->Name), u"three.txt");  // the last of its size in index order

    // Each match restores the item once, under its own attacked name.
    std::vector<const EngineMatch*> list(bridge->matches.begin(), bridge->matches.end());
    bridge->RestoreMatches(list, u"f:\\out");
    ASSERT_EQ(engine.restored.size(), 3u);
    const char16_t* names[] = {u"one.txt", u"two.txt", u"three.txt"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(engine.restored[i].item, item);
        EXPECT_EQ(engine.restored[i].name, names[i]);
        EXPECT_EQ(engine.restored[i].destination, u"f:\\out");
    }
}

TEST_F(Matching, AnItemMatchedByNameTwiceAndTheOrderIsDepthFirst) {
    AddEncrypted(u"c:\\x\\notes.txt.wncry", 7);
    AddEncrypted(u"e:\\y\\NOTES.doc.wncry", 7);
    AddEncrypted(u"c:\\z\\zeta.bin.wncry", 7);
    PFileInfo root = engine.MakeRoot(u'c');
    PFileInfo a = engine.Add(root, u"a", 0, true);
    PFileInfo aNotes = engine.Add(a, u"notes.txt", 7, false, u"c:\\a\\notes.txt");
    PFileInfo aDeep = engine.Add(a, u"deep", 0, true);
    PFileInfo zeta = engine.Add(aDeep, u"zeta.bin", 7, false, u"c:\\a\\deep\\zeta.bin");
    PFileInfo later = engine.Add(root, u"notes", 7, false, u"c:\\notes");
    bridge->CollectMatches(root);
    std::vector<PFileInfo> records;
    for (const EngineMatch* m : bridge->matches) records.push_back(m->record);
    // notes.txt matches both notes files (the first and the third rule), in index order; the
    // folder's whole subtree comes before its next sibling.
    EXPECT_EQ(records, (std::vector<PFileInfo>{aNotes, aNotes, zeta, later, later}));
    EXPECT_EQ(MatchedEncryptedPaths()[1], u"e:\\y\\NOTES.doc.wncry");
}

// A walk looks its files up a few dozen at a time: over several such groups, with folders
// between files, files of sizes no record has and a watched folder among them, it finds what
// matching each file alone finds, in walk order.
TEST_F(Matching, AWalkFindsWhatEachFileAloneFindsInWalkOrder) {
    for (int k = 0; k < 60; k += 3)
        AddEncrypted(u"c:\\docs\\f" + plat::FromUtf8(std::to_string(k)) + u".txt.wncry", 1 + k % 4);
    AddEncrypted(u"c:\\docs\\F7.wncry", 4);
    // The same tree under two roots; the files of each in depth-first order.
    auto build = [&](std::vector<PFileInfo>& files) {
        PFileInfo root = engine.MakeRoot(u'c');
        PFileInfo a = engine.Add(root, u"a", 0, true);
        PFileInfo recycle = engine.Add(root, u"$Recycle", 0, true);
        auto add = [&](PFileInfo folder, int k) {
            files.push_back(engine.Add(folder, u"f" + plat::FromUtf8(std::to_string(k)) + u".txt",
                                       1 + k % 5));
        };
        for (int k = 0; k < 45; ++k) add(a, k);
        PFileInfo sub = engine.Add(a, u"sub", 0, true);
        for (int k = 0; k < 30; ++k) add(sub, k);
        for (int k = 45; k < 70; ++k) add(a, k);
        for (int k = 0; k < 5; ++k) add(recycle, k);
        for (int k = 0; k < 40; ++k) add(root, k);
        return root;
    };
    std::vector<PFileInfo> walked, alone;
    PFileInfo root = build(walked);
    build(alone);
    // Each match as its file's place in its tree, its encrypted file and its restore name.
    auto list = [&](size_t from, size_t to, const std::vector<PFileInfo>& files) {
        std::vector<std::tuple<size_t, std::u16string, std::u16string>> out;
        for (size_t i = from; i < to; ++i) {
            const EngineMatch* m = bridge->matches[i];
            size_t place = size_t(std::find(files.begin(), files.end(), m->record) - files.begin());
            out.emplace_back(place, m->encryptedPath, m->RestoreName());
        }
        return out;
    };
    bridge->CollectMatches(root);
    const size_t walkMatches = bridge->matches.size();
    for (PFileInfo file : alone) bridge->CollectMatches(file);
    EXPECT_GE(walkMatches, 30u);  // by name in a, sub and the root, by size in $Recycle
    EXPECT_EQ(list(0, walkMatches, walked), list(walkMatches, bridge->matches.size(), alone));
}

TEST_F(Matching, LongAttackedNameIsCutTo255InName) {
    std::u16string longName(300, u'n');
    AddEncrypted(u"c:\\" + longName + u".wncry", 3);
    PFileInfo root = engine.MakeRoot(u'c');
    PFileInfo item = engine.Add(root, u"$R1", 3, false, u"c:\\$recycle\\$R1");
    bridge->CollectMatches(item);
    ASSERT_EQ(bridge->matches.size(), 1u);
    EXPECT_EQ(std::u16string(item->Name), std::u16string(255, u'n'));
    EXPECT_EQ(bridge->matches[0]->RestoreName(), std::u16string(255, u'n'));
}

// A volume's tree can nest folders far deeper than a thread's stack holds frames of the walk
// (a damaged MFT can chain every folder record under the one before it).
TEST_F(Matching, FolderChainDeeperThanTheStackIsWalkedToItsEnd) {
    AddEncrypted(u"c:\\x\\deep.txt.wncry", 9);
    PFileInfo root = engine.MakeRoot(u'c');
    PFileInfo folder = root;
    for (int depth = 0; depth < 200000; ++depth) folder = engine.Add(folder, u"d", 0, true);
    PFileInfo bottom = engine.Add(folder, u"deep.txt", 9, false, u"c:\\d\\deep.txt");
    PFileInfo sibling = engine.Add(root, u"deep.txt", 9, false, u"c:\\deep.txt");
    bridge->CollectMatches(root);
    std::vector<PFileInfo> records;
    for (const EngineMatch* m : bridge->matches) records.push_back(m->record);
    EXPECT_EQ(records, (std::vector<PFileInfo>{bottom, sibling}));
}

TEST_F(Matching, RestoreProgressEveryTenthItemAndTheLast) {
    tooltest::DialogStandIn dialog(*bridge);
    bridge->notifyWnd = dialog.Window();
    PFileInfo root = engine.MakeRoot(u'c');
    PFileInfo item = engine.Add(root, u"x", 1, false, u"c:\\x");
    std::vector<EngineMatch> storage(25);
    for (auto& m : storage) m.record = item;
    auto progress = [&](size_t n) {
        std::vector<const EngineMatch*> list;
        for (size_t i = 0; i < n; ++i) list.push_back(&storage[i]);
        bridge->RestoreMatches(list, u"f:\\");
        std::vector<std::pair<uintptr_t, intptr_t>> out;
        for (const auto& p : dialog.Take())
            if (p.msg == 5171) out.emplace_back(p.wParam, p.lParam);
        return out;
    };
    using Posts = std::vector<std::pair<uintptr_t, intptr_t>>;
    EXPECT_EQ(progress(25), (Posts{{25, 10}, {25, 20}, {25, 25}}));
    EXPECT_EQ(progress(1), (Posts{{1, 1}}));
    EXPECT_EQ(progress(0), Posts{});
    EXPECT_EQ(progress(12), (Posts{{12, 10}, {12, 12}}));
    EXPECT_EQ(engine.restored.size(), 38u);
    bridge->bound = false;  // no bound library: nothing restored, nothing posted
    EXPECT_EQ(progress(7), Posts{});
    EXPECT_EQ(engine.restored.size(), 38u);
}
