// The search for the ransomware's files: headers, the folder walk, the pairing of temporary
// copies and the scan thread, over folder trees (a POSIX drive natively, drive c: under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "platform/ShellPath.h"
#include "support/FileTree.h"
#include "tool/EngineBridge.h"
#include "tool/Messages.h"
#include "tool/Search.h"

namespace {

using testsupport::FileTree;

const int64_t T = 1463050000;

// A ".wncry" header: signature, key length, key ("klmnopq" repeated, so that a key read
// from the wrong offset shows), the 32-bit value and the attacked file's size; then `tail`
// more bytes.
std::string Header(uint32_t keyLength, uint64_t plainSize, size_t tail = 0,
                   const char* signature = "WANACRY!") {
    std::string s(signature, 8);
    for (int i = 0; i < 4; ++i) s += char(keyLength >> (8 * i));
    for (uint32_t i = 0; i < keyLength; ++i) s += char('k' + i % 7);
    s += std::string("\x04\0\0\0", 4);
    for (int i = 0; i < 8; ++i) s += char(plainSize >> (8 * i));
    return s + std::string(tail, 'x');
}

// The index's entries below a folder, in index order.
std::vector<std::pair<uint64_t, std::u16string>> IndexBelow(const std::u16string& folder) {
    std::vector<std::pair<uint64_t, std::u16string>> out;
    for (const auto& [size, e] : g_encryptedFiles)
        if (e->path.compare(0, folder.size(), folder) == 0) out.emplace_back(size, e->path);
    return out;
}

using Copies = std::vector<std::pair<std::u16string, std::u16string>>;

Copies CopiesFrom(size_t first) {
    Copies out;
    for (size_t i = first; i < g_tempCopies.size(); ++i)
        out.emplace_back(g_tempCopies[i]->name, g_tempCopies[i]->source);
    return out;
}

plat::TWin32FindData EntryOf(const std::u16string& path) {
    std::u16string folder = path;
    plat::PathRemoveFileSpecW(folder.data());
    std::u16string pattern = std::u16string(folder.c_str()) + u"\\*";
    std::u16string leaf = path.substr(std::u16string(folder.c_str()).size() + 1);
    plat::TWin32FindData d{};
    plat::THandle h = plat::FindFirstFileW(pattern.c_str(), &d);
    EXPECT_NE(h, plat::INVALID_HANDLE);
    if (h == plat::INVALID_HANDLE) return d;
    do {
        if (leaf == d.cFileName) break;
    } while (plat::FindNextFileW(h, &d));
    plat::FindClose(h);
    return d;
}

TEST(Search, HeaderIsReadOnlyWhenTheFileHoldsIt) {
    FileTree tree("hdr");
    struct Case {
        const char16_t* name;
        std::string bytes;
        bool indexed;
        uint64_t plainSize;
    } cases[] = {
        {u"short.wncry", Header(1, 5).substr(0, 23), false, 0},
        {u"zero.wncry", Header(0, 5, 16), false, 0},
        {u"huge.wncry", Header(1, 5, 15).replace(8, 4, "\xF0\xFF\xFF\xFF"), false, 0},
        {u"cut.wncry", Header(16, 5).substr(0, 24 + 16 - 1), false, 0},
        {u"exact.wncry", Header(1, 777), true, 777},
        {u"report.docx.WNCRY", Header(256, 1000, 1000, "garbage!"), true, 1000},
        {u"other.wncryx", Header(1, 3), false, 0},
        // Keys that end within the file's first page and keys that run past it.
        {u"page.wncry", Header(4072, 4001), true, 4001},
        {u"past.wncry", Header(4073, 4002), true, 4002},
        {u"pastcut.wncry", Header(4073, 4003).substr(0, 4096), false, 0},
        {u"long.wncry", Header(9000, 4004, 10), true, 4004},
        {u"longcut.wncry", Header(9000, 4005).substr(0, 24 + 9000 - 1), false, 0},
    };
    for (const Case& c : cases) ASSERT_TRUE(tree.File(c.name, c.bytes));
    // A folder named like an encrypted file is walked into, never read.
    tree.Dir(u"old.wncry");
    ASSERT_TRUE(tree.File(u"old.wncry\\in.wncry", Header(2, 2000)));

    g_encryptedFiles.clear();
    FindEncryptedFiles(tree.Base());
    std::map<std::u16string, uint64_t> found;
    for (const auto& [size, path] : IndexBelow(tree.Base())) found[path] = size;
    std::map<std::u16string, uint64_t> want = {{tree.Path(u"old.wncry\\in.wncry"), 2000}};
    for (const Case& c : cases)
        if (c.indexed) want[tree.Path(c.name)] = c.plainSize;
    EXPECT_EQ(found, want);

    // A refused header leaves no key; an accepted one keeps the key read and the entry's data.
    EncryptedFileInfo huge;
    EXPECT_FALSE(ReadEncryptedHeader(EntryOf(tree.Path(u"huge.wncry")), tree.Path(u"huge.wncry"),
                                     &huge));
    EXPECT_EQ(huge.keyBlob, nullptr);
    EXPECT_EQ(huge.valid, 0);
    EXPECT_EQ(huge.fileSizeLow, 40u);
    EncryptedFileInfo exact;
    plat::TWin32FindData entry = EntryOf(tree.Path(u"exact.wncry"));
    ASSERT_TRUE(ReadEncryptedHeader(entry, tree.Path(u"exact.wncry"), &exact));
    EXPECT_EQ(exact.valid, 1);
    ASSERT_NE(exact.keyBlob, nullptr);
    EXPECT_EQ(exact.keyBlob[0], 'k');
    EXPECT_EQ(exact.fileSizeLow, 25u);
    EXPECT_EQ(exact.lastWriteTime.dwLowDateTime, entry.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(exact.path, tree.Path(u"exact.wncry"));
    delete[] exact.keyBlob;
    // A missing file is no header either.
    EncryptedFileInfo gone;
    EXPECT_FALSE(ReadEncryptedHeader(entry, tree.Path(u"gone.wncry"), &gone));
    // A key past the first page is read whole, from its own offset.
    for (auto [name, length] : {std::pair<const char16_t*, uint32_t>{u"past.wncry", 4073},
                                {u"long.wncry", 9000}}) {
        EncryptedFileInfo info;
        ASSERT_TRUE(ReadEncryptedHeader(EntryOf(tree.Path(name)), tree.Path(name), &info));
        ASSERT_NE(info.keyBlob, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.keyBlob), length),
                  Header(length, 0).substr(12, length));
        delete[] info.keyBlob;
    }
}

