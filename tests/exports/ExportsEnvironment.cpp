#include "exports/ExportsEnvironment.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/Text.h"
#include "support/NtfsHandVolume.h"

namespace exportstest {

namespace {

std::filesystem::path gBase;
plat::THwnd gWindow = 0;

// The image of w: (see kDeepChains), written to Path.
void SaveDeepFolderVolume(const std::string& Path) {
    using namespace ntfstest;
    // Must count the records written below: 16 in front, then per chain its levels plus the top
    // folder, top.txt and end.txt. For 2000 and 4000 that is 16 + 2003 + 4003 = 6022.
    uint64_t records = 16;
    for (int n : kDeepChains) records += uint64_t(n) + 3;
    // The record space is rounded up to whole clusters, with one cluster more.
    ScanVolume vol(8192, (records * ScanVolume::kRecordSize + kHandCluster - 1) / kHandCluster + 1);
    // NTFS keeps the lowest record numbers for its own metadata files, so the made-up items start
    // at 16, matching the 16 counted above.
    uint64_t next = 16;
    auto file = [&](const std::u16string& name, uint64_t parent) {
        Bytes text(10, 'x');
        vol.Write(next++, Record({FileName(name, parent), Resident(ATTR_DATA, text)}, 0));
    };
    for (int n : kDeepChains) {
        // Taken before the folder's record is written, because next moves on with that write and
        // the children need this number as their parent.
        uint64_t parent = next;
        std::string top = "deep" + std::to_string(n);
        // Parent 5 is the NTFS root folder. Flag value 2 means a folder without the in-use bit,
        // that is, a deleted one; the files get 0 for the same reason.
        vol.Write(next++, Record({FileName(std::u16string(top.begin(), top.end()), 5)}, 2));
        file(u"top.txt", parent);
        for (int level = 0; level < n; ++level) {
            // Parent still names the level above here. Only after the write does it become this
            // record, so each "d" hangs below the previous one and end.txt lands in the last.
            vol.Write(next, Record({FileName(u"d", parent)}, 2));
            parent = next++;
        }
        file(u"end.txt", parent);
    }
    vol.Save(Path);
}

// Set by SaveEndVolume from the finished volume's geometry; 0 until then.
uint32_t gEndFileCluster = 0;

// The image of v: (see EndVolumeByte), made by mkfs.fat at Path; false when it cannot be made.
bool SaveEndVolume(const std::string& Path) {
    // Four sectors of 512 bytes give the 2048-byte clusters expected below. The size is in KiB, so
    // the volume is 16 MiB.
    const std::string cmd = "mkfs.fat -C -F 16 -s 4 '" + Path + "' 16384 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    // Opening for both reading and writing keeps the existing contents; writing alone would
    // truncate the new volume.
    std::fstream f(Path, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t boot[64] = {};
    f.read(reinterpret_cast<char*>(boot), sizeof boot);
    // Reads a little-endian number from the boot sector: bytes 00 02 at offset 11 give 0x0200, or
    // 512.
    auto le = [&](int at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | boot[at + i];
        return v;
    };
    const uint32_t bps = le(11, 2), spc = le(13, 1), res = le(14, 2), fats = le(16, 1);
    const uint32_t rootEntries = le(17, 2), fatSize = le(22, 2);
    // FAT stores the sector total in 16 bits at offset 19, or leaves that 0 and uses the 32-bit
    // field at 32.
    const uint32_t total = le(19, 2) ? le(19, 2) : le(32, 4);
    if (bps * spc != kEndVolumeCluster) return false;
    const uint64_t rootAt = uint64_t(res + fats * fatSize) * bps;
    const uint64_t dataAt = rootAt + uint64_t(rootEntries) * 32;
    // Whole clusters in the data area. Numbering starts at 2, so with 100 clusters they run from 2
    // to 101 and the second-last is 100, equal to the count.
    const uint32_t count = uint32_t((total - dataAt / bps) / spc);
    gEndFileCluster = count;  // the last two clusters are count and count + 1
    auto write = [&](uint64_t at, const std::vector<uint8_t>& bytes) {
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    // Writes a 32-byte root entry (attribute at 11, first cluster at 26, size at 28) and the data,
    // but leaves the FAT alone, so no cluster chain leads from the first cluster to the next. The
    // size claimed and the bytes stored are separate so that an entry can claim more than the
    // volume holds.
    auto file = [&](int slot, const char* name11, uint32_t first, uint32_t size, size_t stored) {
        std::vector<uint8_t> e(32, 0);
        std::memcpy(e.data(), name11, 11);
        e[11] = 0x20;
        e[26] = uint8_t(first);
        e[27] = uint8_t(first >> 8);
        for (int i = 0; i < 4; ++i) e[28 + size_t(i)] = uint8_t(size >> (8 * i));
        write(rootAt + uint64_t(slot) * 32, e);
        std::vector<uint8_t> data(stored);
        for (size_t i = 0; i < stored; ++i) data[i] = EndVolumeByte(i, first);
        // Cluster 2 is the first of the data area, so cluster 10 begins 8 * 2048 = 16384 bytes
        // into it.
        write(dataAt + uint64_t(first - 2) * kEndVolumeCluster, data);
    };
    // Names fill exactly 11 bytes, 8 for the name and 3 for the extension, padded with spaces and
    // without a dot.
    file(0, "\xE5ND     BIN", count, 0xFFFFFFFFu, 2 * kEndVolumeCluster);
    file(1, "\xE5OOD    TXT", 10, 3000, 3000);
    return bool(f);
}

bool IsEndOfScan(uint32_t m) {
    return m == delvora::WM_ENGINE_SCAN_DONE || m == delvora::WM_ENGINE_SCAN_STOP ||
           m == delvora::WM_ENGINE_SCAN_ERROR;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // Deleted short names carry the byte 0xE5 as their first letter: one character in
        // code page 1252, whatever follows it.
        plat::posix::SetAnsiCodePage(1252);
        gBase = std::filesystem::temp_directory_path() /
                ("delvora-exports-" + std::to_string(getpid()));
        std::filesystem::remove_all(gBase);
        for (const DriveImage& d : Drives()) {
            std::string image = testsupport::FixturePath(d.image);
            ASSERT_TRUE(testsupport::FileExists(image)) << image;
            Add(d.letter, image, plat::DRIVE_FIXED_, d.sectorSize);
        }
        // j: a boot sector that describes a FAT volume with zero bytes per sector.
        std::filesystem::create_directories(gBase);
        std::string garbage = (gBase / "garbage.img").string();
        {
            std::array<char, 512 * 64> bytes{};
            bytes[16] = 2;
            std::ofstream(garbage, std::ios::binary).write(bytes.data(), bytes.size());
        }
        Add(u'j', garbage, plat::DRIVE_FIXED_);
        // s: to u: volumes that are found but cannot be read: an NTFS boot sector with 0
        // bytes per sector, an NTFS volume whose $MFT record 0 is not a FILE record, a FAT32
        // volume whose root folder starts outside the volume.
        Add(u's', PatchedCopy("ntfs-basic.img", 11, {0, 0}), plat::DRIVE_FIXED_);
        Add(u't', PatchedCopy("ntfs-basic.img", MftRecordOffset(testsupport::FixturePath("ntfs-basic.img"), 0),
                              {'B', 'A', 'A', 'D'}),
            plat::DRIVE_FIXED_);
        Add(u'x', CopyImage(u'x'), plat::DRIVE_FIXED_);
        Add(u'y', CopyImage(u'y'), plat::DRIVE_FIXED_);
        Add(u'u', PatchedCopy("fat32.img", 44, {0xF0, 0xFF, 0xFF, 0x0F}), plat::DRIVE_FIXED_);
        Add(u'k', testsupport::FixturePath("fat16.img"), plat::DRIVE_FIXED_);
        Add(u'n', testsupport::FixturePath("fat16.img"), plat::DRIVE_CDROM_);
        Add(u'o', "", plat::DRIVE_FIXED_);
        ASSERT_TRUE(SaveEndVolume((gBase / "end.img").string()));
        Add(u'v', (gBase / "end.img").string(), plat::DRIVE_FIXED_);
        SaveDeepFolderVolume((gBase / "deep.img").string());
        Add(u'w', (gBase / "deep.img").string(), plat::DRIVE_FIXED_);
        gWindow = plat::posix::CreateWindowQueue();
        ASSERT_EQ(InitEngine(gWindow), DELVORA_S_OK);
        // k: vanishes after the drive list was built.
        std::filesystem::remove_all(DriveRoot(u'k'));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(gBase, ec);
    }

private:
    // A copy of a fixture image with Bytes written at Offset.
    static std::string PatchedCopy(const char* fixture, uint64_t Offset,
                                   const std::vector<uint8_t>& Bytes) {
        std::string copy = (gBase / (std::to_string(Offset) + "-" + fixture)).string();
        std::filesystem::copy_file(testsupport::FixturePath(fixture), copy,
                                   std::filesystem::copy_options::overwrite_existing);
        std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(Offset));
        f.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
        return copy;
    }
    static void Add(char16_t letter, const std::string& image, uint32_t type,
                    uint32_t sectorSize = 512) {
        plat::posix::DriveSpec spec;
        spec.root = DriveRoot(letter).string();
        spec.image = image;
        spec.driveType = type;
        spec.sectorSize = sectorSize;
        std::filesystem::create_directories(spec.root);
        plat::posix::SetDrive(letter, spec);
    }
};

}  // namespace

std::string CopyImage(char16_t letter) {
    const char* fixture = letter == u'x' ? "ntfs-basic.img" : "ntfs-compressed.img";
    std::string copy = (gBase / (std::string("changing-") + fixture)).string();
    if (!std::filesystem::exists(copy)) {
        std::filesystem::create_directories(gBase);
        std::filesystem::copy_file(testsupport::FixturePath(fixture), copy);
    }
    return copy;
}

namespace {

std::vector<uint8_t> BootSector(const std::string& image) {
    std::vector<uint8_t> boot(512, 0);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
    return boot;
}

}  // namespace

uint32_t MftRecordSize(const std::string& image) {
    std::vector<uint8_t> boot = BootSector(image);
    const uint32_t cluster = uint32_t(boot[11] | boot[12] << 8) * boot[13];
    const int8_t perRecord = int8_t(boot[64]);
    return perRecord < 0 ? 1u << -perRecord : uint32_t(perRecord) * cluster;
}

uint64_t MftRecordOffset(const std::string& image, uint64_t record) {
    std::vector<uint8_t> boot = BootSector(image);
    uint64_t lcn = 0;
    for (int i = 7; i >= 0; --i) lcn = lcn << 8 | boot[48 + size_t(i)];
    return lcn * uint64_t(boot[11] | boot[12] << 8) * boot[13] + record * MftRecordSize(image);
}

// Only lower-case letters match the folders that the set-up made, since the letter goes into the
// path unchanged.
std::filesystem::path DriveRoot(char16_t letter) {
    return gBase / (std::string("drive-") + char(letter));
}

uint32_t EndFileCluster() { return gEndFileCluster; }

std::filesystem::path DestRoot() { return DriveRoot(u'o'); }

delvora::String Dest(const std::string& name, std::filesystem::path* host) {
    *host = DestRoot() / name;
    std::filesystem::remove_all(*host);
    std::filesystem::create_directories(*host);
    return u"o:\\" + plat::FromUtf8(name);
}

plat::THwnd Window() { return gWindow; }

// The deadline is fixed at the start, so it limits the whole wait and not the gap between
// messages. With last as 0, any message that ends a scan stops it. The closing message is included
// and later ones stay queued; on a timeout the caller gets what had arrived.
std::vector<uint32_t> MessagesUntil(uint32_t last, std::chrono::milliseconds timeout) {
    std::vector<uint32_t> out;
    auto end = std::chrono::steady_clock::now() + timeout;
    plat::posix::Message m;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (!plat::posix::GetQueuedMessage(gWindow, &m, left)) break;
        out.push_back(m.msg);
        if (m.msg == last || (last == 0 && IsEndOfScan(m.msg))) break;
    }
    return out;
}

