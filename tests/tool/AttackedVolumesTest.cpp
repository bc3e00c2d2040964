// The program's logic from the scan to the restored files, without the dialog, over the
// attacked NTFS and FAT volumes of tests/fixtures (attacked.json): n: is the NTFS volume and
// f: the FAT volume, each with its live files as its root folder; the temporary folder holds
// the fixture's ".wncryt" copies; b: holds the fixtures (outside the search's c: to z:). The
// engine is the built library: natively the engine's exports registered beside the stand-in
// library file on p:, under Wine the built Delvora.dll beside the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "platform/FileSystem.h"
#include "platform/ShellPath.h"
#include "platform/Text.h"
#include "support/Sha256.h"
#include "tool/DialogStates.h"
#include "tool/Messages.h"
#include "tool/RestoreThread.h"
#include "tool/ScanRecords.h"
#include "tool/Search.h"

#if !defined(_WIN32)
#include "support/EngineExports.h"
#include "support/Fixtures.h"
#endif

using nlohmann::json;
using tooltest::Posted;

namespace {

// "/a/b" on drive x: as "x:\a\b".
std::u16string DrivePath(char16_t letter, const std::string& path) {
    std::u16string out{letter, u':'};
    for (char16_t c : plat::FromUtf8(path)) out += c == u'/' ? u'\\' : c;
    return out;
}

// Copies the files below folder (a drive path) into target, keeping their last-write times.
void CopyTree(const std::u16string& folder, const std::u16string& target) {
    plat::CreateDirectoryW(target.c_str());
    plat::TWin32FindData entry{};
    plat::THandle find = plat::FindFirstFileW((folder + u"\\*").c_str(), &entry);
    ASSERT_NE(find, plat::INVALID_HANDLE) << plat::ToUtf8(folder);
    do {
        std::u16string name = entry.cFileName;
        if (name == u"." || name == u"..") continue;
        if (entry.dwFileAttributes & plat::FILE_ATTRIBUTE_DIRECTORY_)
            CopyTree(folder + u"\\" + name, target + u"\\" + name);
        else
            ASSERT_TRUE(plat::CopyFileW((folder + u"\\" + name).c_str(),
                                        (target + u"\\" + name).c_str(), false));
    } while (plat::FindNextFileW(find, &entry));
    plat::FindClose(find);
}

std::vector<std::u16string> FilesIn(const std::u16string& folder) {
    std::vector<std::u16string> names;
    plat::TWin32FindData entry{};
    plat::THandle find = plat::FindFirstFileW((folder + u"\\*").c_str(), &entry);
    if (find == plat::INVALID_HANDLE) return names;
    do {
        if (!(entry.dwFileAttributes & plat::FILE_ATTRIBUTE_DIRECTORY_))
            names.push_back(entry.cFileName);
    } while (plat::FindNextFileW(find, &entry));
    plat::FindClose(find);
    return names;
}

// Whether a restored file's name is the expected name, or the expected name made free: the
// copies' "<n>_name", the engine's "stem(<n>).ext". Letters A to Z compare without regard to
// case, as Windows finds a taken name.
bool NameFits(const std::u16string& actual, const std::u16string& expected) {
    auto same = [](const std::u16string& a, const std::u16string& b) {
        return plat::_wcsicmp(a.c_str(), b.c_str()) == 0;
    };
    if (same(actual, expected)) return true;
    size_t digits = 0;
    while (digits < actual.size() && actual[digits] >= u'0' && actual[digits] <= u'9') ++digits;
    if (digits > 0 && digits < actual.size() && actual[digits] == u'_' &&
        same(actual.substr(digits + 1), expected))
        return true;
    size_t dot = expected.find_last_of(u'.');
    std::u16string stem = dot == std::u16string::npos ? expected : expected.substr(0, dot);
    std::u16string ext = dot == std::u16string::npos ? u"" : expected.substr(dot);
    if (actual.size() > stem.size() + ext.size() + 2 && same(actual.substr(0, stem.size()), stem) &&
        same(actual.substr(actual.size() - ext.size()), ext)) {
        std::u16string mid = actual.substr(stem.size(), actual.size() - stem.size() - ext.size());
        return mid.size() >= 3 && mid.front() == u'(' && mid.back() == u')' &&
               std::all_of(mid.begin() + 1, mid.end() - 1,
                           [](char16_t c) { return c >= u'0' && c <= u'9'; });
    }
    return false;
}

// A file that the restore must bring back: its attacked name, where it comes from, its digest.
struct Expected {
    std::u16string name, source;
    std::string sha256;
    bool operator<(const Expected& o) const {
        return std::tie(source, name) < std::tie(o.source, o.name);
    }
};

class AttackedVolumes : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(_WIN32)
        using plat::posix::DriveSpec;
        std::string fixtures = testsupport::FixtureDir();
        auto folderDrive = [](char16_t letter, const std::string& root, uint32_t type, uint32_t bus) {
            DriveSpec spec;
            spec.root = root;
            spec.driveType = type;
            spec.busType = bus;
            plat::posix::SetDrive(letter, spec);
        };
        folderDrive(u'b', fixtures, plat::DRIVE_FIXED_, 11);
        for (auto [letter, name] : {std::pair{u'n', "attacked-ntfs"}, std::pair{u'f', "attacked-fat"}}) {
            DriveSpec spec;
            spec.root = fixtures + "/" + name + ".root";
            spec.image = fixtures + "/" + name + ".img";
            plat::posix::SetDrive(letter, spec);
        }
        scratch_ = std::filesystem::temp_directory_path() /
                   ("restavo-e2e-" + std::to_string(::getpid()));
        for (const char* sub : {"p", "t", "u"}) std::filesystem::create_directories(scratch_ / sub);
        // The program beside the stand-in library file, on a removable drive (not scanned).
        std::filesystem::copy_file(DELVORA_ENGINE_FILE, scratch_ / "p" / "Delvora.dll");
        folderDrive(u'p', (scratch_ / "p").string(), plat::DRIVE_REMOVABLE_, 7);
        plat::posix::SetModuleFileName(u"p:\\Restavo.exe");
        plat::posix::RegisterModule(u"Delvora.dll", testsupport::NativeEngineExports());
        folderDrive(u't', (scratch_ / "t").string(), plat::DRIVE_REMOVABLE_, 11);
        plat::posix::SetTempPath(u"t:\\Temp\\");
        folderDrive(u'u', (scratch_ / "u").string(), plat::DRIVE_FIXED_, 7);  // a USB disk
        destination_ = u"u:\\restored";
#else
        destination_ = u"c:\\restored-attacked";
#endif
        std::vector<uint8_t> text = tooltest::ReadWholeFile(u"b:\\attacked.json");
        ASSERT_FALSE(text.empty());
        manifest_ = json::parse(text.begin(), text.end());