// What the file holds decides, not the size its folder listing gave (a file may grow or
// shrink between the listing and the read): the entry's size is recorded as listed.
TEST(Search, HeaderFitsTheFileWhateverItsListedSize) {
    FileTree tree("listed");
    struct Case {
        const char16_t* name;
        std::string bytes;
        uint32_t listedHigh, listedLow;
        bool read;
        uint64_t plainSize;
    } cases[] = {
        {u"grown.wncry", Header(16, 600), 0, 3, true, 600},
        {u"grownlong.wncry", Header(6000, 601), 0, 100, true, 601},
        {u"shrunk.wncry", Header(16, 602).substr(0, 39), 0, 4000, false, 0},
        {u"shrunklong.wncry", Header(6000, 603).substr(0, 6023), 0, 6024, false, 0},
        {u"hugekey.wncry", Header(1, 5, 5000).replace(8, 4, "\xF0\xFF\xFF\xFF"), 1, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.name));
        ASSERT_TRUE(tree.File(c.name, c.bytes));
        plat::TWin32FindData entry = EntryOf(tree.Path(c.name));
        entry.nFileSizeHigh = c.listedHigh;
        entry.nFileSizeLow = c.listedLow;
        EncryptedFileInfo info;
        EXPECT_EQ(ReadEncryptedHeader(entry, tree.Path(c.name), &info), c.read);
        EXPECT_EQ(info.valid, c.read ? 1 : 0);
        EXPECT_EQ(info.keyBlob != nullptr, c.read);
        EXPECT_EQ(info.plainSize, c.plainSize);
        EXPECT_EQ(info.fileSizeHigh, c.listedHigh);
        EXPECT_EQ(info.fileSizeLow, c.listedLow);
        delete[] info.keyBlob;
    }
}

