// The POSIX stand-in refuses what Windows refuses for files with Windows attributes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/FileSystem.h"
#include "support/PosixDrive.h"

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
        EXPECT_EQ(plat::DeleteFileW(path), c.deletes) << c.attributes;
        EXPECT_EQ(std::filesystem::exists(drive.Root() / "a.txt"), !c.deletes);
        if (!c.deletes) {
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED_);
        }
        plat::SetFileAttributesW(path, 0);
        std::filesystem::remove(drive.Root() / "a.txt");
    }
}