        char16_t temp[plat::MAX_PATH_] = {}, longTemp[plat::MAX_PATH_] = {};
        ASSERT_GT(plat::GetTempPathW(259, temp), 0u);
        CopyTree(u"b:\\" + plat::FromUtf8(manifest_["temp"].get<std::string>()), temp);
        ASSERT_GT(plat::GetLongPathNameW(temp, longTemp, 259), 0u);
        tempFolder_ = longTemp;
        plat::CreateDirectoryW(destination_.c_str());

        // Made now, after the temporary path is set: its watched folders come from it.
        CEngineBridge& bridge = CEngineBridge::Instance();
        tooltest::FreeScanRecords(bridge);
        dialog_ = std::make_unique<tooltest::DialogStandIn>(bridge);
        bridge.notifyWnd = dialog_->Window();
    }
    void TearDown() override {
        dialog_.reset();
        tooltest::FreeScanRecords(CEngineBridge::Instance());
#if !defined(_WIN32)
        plat::posix::SetModuleFileName(u"");
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
#endif
    }

    char16_t Letter(const std::string& drive) const { return drive == "ntfs" ? u'n' : u'f'; }

    // The attacked file's name of every encrypted file of the manifest, by its path.
    std::map<std::u16string, std::u16string> AttackedNames() const {
        std::map<std::u16string, std::u16string> names;
        for (const json& e : manifest_["encrypted"])
            names[DrivePath(Letter(e["drive"]), e["path"])] =
                plat::FromUtf8(e["attacked_name"].get<std::string>());
        return names;
    }

    // One copy for each pairing of a temporary copy with an encrypted file.
    std::vector<Expected> ExpectedCopies() const {
        std::map<std::u16string, std::u16string> attackedName = AttackedNames();
        std::vector<Expected> copies;
        for (const json& c : manifest_["copies"]) {
            std::string folder = c["folder"];
            std::u16string source =
                folder == "temp" ? tempFolder_ + DrivePath(u'x', c["path"]).substr(3)
                                 : DrivePath(Letter(folder), c["path"]);
            for (const json& pair : c["pairs"]) {
                std::u16string enc;
                for (const json& e : manifest_["encrypted"])
                    if (e["path"] == pair) enc = DrivePath(Letter(e["drive"]), pair);
                copies.push_back(Expected{attackedName[enc], source, c["sha256"]});
            }
        }
        return copies;
    }

    // Every file of a whole restore: the copies, then every match under its attacked name.
    std::vector<Expected> ExpectedRestore() const {
        std::map<std::u16string, std::u16string> attackedName = AttackedNames();
        std::vector<Expected> wanted = ExpectedCopies();
        for (const json& m : manifest_["matches"]) {
            std::u16string deleted = DrivePath(Letter(m["drive"]), m["deleted"]);
            std::u16string name = attackedName[DrivePath(Letter(m["drive"]), m["encrypted"])];
            wanted.push_back(Expected{name, deleted, m["sha256"]});
        }
        return wanted;
    }

    // For each wanted file, whether a file of the folder is it, whole: its digest and its name
    // (or the name made free); each file stands for one wanted file at most.
    static std::vector<bool> WholeIn(const std::u16string& folder, const std::vector<Expected>& wanted) {
        std::vector<std::u16string> files = FilesIn(folder);
        std::vector<std::string> hashes;
        for (const auto& f : files)
            hashes.push_back(testsupport::Sha256Hex(tooltest::ReadWholeFile(folder + u"\\" + f)));
        std::vector<bool> claimed(files.size(), false), whole;
        for (const Expected& w : wanted) {
            bool found = false;
            for (size_t i = 0; i < files.size() && !found; ++i)
                if (!claimed[i] && hashes[i] == w.sha256 && NameFits(files[i], w.name))
                    claimed[i] = found = true;
            whole.push_back(found);
        }
        return whole;
    }

