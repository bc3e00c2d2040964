// The POSIX stand-in refuses what Windows refuses for files with Windows attributes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/FileSystem.h"
#include "platform/posix/PosixDrives.h"
#include "support/PosixDrive.h"

// Each row puts a fresh one-byte file through three steps: set the attributes, open it for
// overwriting, delete it. The results are checked through the platform calls and again on the
// host's file system. The rows show two separate rules: read-only refuses both steps, while hidden
// or system refuses only the overwrite, and the hidden file opens once the call names the hidden
// attribute itself.
TEST(PosixFiles, AttributesGuardOverwriteAndDelete) {
    struct Case {
        uint32_t attributes;
        uint32_t flags;         // of CreateFileW with CREATE_ALWAYS
        bool overwriteOpens;
        bool deletes;
    };
    const Case cases[] = {
        {plat::FILE_ATTRIBUTE_ARCHIVE_, 0, true, true},
        {plat::FILE_ATTRIBUTE_READONLY_, 0, false, false},
        {plat::FILE_ATTRIBUTE_HIDDEN_, 0, false, true},
        {plat::FILE_ATTRIBUTE_SYSTEM_, 0, false, true},
        {plat::FILE_ATTRIBUTE_HIDDEN_, plat::FILE_ATTRIBUTE_HIDDEN_, true, true},
    };
    testsupport::TestDrive drive(u'd', "");
    const char16_t* path = u"d:\\a.txt";
    for (const Case& c : cases) {
        // One byte is enough to tell the outcomes apart: size 0 means the overwrite truncated the
        // file, size 1 means the refused call left it alone.
        std::ofstream(drive.Root() / "a.txt").put('x');
        ASSERT_TRUE(plat::SetFileAttributesW(path, c.attributes));
        plat::THandle h = plat::CreateFileW(path, plat::GENERIC_WRITE_, 0, plat::CREATE_ALWAYS_,
                                            c.flags);
        EXPECT_EQ(h != plat::INVALID_HANDLE, c.overwriteOpens) << c.attributes;
        if (h != plat::INVALID_HANDLE) {
            plat::CloseHandle(h);
            // An overwritten file carries the archive attribute only.
            EXPECT_EQ(plat::GetFileAttributesW(path), plat::FILE_ATTRIBUTE_ARCHIVE_);
            EXPECT_EQ(std::filesystem::file_size(drive.Root() / "a.txt"), 0u);
        } else {
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED_);
            EXPECT_EQ(plat::GetFileAttributesW(path), c.attributes);
            EXPECT_EQ(std::filesystem::file_size(drive.Root() / "a.txt"), 1u);
        }
        // The delete meets whatever attributes the open left. After a successful overwrite that is
        // archive only, so the last row no longer deletes a hidden file; after a refusal the row's
        // own attributes still stand.
        EXPECT_EQ(plat::DeleteFileW(path), c.deletes) << c.attributes;
        EXPECT_EQ(std::filesystem::exists(drive.Root() / "a.txt"), !c.deletes);
        if (!c.deletes) {
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED_);
        }
        // The next row reuses the same path, so neither attributes nor the file may remain. Where
        // the delete already worked there is nothing left to clear, and remove then returns false
        // instead of throwing.
        plat::SetFileAttributesW(path, 0);
        std::filesystem::remove(drive.Root() / "a.txt");
    }
}

namespace {

// A 16-sector image whose byte at offset i is i / 512 + 1 (the sector number plus one).
std::string PatternImage(const std::filesystem::path& dir) {
    std::string path = (dir / "pattern.img").string();
    std::ofstream out(path, std::ios::binary);
    // The bytes run from 1 to 16 and are never 0, so a zeroed buffer cannot pass for data. Offset
    // 2048, for example, holds 2048 / 512 + 1 = 5.
    for (int i = 0; i < 16 * 512; ++i) out.put(char(i / 512 + 1));
    return path;
}

}  // namespace