TEST(Search, EqualSizesStayInWalkOrder) {
    FileTree tree("order");
    tree.Dir(u"c");
    ASSERT_TRUE(tree.File(u"b.wncry", Header(4, 500)));
    ASSERT_TRUE(tree.File(u"c\\d.wncry", Header(4, 500)));
    ASSERT_TRUE(tree.File(u"a.wncry", Header(4, 500)));
    ASSERT_TRUE(tree.File(u"e.wncry", Header(4, 400)));
    g_encryptedFiles.clear();
    FindEncryptedFiles(tree.Base());
    std::vector<std::pair<uint64_t, std::u16string>> want = {
        {400, tree.Path(u"e.wncry")},
        {500, tree.Path(u"a.wncry")},
        {500, tree.Path(u"b.wncry")},
        {500, tree.Path(u"c\\d.wncry")},
    };
    EXPECT_EQ(IndexBelow(tree.Base()), want);
}

TEST(Search, WalkDoesNotEnterLinkedFolders) {
    FileTree tree("links");
    tree.Dir(u"target");
    ASSERT_TRUE(tree.File(u"target\\t.wncry", Header(4, 100)));
    tree.Dir(u"links");
    // Links count only where they resolve and are listed as reparse points (Wine 8 makes
    // links that do neither).
    bool links = tree.Link(u"links\\jump", u"target", true) &&
                 tree.Link(u"links\\file.wncry", u"target\\t.wncry", false) &&
                 plat::PathFileExistsW(tree.Path(u"links\\jump\\t.wncry").c_str()) &&
                 (EntryOf(tree.Path(u"links\\jump")).dwFileAttributes &
                  plat::FILE_ATTRIBUTE_REPARSE_POINT_);
    if (!links) GTEST_SKIP() << "symbolic links cannot be made here";
    g_encryptedFiles.clear();
    FindEncryptedFiles(tree.Path(u"links"));
    // The linked folder is not entered; a file that is a link is read like any other.
    std::vector<std::pair<uint64_t, std::u16string>> want = {
        {100, tree.Path(u"links\\file.wncry")}};
    EXPECT_EQ(IndexBelow(tree.Base()), want);
}

TEST(Search, WalkPassesOverPathsThatDoNotFit) {
    FileTree tree("long");
    // Below a folder whose path leaves room for exactly one more name: a file whose path is
    // 259 characters is read, one of 260 is passed over, and so is every file of a folder
    // whose own path does not fit.
    std::u16string deep = u"deep\\" + std::u16string(200 - tree.Base().size(), u'f');
    tree.Dir(u"deep");
    tree.Dir(deep);
    size_t room = 259 - tree.Path(deep).size() - 1;  // characters of a name that fits
    std::u16string fits = std::u16string(room - 6, u'n') + u".wncry";
    std::u16string over = std::u16string(room - 5, u'n') + u".wncry";
    ASSERT_TRUE(tree.File(deep + u"\\" + fits, Header(4, 101)));
    ASSERT_TRUE(tree.File(deep + u"\\" + over, Header(4, 102)));
    std::u16string beyond = deep + u"\\" + std::u16string(room + 5, u'd');
    tree.Dir(beyond);
    ASSERT_TRUE(tree.File(beyond + u"\\x.wncry", Header(4, 103)));
    g_encryptedFiles.clear();
    FindEncryptedFiles(tree.Base());
    std::vector<std::pair<uint64_t, std::u16string>> want = {
        {101, tree.Path(deep + u"\\" + fits)}};
    EXPECT_EQ(IndexBelow(tree.Base()), want);
}

