// The NTFS directory-tree rebuild on hand-made inode lists: live and deleted folders,
// placeholders for parents that are gone, and damaged parent references.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "platform/Text.h"

using namespace delvora;

namespace {

class NtfsTree : public ::testing::Test {
protected:
    void SetUp() override { scaner = TDiskScaner::Create<TNtfsScaner>(&disk); }
    void TearDown() override {
        for (PFileInfo f : list) Free(f);
        scaner->Destroy();
    }
    static void Free(PFileInfo f) {
        if (!f) return;
        delete f->FileItemList;
        f->FileItemList = nullptr;
        FreeFileInfo(f);
    }

    // An item in slot Inode (the list grows as needed).
    PFileInfo Put(uint64_t inode, uint64_t parent, const char* name, bool dir, bool deleted,
                  int64_t size = 100) {
        PFileInfo f = AllocFileInfo();
        std::u16string n = plat::FromUtf8(name);
        std::copy(n.begin(), n.end(), f->Name);
        f->Inode = inode;
        f->ParentInode = parent;
        f->IsDir = dir || inode == 5;
        f->InUse = !deleted;
        f->Size = size;
        if (list.size() <= inode) list.resize(size_t(inode) + 1, nullptr);
        list[size_t(inode)] = f;
        return f;
    }
    PFileInfo Root() { return Put(5, 5, ".", true, false, 0); }

    PFileInfo Rebuild() { return scaner->RebuildTheDirectoryTree(list, uint32_t(list.size()), false); }

    static std::string NameOf(PFileInfo f) { return plat::ToUtf8(f->Name); }

    // The path from the root's child down to F, climbing Parent links (bounded).
    static std::string PathOf(PFileInfo f, PFileInfo root) {
        std::string path;
        for (int guard = 0; f && f != root && guard < 1000; ++guard, f = f->Parent)
            path = "/" + NameOf(f) + path;
        return f == root ? path : "(unreachable)" + path;
    }

    // Every item reachable from Root, each met once (the tree has no cycles).
    static std::vector<PFileInfo> Walk(PFileInfo root) {
        std::vector<PFileInfo> out, todo{root};
        std::set<PFileInfo> seen;
        while (!todo.empty()) {
            PFileInfo f = todo.back();
            todo.pop_back();
            EXPECT_TRUE(seen.insert(f).second) << "met twice: " << NameOf(f);
            out.push_back(f);
            if (f->FileItemList)
                for (int i = 0; i < f->FileItemList->Count(); ++i) {
                    PFileInfo c = f->FileItemList->Item(i);
                    EXPECT_EQ(c->Parent, f) << NameOf(c);
                    todo.push_back(c);
                }
        }
        return out;
    }

    static std::vector<std::string> Children(PFileInfo f) {
        std::vector<std::string> names;
        if (f->FileItemList)
            for (int i = 0; i < f->FileItemList->Count(); ++i)
                names.push_back(NameOf(f->FileItemList->Item(i)));
        return names;
    }

    TDiskObject disk{u'q'};  // no volume: the rebuild needs none
    TNtfsScaner* scaner = nullptr;
    TPointerList list;
};

}  // namespace

TEST_F(NtfsTree, DeletedFilesStandUnderTheirLiveFolders) {
    PFileInfo root = Root();
    PFileInfo docs = Put(20, 5, "docs", true, false);
    PFileInfo work = Put(21, 20, "work", true, false);
    Put(22, 5, "other", true, false);  // live folder without deleted files
    PFileInfo a = Put(30, 21, "a.doc", false, true);
    PFileInfo b = Put(31, 21, "b.doc", false, true);
    Put(32, 21, "live.doc", false, false);
    PFileInfo top = Put(33, 5, "top.txt", false, true);
    list.resize(40, nullptr);

    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(root->Parent, nullptr);
    EXPECT_EQ(Children(root), (std::vector<std::string>{"docs", "top.txt"}));
    EXPECT_EQ(Children(docs), (std::vector<std::string>{"work"}));
    EXPECT_EQ(Children(work), (std::vector<std::string>{"a.doc", "b.doc"}));
    EXPECT_EQ(PathOf(a, root), "/docs/work/a.doc");
    EXPECT_EQ(PathOf(b, root), "/docs/work/b.doc");
    EXPECT_EQ(PathOf(top, root), "/top.txt");
    EXPECT_EQ(Walk(root).size(), 6u);  // root, docs, work, a, b, top
}