#if !defined(_WIN32)
    std::filesystem::path scratch_;
#endif
    json manifest_;
    std::u16string tempFolder_, destination_;
    std::unique_ptr<tooltest::DialogStandIn> dialog_;
};

}  // namespace

TEST_F(AttackedVolumes, ScanFindsAndRestoreBringsBackEverything) {
    CEngineBridge& bridge = CEngineBridge::Instance();
    ASSERT_EQ(ScanThreadProc(reinterpret_cast<void*>(dialog_->Window())), 0u);
    ASSERT_TRUE(bridge.bound) << "the built library is verified and bound";
    std::vector<Posted> scanMessages = dialog_->Take();
    ASSERT_FALSE(scanMessages.empty());
    EXPECT_EQ(scanMessages.back().msg, WM_SCAN_FINISHED);

    // The index: every encrypted file under its recorded size, ascending.
    std::vector<std::pair<uint64_t, std::u16string>> expectedIndex, index;
    for (const json& e : manifest_["encrypted"])
        expectedIndex.emplace_back(e["plain_size"].get<uint64_t>(), DrivePath(Letter(e["drive"]), e["path"]));
    for (const auto& [size, e] : g_encryptedFiles) index.emplace_back(size, e->path);
    EXPECT_TRUE(std::is_sorted(index.begin(), index.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    std::sort(expectedIndex.begin(), expectedIndex.end());
    std::vector<std::pair<uint64_t, std::u16string>> sortedIndex = index;
    std::sort(sortedIndex.begin(), sortedIndex.end());
    EXPECT_EQ(sortedIndex, expectedIndex);

    // The copies: one per pairing, the temporary folder first, then f:\$recycle, n:\$recycle.
    std::vector<Expected> expectedCopies = ExpectedCopies(), copies;
    auto group = [&](const std::u16string& source) {
        return source.compare(0, tempFolder_.size(), tempFolder_) == 0 ? 0 : source[0] == u'f' ? 1 : 2;
    };
    int lastGroup = 0;
    for (const TempCopy* c : g_tempCopies) {
        ASSERT_NE(c, nullptr);
        EXPECT_GE(group(c->source), lastGroup) << plat::ToUtf8(c->source);
        lastGroup = group(c->source);
        copies.push_back(Expected{c->name, c->source, ""});
    }
    std::vector<Expected> sortedCopies = copies, sortedExpected = expectedCopies;
    std::sort(sortedCopies.begin(), sortedCopies.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    ASSERT_EQ(sortedCopies.size(), sortedExpected.size());
    for (size_t i = 0; i < sortedCopies.size(); ++i) {
        EXPECT_EQ(sortedCopies[i].name, sortedExpected[i].name);
        EXPECT_EQ(sortedCopies[i].source, sortedExpected[i].source);
    }

    // The matches: every pairing of the manifest, f: before n:, an item's encrypted files in
    // index order; each name rule, the watched folder, an item matched twice.
    std::vector<std::pair<std::u16string, std::u16string>> expectedMatches, matches;
    std::set<std::string> rules;
    for (const json& m : manifest_["matches"]) {
        expectedMatches.emplace_back(DrivePath(Letter(m["drive"]), m["encrypted"]),
                                     plat::LowerAZ(DrivePath(Letter(m["drive"]), m["deleted"])));
        rules.insert(m["rule"].get<std::string>());
    }
    EXPECT_EQ(rules, (std::set<std::string>{"name", "name-ext", "ext-ext", "watched"}));
    for (size_t i = 0; i < bridge.matches.size(); ++i) {
        const EngineMatch* m = bridge.matches[i];
        matches.emplace_back(m->encryptedPath, m->deletedPath);
        if (i == 0) continue;
        EXPECT_LE(bridge.matches[i - 1]->deletedPath[0], m->deletedPath[0]);  // f: before n:
        if (bridge.matches[i - 1]->record == m->record) {
            auto rank = [&](const std::u16string& p) {
                return std::find_if(index.begin(), index.end(),
                                    [&](const auto& e) { return e.second == p; }) - index.begin();
            };
            EXPECT_LT(rank(bridge.matches[i - 1]->encryptedPath), rank(m->encryptedPath));
        }
    }
    std::vector<std::pair<std::u16string, std::u16string>> sortedMatches = matches;
    std::sort(sortedMatches.begin(), sortedMatches.end());
    std::sort(expectedMatches.begin(), expectedMatches.end());
    EXPECT_EQ(sortedMatches, expectedMatches);

    // The restore: every copy and every match into the destination, byte for byte.
    auto* request = new RestoreRequest{destination_, dialog_->Window()};
    ASSERT_EQ(RestoreThreadProc(request), 0u);
    std::vector<Posted> restoreMessages = dialog_->Take();
    EXPECT_EQ(ItemsNotRestored(), 0u);
    std::vector<Posted> progress;
    for (const Posted& p : restoreMessages) {
        EXPECT_NE(p.msg, 5143u) << "the engine posted a restore error";
        if (p.msg == WM_COPY_PROGRESS || p.msg == WM_MATCH_RESTORE_PROGRESS) progress.push_back(p);
    }
    const uintptr_t n = bridge.matches.size(), total = n + g_tempCopies.size();
    ASSERT_EQ(n, 11u);
    ASSERT_EQ(total, 19u);  // copies 1 to 8 reach neither 10 nor 19: only the engine's posts
    EXPECT_EQ(progress, (std::vector<Posted>{Posted{WM_MATCH_RESTORE_PROGRESS, 11, 10},
                                             Posted{WM_MATCH_RESTORE_PROGRESS, 11, 11}}));

    const std::vector<Expected> wanted = ExpectedRestore();
    EXPECT_EQ(FilesIn(destination_).size(), wanted.size());
    const std::vector<bool> whole = WholeIn(destination_, wanted);
    for (size_t i = 0; i < wanted.size(); ++i)
        EXPECT_TRUE(whole[i]) << plat::ToUtf8(wanted[i].name) << " from " << plat::ToUtf8(wanted[i].source);
}

#if !defined(_WIN32)
// A destination disk that fills up during the restore, with room for none, some or all but one
// byte of the files: the done text counts every file that did not come back whole, so no file
// counts as restored that is not whole, and the disk holds no more than it had room for.
TEST_F(AttackedVolumes, RestoreOntoAFullDestinationCountsEveryFileThatDidNotComeBack) {
    ASSERT_EQ(ScanThreadProc(reinterpret_cast<void*>(dialog_->Window())), 0u);
    dialog_->Take();
    const std::vector<Expected> wanted = ExpectedRestore();
    const uint32_t total = uint32_t(wanted.size());
    ASSERT_EQ(total, g_tempCopies.size() + CEngineBridge::Instance().matches.size());
    auto bytesIn = [](const std::u16string& folder) {
        uint64_t bytes = 0;
        for (const auto& f : FilesIn(folder))
            bytes += tooltest::ReadWholeFile(folder + u"\\" + f).size();
        return bytes;
    };
    // Restores into a fresh folder with room for `room` more bytes (none: no limit); answers
    // the dialog's done text.
    auto restore = [&](const std::u16string& folder, int64_t room) {
        plat::CreateDirectoryW(folder.c_str());
        plat::posix::SetWriteLimit(u"", room);
        EXPECT_EQ(RestoreThreadProc(new RestoreRequest{folder, dialog_->Window()}), 0u);
        plat::posix::SetWriteLimit(u"", -1);
        uint32_t notRestored = ItemsNotRestored(), lastProgress = 0;
        for (const Posted& p : dialog_->Take()) {
            notRestored += p.msg == 5143;  // WM_ENGINE_RESTORE_ERROR
            if (p.msg == WM_COPY_PROGRESS) lastProgress = uint32_t(p.wParam);
            if (p.msg == WM_MATCH_RESTORE_PROGRESS)
                lastProgress = uint32_t(MatchRestorePercent(uint32_t(p.wParam), uint32_t(p.lParam),
                                                            uint32_t(g_tempCopies.size())));
        }
        EXPECT_EQ(lastProgress, 100u);
        return *UiRowFor(UI_STATE_DONE, true, notRestored).statusText.text;
    };

    EXPECT_EQ(restore(destination_ + u"\\roomy", -1), u"文件恢复完成!");
    const uint64_t needed = bytesIn(destination_ + u"\\roomy");
    ASSERT_GT(needed, 0u);
    for (int64_t room : {int64_t(0), int64_t(needed / 3), int64_t(needed * 2 / 3), int64_t(needed - 1)}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(needed) + " bytes");
        const std::u16string folder = destination_ + u"\\full" + plat::FromUtf8(std::to_string(room));
        const std::u16string text = restore(folder, room);
        const std::vector<bool> whole = WholeIn(folder, wanted);
        const uint32_t back = uint32_t(std::count(whole.begin(), whole.end(), true));
        EXPECT_LT(back, total);
        EXPECT_EQ(text, NotRestoredText(total - back));
        EXPECT_LE(bytesIn(folder), uint64_t(room));
    }
}
#endif