TEST(Search, CopiesPairBySizeAndLastWriteTime) {
    FileTree tree("pair");
    tree.Dir(u"enc");
    ASSERT_TRUE(tree.File(u"enc\\one.docx.wncry", Header(4, 1000), T));
    ASSERT_TRUE(tree.File(u"enc\\two.txt.WNCRY", Header(4, 1000), T));
    ASSERT_TRUE(tree.File(u"enc\\three.wncry", Header(4, 2000), T));
    ASSERT_TRUE(tree.File(u"enc\\late.wncry", Header(4, 1000), T + 10));
    tree.Dir(u"tmp");
    tree.Dir(u"tmp\\sub");
    ASSERT_TRUE(tree.File(u"tmp\\c1.wncryt", std::string(1000, 'a'), T));     // two pairings
    ASSERT_TRUE(tree.File(u"tmp\\sub\\c2.WNCRYT", std::string(2000, 'b'), T));
    ASSERT_TRUE(tree.File(u"tmp\\c3.wncryt", std::string(1000, 'c'), T + 2));  // time differs
    ASSERT_TRUE(tree.File(u"tmp\\c4.wncryt", std::string(1500, 'd'), T));      // size differs
    ASSERT_TRUE(tree.File(u"tmp\\c5.wncry", std::string(1000, 'e'), T));       // not a copy
    g_encryptedFiles.clear();
    FindEncryptedFiles(tree.Path(u"enc"));
    size_t first = g_tempCopies.size();
    FindTempCopies(tree.Path(u"tmp"));
    Copies want = {
        {u"one.docx", tree.Path(u"tmp\\c1.wncryt")},
        {u"two.txt", tree.Path(u"tmp\\c1.wncryt")},
        {u"three", tree.Path(u"tmp\\sub\\c2.WNCRYT")},
    };
    EXPECT_EQ(CopiesFrom(first), want);
}

// Sizes past 4 GiB keep their high part: the attacked file's size from the header indexes an
// encrypted file, and a copy's size from its directory entry finds it, in all 64 bits. A second
// pair whose sizes are the first's low 32 bits must not be taken for it (sparse files).
TEST(Search, SizesPastFourGibibytesPairInAllTheirBits) {
    FileTree tree("big");
    const uint64_t big = 0x100000000ull + 5000;
    tree.Dir(u"enc");
    tree.Dir(u"tmp");
    ASSERT_TRUE(tree.File(u"enc\\film.mkv.wncry", Header(4, big), T, big + 4096));
    ASSERT_TRUE(tree.File(u"enc\\small.txt.wncry", Header(4, 5000), T));
    ASSERT_TRUE(tree.File(u"tmp\\1.wncryt", "", T, big));
    ASSERT_TRUE(tree.File(u"tmp\\2.wncryt", std::string(5000, 's'), T));
    g_encryptedFiles.clear();
    FindEncryptedFiles(tree.Path(u"enc"));
    std::vector<std::pair<uint64_t, std::u16string>> index = {
        {5000, tree.Path(u"enc\\small.txt.wncry")}, {big, tree.Path(u"enc\\film.mkv.wncry")}};
    EXPECT_EQ(IndexBelow(tree.Base()), index);

    size_t first = g_tempCopies.size();
    FindTempCopies(tree.Path(u"tmp"));
    Copies copies = CopiesFrom(first);
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, Copies({{u"film.mkv", tree.Path(u"tmp\\1.wncryt")},
                              {u"small.txt", tree.Path(u"tmp\\2.wncryt")}}));
}