TEST_F(NtfsTree, MissingParentsGetOnePlaceholderEachUnderTheRoot) {
    PFileInfo root = Root();
    PFileInfo reused = Put(41, 5, "reused.bin", false, true);  // record 41 became a file
    PFileInfo a = Put(50, 40, "a.txt", false, true);           // slot 40 is empty
    PFileInfo b = Put(51, 41, "b.txt", false, true);
    PFileInfo c = Put(52, 40, "c.txt", false, true);
    PFileInfo liveFile = Put(42, 5, "live.bin", false, false);
    PFileInfo d = Put(53, 42, "d.txt", false, true);  // parent record is a live file
    list.resize(60, nullptr);

    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(PathOf(a, root), "/Directory40/a.txt");
    EXPECT_EQ(PathOf(c, root), "/Directory40/c.txt");
    EXPECT_EQ(PathOf(b, root), "/Directory41/b.txt");
    EXPECT_EQ(PathOf(d, root), "/Directory42/d.txt");
    // The placeholders take no slot: the file in slot 41 stays there and in the tree.
    EXPECT_EQ(list[41], reused);
    EXPECT_EQ(list[42], liveFile);
    EXPECT_EQ(list[40], nullptr);
    EXPECT_EQ(PathOf(reused, root), "/reused.bin");
    PFileInfo ph = a->Parent;
    EXPECT_TRUE(ph->IsDir);
    EXPECT_EQ(ph->Inode, 40u);
    EXPECT_EQ(ph->ParentInode, 5u);
    EXPECT_EQ(ph->Parent, root);
    EXPECT_FALSE(ph->InUse);
    EXPECT_EQ(ph->Size, 0);
    EXPECT_EQ(ph->Segments, nullptr);
    EXPECT_EQ(Children(ph), (std::vector<std::string>{"a.txt", "c.txt"}));
    // Made now: its creation time is the current time in UTC.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() +
                        11644473600ll;
    const uint64_t made = uint64_t(ph->CreationTime.dwLowDateTime) |
                          (uint64_t(ph->CreationTime.dwHighDateTime) << 32);
    EXPECT_NEAR(double(made / 10000000), double(now), 5.0);
    EXPECT_EQ(Walk(root).size(), 1u + 3 + 5);  // root, three placeholders, five files
}

TEST_F(NtfsTree, DeletedFolderWithAMissingParentHangsUnderAPlaceholder) {
    PFileInfo root = Root();
    PFileInfo folder = Put(60, 70, "photos", true, true);
    PFileInfo inner = Put(61, 60, "2016", true, true);
    PFileInfo f = Put(62, 61, "cat.jpg", false, true);
    PFileInfo g = Put(63, 60, "dog.jpg", false, true);
    Put(64, 60, "empty", true, true);  // a deleted folder without deleted files
    list.resize(80, nullptr);
    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(PathOf(f, root), "/Directory70/photos/2016/cat.jpg");
    EXPECT_EQ(PathOf(g, root), "/Directory70/photos/dog.jpg");
    EXPECT_EQ(Children(folder), (std::vector<std::string>{"2016", "dog.jpg"}));
    EXPECT_EQ(inner->Parent, folder);
    EXPECT_EQ(Walk(root).size(), 6u);
}

// Damaged parent references: the rebuild ends, and every deleted file is reachable.
TEST_F(NtfsTree, LoopsOfParentsEndAndLoseNothing) {
    PFileInfo root = Root();
    PFileInfo self = Put(20, 20, "self", true, true);
    PFileInfo inSelf = Put(21, 20, "in-self.txt", false, true);
    Put(22, 23, "ping", true, false);
    Put(23, 22, "pong", true, false);
    PFileInfo inPing = Put(24, 22, "in-ping.txt", false, true);
    PFileInfo inPong = Put(25, 23, "in-pong.txt", false, true);
    list.resize(30, nullptr);
    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(PathOf(inSelf, root), "/Directory20/self/in-self.txt");
    EXPECT_EQ(self->Parent->Parent, root);
    // The climb from ping meets ping again at pong's parent: pong goes under a placeholder.
    EXPECT_EQ(PathOf(inPing, root), "/Directory22/pong/ping/in-ping.txt");
    EXPECT_EQ(PathOf(inPong, root), "/Directory22/pong/in-pong.txt");
    EXPECT_EQ(Walk(root).size(), 1u + 2 + 3 + 3);
}

