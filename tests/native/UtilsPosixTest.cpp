// The support routines that need drives, time zones or the POSIX stand-in's hooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/PubFun.h"
#include "engine/Utils.h"
#include "platform/Library.h"
#include "platform/posix/PosixDrives.h"
#include "support/PosixDrive.h"

using namespace delvora;

namespace {

void Touch(const std::filesystem::path& p) { std::ofstream(p).put('x'); }

String Unique(const String& path) {
    String out;
    EXPECT_TRUE(MakeUniqueFileName(path, out));
    return out;
}

}  // namespace

TEST(MakeUniqueFileName, NumbersTheBaseAndKeepsTheExtension) {
    testsupport::TestDrive drive(u'd', "");
    auto root = drive.Root();
    std::filesystem::create_directories(root / "out");
    Touch(root / "out" / "report.doc");
    EXPECT_EQ(Unique(u"d:\\out\\report.doc"), u"d:\\out\\report(1).doc");
    Touch(root / "out" / "report(1).doc");
    Touch(root / "out" / "report(2).doc");
    EXPECT_EQ(Unique(u"d:\\out\\report.doc"), u"d:\\out\\report(3).doc");
    // Any entry counts as taken, a folder too.
    std::filesystem::create_directories(root / "out" / "report(3).doc");
    EXPECT_EQ(Unique(u"d:\\out\\report.doc"), u"d:\\out\\report(4).doc");
    EXPECT_EQ(Unique(u"d:\\out\\README"), u"d:\\out\\README(1)");
    EXPECT_EQ(Unique(u"d:\\out\\.profile"), u"d:\\out\\(1).profile");
    EXPECT_EQ(Unique(u"d:\\photos.old\\cat"), u"d:\\photos.old\\cat(1)");
    EXPECT_EQ(Unique(u"d:\\100%\\a.txt"), u"d:\\100%\\a(1).txt");
}

TEST(DateTimeToUtcFileTime, ConvertsLocalTimeToUtc) {
    // 2016-05-12 16:00:00 local time in China (UTC+8) is 08:00:00 UTC.
    plat::posix::SetTimeZoneBias(-480);
    TFileTime ft{};
    DateTimeToUtcFileTime(ft, 42502.0 + 16.0 / 24.0);
    plat::posix::SetTimeZoneBias(0);
    uint64_t v = uint64_t(ft.dwLowDateTime) | (uint64_t(ft.dwHighDateTime) << 32);
    EXPECT_EQ(v, (uint64_t(1463040000) + 11644473600ull) * 10000000ull);
}

TEST(EfsTemplates, AMissingSecondTemplateLeavesBothUnloaded) {
    plat::posix::SetResourceHidden(u"EFS02", true);
    LoadEfsTemplates();
    EXPECT_EQ(Efs01Template(), nullptr);
    EXPECT_EQ(Efs02Template(), nullptr);
    plat::posix::SetResourceHidden(u"EFS02", false);
    plat::posix::SetResourceHidden(u"EFS01", true);
    LoadEfsTemplates();
    EXPECT_EQ(Efs01Template(), nullptr);
    EXPECT_EQ(Efs02Template(), nullptr);
    plat::posix::SetResourceHidden(u"EFS01", false);
    LoadEfsTemplates();
    EXPECT_NE(Efs01Template(), nullptr);
    EXPECT_NE(Efs02Template(), nullptr);
    UtilsFinalize();
}

TEST(EfsRawApi, IsAbsentOnThePosixSide) {
    LoadEfsRawApi();
    EXPECT_FALSE(EfsRawApi().Ready);
    EXPECT_EQ(EfsRawApi().ReadEncryptedFileRaw, nullptr);
    plat::posix::SetPrivilegesAvailable(false);
    LoadEfsRawApi();
    EXPECT_FALSE(EfsRawApi().Ready);
    plat::posix::SetPrivilegesAvailable(true);
}