std::vector<uint32_t> Drain() {
    std::vector<uint32_t> out;
    plat::posix::Message m;
    while (plat::posix::GetQueuedMessage(gWindow, &m, std::chrono::milliseconds(0)))
        out.push_back(m.msg);
    return out;
}

std::vector<uint32_t> ScanAndWait(char16_t letter) {
    // An end message left from an earlier scan would otherwise end this wait at once.
    Drain();
    EXPECT_EQ(ScanDisk(letter), DELVORA_S_OK);
    return MessagesUntil(0);
}

namespace {

// Returns nothing because the ASSERT macros need a void function. They leave only the current
// call, so the callers above carry on with their next child.
void Walk(delvora::PFileInfo item, std::map<delvora::String, delvora::PFileInfo>& out, int depth) {
    // Stops the recursion in a tree that leads back into itself. The chains on w: are deeper than
    // this, so that volume cannot be walked whole.
    ASSERT_LT(depth, 600);
    for (int i = 0; i < GetSubFileCount(item); ++i) {
        delvora::PFileInfo child = GetSubFileInfo(item, i);
        ASSERT_NE(child, nullptr);
        // Room for 1040 characters and the closing NUL.
        char16_t path[1041];
        ASSERT_EQ(GetFileFullPath(child, path, 1040), DELVORA_S_OK);
        // Items with the same full path share one entry, and the one visited last stays.
        out[path] = child;
        if (child->IsDir) Walk(child, out, depth + 1);
    }
}

}  // namespace

// A null root, as after a failed scan, gives an empty map.
std::map<delvora::String, delvora::PFileInfo> WalkTree(delvora::PFileInfo root) {
    std::map<delvora::String, delvora::PFileInfo> out;
    if (root) Walk(root, out, 0);
    return out;
}

}  // namespace exportstest

// The environment is never deleted here because googletest owns it once it is registered.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new exportstest::Environment);
    return RUN_ALL_TESTS();
}