TEST(PosixFaults, BadRangesFailOrCutVolumeReads) {
    testsupport::StandInScope faults;
    testsupport::TestDrive host(u'd', "");
    testsupport::TestDrive drive(u'v', PatternImage(host.Root()));
    plat::posix::AddBadRange(u'V', 4 * 512, 512, plat::posix::ReadFault::Fail);
    plat::posix::AddBadRange(u'v', 8 * 512 + 100, 10, plat::posix::ReadFault::Short);

    plat::THandle h = plat::CreateFileW(u"\\\\.\\V:", plat::GENERIC_READ_, 0, plat::OPEN_EXISTING_, 0);
    ASSERT_NE(h, plat::INVALID_HANDLE);
    struct Case {
        int64_t offset;
        uint32_t size;
        bool ok;
        uint32_t read;
    };
    const Case cases[] = {
        {0, 4 * 512, true, 4 * 512},      // ends just before the failing sector
        {3 * 512, 2 * 512, false, 0},     // touches it
        {5 * 512, 2 * 512, true, 2 * 512},
        {7 * 512, 2 * 512, true, 612},    // cut where the short range starts
        {8 * 512 + 512, 512, true, 512},  // past it
        {2 * 512, 8 * 512, false, 0},     // both: the earlier range decides
    };
    std::vector<unsigned char> buf(8 * 512);
    for (const Case& c : cases) {
        uint32_t read = 99;
        std::fill(buf.begin(), buf.end(), 0);
        EXPECT_EQ(plat::ReadFileAt(h, buf.data(), c.size, c.offset, &read), c.ok) << c.offset;
        EXPECT_EQ(read, c.read) << c.offset;
        if (!c.ok) {
            EXPECT_EQ(plat::GetLastError(), 23u);
        }
        for (uint32_t i = 0; i < read; ++i)
            ASSERT_EQ(buf[i], (c.offset + i) / 512 + 1) << c.offset << "+" << i;
    }
    EXPECT_EQ(plat::posix::FaultedReads(), 3u);

    // The positioned read goes through the same ranges; other drives are not touched.
    int32_t high = 0;
    plat::SetFilePointer(h, 4 * 512, &high, plat::FILE_BEGIN_);
    uint32_t read = 0;
    EXPECT_FALSE(plat::ReadFile(h, buf.data(), 512, &read));
    plat::posix::ResetFaults();
    EXPECT_TRUE(plat::ReadFileAt(h, buf.data(), 8 * 512, 2 * 512, &read));
    EXPECT_EQ(read, 8 * 512u);
    EXPECT_EQ(plat::posix::FaultedReads(), 0u);
    plat::CloseHandle(h);
}

TEST(PosixFaults, WriteLimitsPerFileAndShared) {
    testsupport::StandInScope faults;
    testsupport::TestDrive drive(u'd', "");
    auto write = [](const char16_t* path, uint32_t size, uint32_t* written) {
        plat::THandle h = plat::CreateFileW(path, plat::GENERIC_WRITE_, 0, plat::OPEN_ALWAYS_, 0);
        EXPECT_NE(h, plat::INVALID_HANDLE);
        std::string data(size, 'x');
        bool ok = plat::WriteFile(h, data.data(), size, written);
        uint32_t error = plat::GetLastError();
        plat::CloseHandle(h);
        return ok ? 0u : error;
    };
    uint32_t written = 0;
    plat::posix::SetWriteLimit(u"d:\\a.bin", 10);
    EXPECT_EQ(write(u"d:\\a.bin", 6, &written), 0u);
    EXPECT_EQ(write(u"d:\\a.bin", 6, &written), 112u);  // counted over both handles
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(write(u"d:\\b.bin", 100, &written), 0u);  // other files are not limited

    plat::posix::SetWriteLimit(u"", 150);
    EXPECT_EQ(write(u"d:\\c.bin", 100, &written), 0u);
    EXPECT_EQ(write(u"d:\\b.bin", 100, &written), 112u);
    EXPECT_EQ(written, 50u);
    EXPECT_EQ(std::filesystem::file_size(drive.Root() / "c.bin"), 100u);
    plat::posix::SetWriteLimit(u"", -1);
    plat::posix::SetWriteLimit(u"d:\\a.bin", -1);
    EXPECT_EQ(write(u"d:\\a.bin", 6, &written), 0u);
}