TEST_F(NtfsTree, ParentsThatCannotBeShownCountAsMissing) {
    PFileInfo root = Root();
    Put(20, 5, "", true, false);    // folder without a name
    Put(21, 5, "..", true, false);  // folder named ".."
    Put(22, 5, ".", true, true);    // folder named "."
    PFileInfo a = Put(30, 20, "a.txt", false, true);
    PFileInfo b = Put(31, 21, "b.txt", false, true);
    PFileInfo c = Put(32, 22, "c.txt", false, true);
    PFileInfo far = Put(33, 1u << 30, "far.txt", false, true);  // parent beyond the list
    PFileInfo sub = Put(34, 1u << 30, "sub", true, true);
    PFileInfo inSub = Put(35, 34, "in-sub.txt", false, true);
    list.resize(40, nullptr);
    const size_t slots = list.size();
    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(PathOf(a, root), "/Directory20/a.txt");
    EXPECT_EQ(PathOf(b, root), "/Directory21/b.txt");
    EXPECT_EQ(PathOf(c, root), "/Directory22/c.txt");
    EXPECT_EQ(PathOf(far, root), "/Directory1073741824/far.txt");
    EXPECT_EQ(PathOf(inSub, root), "/Directory1073741824/sub/in-sub.txt");
    EXPECT_EQ(sub->Parent, far->Parent);
    EXPECT_EQ(list.size(), slots);
    // The nameless folder is released; the items named "." and ".." stay in their slots.
    EXPECT_EQ(list[20], nullptr);
    EXPECT_NE(list[21], nullptr);
    EXPECT_NE(list[22], nullptr);
}

TEST_F(NtfsTree, NamelessDeletedFileIsReleasedAndLeavesTheItemList) {
    PFileInfo root = Root();
    PFileInfo nameless = Put(20, 5, "", false, true);
    PFileInfo named = Put(21, 5, "kept.txt", false, true);
    list.resize(30, nullptr);
    scaner->AddItem(nameless);
    scaner->AddItem(named);
    ASSERT_EQ(scaner->ItemCount(), 2);
    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(list[20], nullptr);
    ASSERT_EQ(scaner->ItemCount(), 1);
    EXPECT_EQ(scaner->ItemList()->Item(0), named);
}

TEST_F(NtfsTree, EmptyFilesAreLeavesOnlyWithoutTheNullFileFilter) {
    PFileInfo root = Root();
    PFileInfo empty = Put(20, 5, "empty.txt", false, true, 0);
    list.resize(30, nullptr);
    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(empty->Parent, nullptr);
    EXPECT_TRUE(Children(root).empty());

    scaner->SetFilterFile(false);  // also turns the null-file filter off
    ASSERT_EQ(Rebuild(), root);
    EXPECT_EQ(empty->Parent, root);
}

TEST_F(NtfsTree, TooFewRecordsOrNoRootFolder) {
    Root();
    PFileInfo a = Put(10, 40, "a.txt", false, true);
    EXPECT_EQ(scaner->RebuildTheDirectoryTree(list, 15, false), nullptr);
    EXPECT_EQ(a->Parent, nullptr);

    Free(list[5]);
    list[5] = nullptr;
    list.resize(30, nullptr);
    EXPECT_EQ(Rebuild(), nullptr);
    // The placeholder is made but hangs under nothing.
    ASSERT_NE(a->Parent, nullptr);
    EXPECT_EQ(NameOf(a->Parent), "Directory40");
    EXPECT_EQ(a->Parent->Parent, nullptr);
}

TEST_F(NtfsTree, DeepChainsAndLongLoopsOfFoldersEnd) {
    PFileInfo root = Root();
    const uint64_t depth = 100000, first = 16;
    // A chain of deleted folders, each the parent of the next; the deepest holds a file.
    for (uint64_t k = 0; k < depth; ++k)
        Put(first + k, k == 0 ? 5 : first + k - 1, ("d" + std::to_string(k)).c_str(), true, true);
    PFileInfo deep = Put(first + depth, first + depth - 1, "deep.txt", false, true);
    // A loop of 1,000 folders, and a file in one of them.
    const uint64_t ring = first + depth + 1;
    for (uint64_t k = 0; k < 1000; ++k)
        Put(ring + k, ring + (k + 1) % 1000, ("r" + std::to_string(k)).c_str(), true, false);
    PFileInfo inRing = Put(ring + 1000, ring + 500, "ring.txt", false, true);
    ASSERT_EQ(Rebuild(), root);
    PFileInfo f = deep;
    uint64_t up = 0;
    while (f && f != root) f = f->Parent, ++up;
    EXPECT_EQ(f, root);
    EXPECT_EQ(up, depth + 1);
    f = inRing;
    up = 0;
    while (f && f != root && up < 5000) f = f->Parent, ++up;
    EXPECT_EQ(f, root);
    EXPECT_EQ(up, 1000u + 2);  // 1,000 folders and the placeholder that ends the loop
    EXPECT_EQ(Walk(root).size(), 1 + depth + 1 + 1000 + 1 + 1);
}
