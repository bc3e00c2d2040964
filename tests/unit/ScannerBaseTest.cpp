// The scanner base class: item filter, filter switches, root name, construction order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/DiskScaner.h"

using namespace delvora;

namespace {

// Every probe writes into this one vector, also in tests that never read it, so a test that
// compares the list has to clear it first.
std::vector<std::string> gEvents;

// A scanner whose Init and Clear record what they find of the derived fields.
class TProbeScaner : public TDiskScaner {
public:
    explicit TProbeScaner(TDiskObject* Disk) : TDiskScaner(Disk) {}
    ~TProbeScaner() override { gEvents.push_back("derived fields released"); }
    bool Init() override {
        // Reads the derived field before the base call, so the entry shows the state in which Init
        // was entered. The field stays nil until AfterCreate has run.
        gEvents.push_back(std::string("Init, queue ") + (queue_ ? "set" : "nil"));
        return TDiskScaner::Init();
    }
    void Clear() override {
        gEvents.push_back(std::string("Clear, queue ") + (queue_ ? "set" : "nil"));
        TDiskScaner::Clear();
    }
    // Does nothing because the records these tests add are locals on the stack or nullptr, which
    // must not be freed.
    void FreeItem(PFileInfo) override {}

protected:
    void AfterCreate() override {
        gEvents.push_back("derived constructor");
        // Any non-null address would do; marker_ itself is never read.
        queue_ = &marker_;
    }

private:
    int marker_ = 0;
    int* queue_ = nullptr;
};

// The braces zero the whole record first, so the fields not passed in are zero or null.
TFileInfo Item(bool isDir, int64_t size, uint64_t inode) {
    TFileInfo f{};
    f.IsDir = isDir;
    f.Size = size;
    f.Inode = inode;
    return f;
}

}  // namespace

class ScannerBase : public ::testing::Test {
protected:
    // Drive q: is configured nowhere: no root, no volume.
    TDiskObject disk{u'q'};
};

TEST_F(ScannerBase, ConstructionRunsDerivedInitFirstAndDestroysBaseFirst) {
    gEvents.clear();
    TProbeScaner* s = TDiskScaner::Create<TProbeScaner>(&disk);
    // AfterCreate stands in for the derived constructor body: both virtual calls reach the
    // override while queue_ is still nil, and only then is it set.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"Init, queue nil", "Clear, queue nil",
                                                 "derived constructor"}));
    EXPECT_EQ(s->Handle(), INVALID_HANDLE_VALUE);  // no volume: still created
    EXPECT_TRUE(s->FilterFile());
    EXPECT_TRUE(s->FilterNullFile());
    EXPECT_EQ(s->CallBackInterval(), 1048576);
    gEvents.clear();
    // Destroy also ends the object's life, so s is not used after it. Clear still finds queue_ set
    // because the derived destructor runs later.
    s->Destroy();
    EXPECT_EQ(gEvents, (std::vector<std::string>{"Clear, queue set", "derived fields released"}));
}

TEST_F(ScannerBase, MatchFileTable) {
    TProbeScaner* s = TDiskScaner::Create<TProbeScaner>(&disk);
    // The rows sit on both sides of each edge: for a file of size 1 the numbers 1, 4, 7 and 15
    // fail while 0, 5, 6 and 16 pass. Size 0 fails a file even with the accepted number 5. The
    // directory row has size 0 and number 3, either of which would reject a file, and still
    // passes.
    const struct {
        bool isDir;
        int64_t size;
        uint64_t inode;
        bool pass;
    } cases[] = {
        {false, 1, 0, true},   {false, 1, 5, true},   {false, 1, 6, true},
        {false, 1, 16, true},  {false, 1, 1, false},  {false, 1, 4, false},
        {false, 1, 7, false},  {false, 1, 15, false}, {false, 1, 1ull << 32, true},
        {false, 0, 64, false}, {false, 0, 5, false},  {true, 0, 3, true},
    };
    for (const auto& c : cases) {
        TFileInfo f = Item(c.isDir, c.size, c.inode);
        EXPECT_EQ(s->MatchFile(&f), c.pass) << "dir " << c.isDir << " size " << c.size
                                            << " inode " << c.inode;
    }
    EXPECT_FALSE(s->MatchFile(nullptr));
    s->Destroy();
}

TEST_F(ScannerBase, FilterSwitchesAndAddItem) {
    TProbeScaner* s = TDiskScaner::Create<TProbeScaner>(&disk);
    TFileInfo empty = Item(false, 0, 64);
    s->AddItem(&empty);
    EXPECT_EQ(s->ItemCount(), 0);

    s->SetFilterFile(false);  // off: everything goes in, nil included
    EXPECT_FALSE(s->FilterNullFile());
    s->AddItem(&empty);
    s->AddItem(nullptr);
    EXPECT_EQ(s->ItemCount(), 2);
    // The list holds the caller's pointer and not a copy, so a record has to outlive its entry.
    EXPECT_EQ(FileItemAt(s->ItemList(), 0), &empty);
    // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_THROW(FileItemAt(s->ItemList(), 2), vcl::EListError);

    s->SetFilterFile(true);  // back on: null files stay allowed
    EXPECT_FALSE(s->FilterNullFile());
    // Size 0 no longer rejects a file at this point, which leaves number 3 as the only reason.
    TFileInfo small = Item(false, 0, 3);
    s->AddItem(&small);  // rejected by the record-number rule
    EXPECT_EQ(s->ItemCount(), 2);

    s->ScanForFiles();
    EXPECT_EQ(s->ItemCount(), 0);
    s->Destroy();
}

TEST(DiskObject, MissingDriveHasNoFacts) {
    TDiskObject d(u'q');
    EXPECT_EQ(d.DiskLetter(), u'q');
    EXPECT_EQ(d.FileSystem(), fsUnknown);
    EXPECT_EQ(d.DriveType(), 1);  // DRIVE_NO_ROOT_DIR
    EXPECT_FALSE(d.IsValidDrive());
    // Without a volume to ask, the label is a fixed default text, not an empty string.
    EXPECT_EQ(d.VolumeLabel(), u"本地磁盘");
    EXPECT_EQ(d.TotalSpace(), 0);
    EXPECT_EQ(d.Scaner(), nullptr);
    EXPECT_EQ(d.Files()->Count(), 0);
}