TEST(PosixFaults, ReadHookSeesEveryVolumeReadOutsideTheLock) {
    testsupport::StandInScope faults;
    testsupport::TestDrive host(u'd', "");
    testsupport::TestDrive drive(u'v', PatternImage(host.Root()));
    std::vector<std::pair<char16_t, int64_t>> seen;
    plat::posix::SetVolumeReadHook([&](char16_t letter, int64_t offset, uint32_t size) {
        seen.emplace_back(letter, offset + size);
        // The stand-in stays usable from the hook, as from another thread while it blocks.
        EXPECT_TRUE(plat::PathFileExistsW(u"d:\\pattern.img"));
    });
    plat::THandle h = plat::CreateFileW(u"\\\\.\\V:", plat::GENERIC_READ_, 0, plat::OPEN_EXISTING_, 0);
    unsigned char buf[1024];
    uint32_t read = 0;
    plat::ReadFileAt(h, buf, 1024, 2048, &read);
    plat::ReadFile(h, buf, 512, &read);
    plat::CloseHandle(h);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(u'v', int64_t(3072)));
    EXPECT_EQ(seen[1], std::make_pair(u'v', int64_t(512)));
}

TEST(PosixFiles, CopyKeepsTimeAndAttributesAndRefusesAnExistingTarget) {
    testsupport::TestDrive drive(u'd', "");
    std::ofstream(drive.Root() / "src.bin") << "copy me";
    ASSERT_TRUE(plat::SetFileAttributesW(u"d:\\src.bin", plat::FILE_ATTRIBUTE_HIDDEN_));
    // Two days back, so that a copy stamped with the current time cannot match by chance.
    auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    std::filesystem::last_write_time(drive.Root() / "src.bin", when);

    ASSERT_TRUE(plat::CopyFileW(u"d:\\src.bin", u"d:\\dst.bin", true));
    EXPECT_EQ(std::filesystem::last_write_time(drive.Root() / "dst.bin"), when);
    EXPECT_EQ(plat::GetFileAttributesW(u"d:\\dst.bin"), plat::FILE_ATTRIBUTE_HIDDEN_);
    std::ifstream copied(drive.Root() / "dst.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "copy me");

    // The last argument decides about an existing target: true refuses it, false replaces it. A
    // missing source must fail without leaving an empty target behind.
    EXPECT_FALSE(plat::CopyFileW(u"d:\\src.bin", u"d:\\dst.bin", true));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_EXISTS_);
    EXPECT_TRUE(plat::CopyFileW(u"d:\\src.bin", u"d:\\dst.bin", false));
    EXPECT_FALSE(plat::CopyFileW(u"d:\\missing.bin", u"d:\\new.bin", false));
    EXPECT_FALSE(std::filesystem::exists(drive.Root() / "new.bin"));
}

TEST(PosixFiles, TemporaryAndLongPathsAnswerAsWindows) {
    testsupport::TestDrive drive(u'd', "");
    std::filesystem::create_directory(drive.Root() / "Temp");
    plat::posix::SetTempPath(u"d:\\Temp\\");
    char16_t buf[16] = {};
    // The length without the terminator when it fits, else the size needed with it.
    EXPECT_EQ(plat::GetTempPathW(16, buf), 8u);
    EXPECT_EQ(std::u16string(buf), u"d:\\Temp\\");
    // The path has 8 characters, so a buffer of 8 lacks room for the terminator and the answer is
    // 9.
    EXPECT_EQ(plat::GetTempPathW(8, buf), 9u);
    EXPECT_EQ(plat::GetLongPathNameW(u"d:\\Temp\\", buf, 16), 8u);
    EXPECT_EQ(plat::GetLongPathNameW(u"d:\\Temp\\", buf, 4), 9u);
    EXPECT_EQ(plat::GetLongPathNameW(u"d:\\Gone\\", buf, 16), 0u);
    plat::posix::SetTempPath(u"");
    EXPECT_EQ(plat::GetTempPathW(16, buf), 0u);
}