// The engine pass is the bridge tests' subject: here the bridge answers as after a library that
// lacked an export, so a scan searches and posts without an engine pass (under Wine the built
// library beside the test would otherwise be loaded and its scans awaited).
class NoEnginePass {
public:
    NoEnginePass() : bridge_(CEngineBridge::Instance()), module_(bridge_.module), bound_(bridge_.bound) {
        bridge_.module = 1;
        bridge_.bound = false;
    }
    ~NoEnginePass() {
        bridge_.module = module_;
        bridge_.bound = bound_;
    }

private:
    CEngineBridge& bridge_;
    plat::THModule module_;
    bool bound_;
};

TEST(Search, ScanThreadSearchesEveryDriveThenPosts) {
    NoEnginePass noEngine;
    FileTree tree("scan");
    const std::u16string recycle = tree.Root() + u"$recycle";
    tree.Dir(recycle);
    tree.Dir(recycle + u"\\deep");
    tree.Dir(u"docs");
    tree.Dir(u"temp");
    ASSERT_TRUE(tree.File(u"docs\\a.pdf.wncry", Header(8, 3000), T));
    ASSERT_TRUE(tree.File(u"docs\\b.xls.wncry", Header(8, 4000), T));
    ASSERT_TRUE(tree.File(recycle + u"\\deep\\r.wncryt", std::string(3000, 'r'), T));
    ASSERT_TRUE(tree.File(u"temp\\t.wncryt", std::string(4000, 't'), T));

#if defined(_WIN32)
    wchar_t savedTemp[MAX_PATH] = {};
    GetEnvironmentVariableW(L"TMP", savedTemp, MAX_PATH);
#endif
    testsupport::TestWindow window;
    // The copies of this tree (other drives may hold copies of their own).
    auto scan = [&](const std::u16string& temp) {
        testsupport::SetTemporaryFolder(temp);
        size_t first = g_tempCopies.size();
        EXPECT_EQ(ScanThreadProc(reinterpret_cast<void*>(window.Handle())), 0u);
        Copies ours;
        for (const auto& c : CopiesFrom(first))
            if (c.second.compare(0, tree.Base().size(), tree.Base()) == 0 ||
                c.second.compare(0, recycle.size(), recycle) == 0)
                ours.push_back(c);
        return ours;
    };
    std::vector<std::pair<uint64_t, std::u16string>> index = {
        {3000, tree.Path(u"docs\\a.pdf.wncry")}, {4000, tree.Path(u"docs\\b.xls.wncry")}};
    std::pair<std::u16string, std::u16string> inTemp = {u"b.xls", tree.Path(u"temp\\t.wncryt")};
    std::pair<std::u16string, std::u16string> inRecycle = {u"a.pdf", recycle + u"\\deep\\r.wncryt"};

    // The temporary folder first, then every drive's "$recycle"; WM_SCAN_FINISHED at the end.
    EXPECT_EQ(scan(tree.Path(u"temp\\")), Copies({inTemp, inRecycle}));
    EXPECT_EQ(IndexBelow(tree.Base()), index);
    EXPECT_EQ(window.Posted(), std::vector<uint32_t>{WM_SCAN_FINISHED});

    // A second scan starts from an empty index and finds the same again.
    EXPECT_EQ(scan(tree.Path(u"temp\\")), Copies({inTemp, inRecycle}));
    EXPECT_EQ(IndexBelow(tree.Base()), index);
    EXPECT_EQ(window.Posted(), std::vector<uint32_t>{WM_SCAN_FINISHED});

    // A temporary path of 259 characters or more is not searched; "$recycle" still is.
    std::u16string longTemp = tree.Path(u"temp\\") + std::u16string(259, u't') + u"\\";
    longTemp = longTemp.substr(0, 258) + u"\\";  // 259 characters
    EXPECT_EQ(scan(longTemp), Copies({inRecycle}));

    // No post to a window that is gone.
    window.Destroy();
    EXPECT_EQ(ScanThreadProc(reinterpret_cast<void*>(window.Handle())), 0u);
#if defined(_WIN32)
    SetEnvironmentVariableW(L"TMP", savedTemp);
#endif
}

}  // namespace