// A full disk stops copies and the growth of a file as it stops writes: a copy that does not
// fit fails with ERROR_DISK_FULL and leaves no target, and a size that does not fit stays unset.
TEST(PosixFaults, CopiesAndGrowthStopAtTheWriteLimit) {
    testsupport::StandInScope faults;
    testsupport::TestDrive drive(u'd', "");
    const std::string data(600, 'c');
    std::ofstream(drive.Root() / "src.bin", std::ios::binary) << data;
    auto size = [&](const char* name) {
        std::error_code ec;
        auto n = std::filesystem::file_size(drive.Root() / name, ec);
        return ec ? int64_t(-1) : int64_t(n);
    };
    // Sets the end of the file at `end`; 0 when it succeeded, else the error.
    auto setEnd = [](const char16_t* path, int32_t end) {
        plat::THandle h = plat::CreateFileW(path, plat::GENERIC_WRITE_, 0, plat::OPEN_ALWAYS_, 0);
        EXPECT_NE(h, plat::INVALID_HANDLE);
        int32_t high = 0;
        plat::SetFilePointer(h, end, &high, plat::FILE_BEGIN_);
        bool ok = plat::SetEndOfFile(h);
        uint32_t error = plat::GetLastError();
        plat::CloseHandle(h);
        return ok ? 0u : error;
    };

    // One budget for the disk: the first copy fits, the second does not.
    plat::posix::SetWriteLimit(u"", 1000);
    EXPECT_TRUE(plat::CopyFileW(u"d:\\src.bin", u"d:\\one.bin", true));
    EXPECT_EQ(size("one.bin"), 600);
    EXPECT_FALSE(plat::CopyFileW(u"d:\\src.bin", u"d:\\two.bin", true));
    EXPECT_EQ(plat::GetLastError(), 112u);
    EXPECT_EQ(size("two.bin"), -1);
    // What the failed copy wrote is spent: the disk is full now, for growth too.
    EXPECT_EQ(setEnd(u"d:\\one.bin", 601), 112u);
    EXPECT_EQ(size("one.bin"), 600);
    EXPECT_EQ(setEnd(u"d:\\one.bin", 100), 0u);  // shrinking needs no room
    EXPECT_EQ(size("one.bin"), 100);
    plat::posix::SetWriteLimit(u"", -1);

    // A limit of one file: its copy fails, a copy to another file does not; its growth stops
    // where the limit would be crossed, and growth within the limit is taken from it.
    plat::posix::SetWriteLimit(u"d:\\full.bin", 599);
    EXPECT_FALSE(plat::CopyFileW(u"d:\\src.bin", u"d:\\full.bin", false));
    EXPECT_EQ(plat::GetLastError(), 112u);
    EXPECT_EQ(size("full.bin"), -1);
    EXPECT_TRUE(plat::CopyFileW(u"d:\\src.bin", u"d:\\other.bin", false));
    std::ifstream copied(drive.Root() / "other.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), data);
    plat::posix::SetWriteLimit(u"d:\\grow.bin", 50);
    EXPECT_EQ(setEnd(u"d:\\grow.bin", 51), 112u);
    EXPECT_EQ(size("grow.bin"), 0);
    EXPECT_EQ(setEnd(u"d:\\grow.bin", 30), 0u);
    EXPECT_EQ(setEnd(u"d:\\grow.bin", 51), 112u);
    EXPECT_EQ(size("grow.bin"), 30);
    EXPECT_EQ(setEnd(u"d:\\grow.bin", 50), 0u);
    EXPECT_EQ(size("grow.bin"), 50);
}
