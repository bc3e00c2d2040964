// The support routines that need drives, time zones or the POSIX stand-in's hooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/PubFun.h"
#include "engine/Utils.h"
#include "platform/Library.h"
#include "platform/posix/PosixDrives.h"
#include "support/NtfsRecordBuilder.h"
#include "support/PosixDrive.h"

using namespace delvora;

namespace {

// The temporary stream closes at the end of the statement, so the file exists on disk before the
// caller's next step.
void Touch(const std::filesystem::path& p) { std::ofstream(p).put('x'); }

// Lets a test compare the name directly; a failed call is recorded as a test failure here.
String Unique(const String& path) {
    String out;
    EXPECT_TRUE(MakeUniqueFileName(path, out));
    return out;
}

}  // namespace

// The folder is filled step by step, and each answer must be the lowest number whose name is still
// free.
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
    // No README exists here, yet the answer is numbered: the routine does not hand back the plain
    // name even when it is free.
    EXPECT_EQ(Unique(u"d:\\out\\README"), u"d:\\out\\README(1)");
    // The number goes before the last dot of the file name. A leading dot counts as the start of
    // an extension, while a dot in a folder's name, as in the next line, does not.
    EXPECT_EQ(Unique(u"d:\\out\\.profile"), u"d:\\out\\(1).profile");
    EXPECT_EQ(Unique(u"d:\\photos.old\\cat"), u"d:\\photos.old\\cat(1)");
    EXPECT_EQ(Unique(u"d:\\100%\\a.txt"), u"d:\\100%\\a(1).txt");
}

TEST(DateTimeToUtcFileTime, ConvertsLocalTimeToUtc) {
    // 2016-05-12 16:00:00 local time in China (UTC+8) is 08:00:00 UTC.
    plat::posix::SetTimeZoneBias(-480);
    TFileTime ft{};
    // The value counts days from 30 December 1899, with the time of day as a fraction: 42502 is 12
    // May 2016 and 16 / 24 is 16:00.
    DateTimeToUtcFileTime(ft, 42502.0 + 16.0 / 24.0);
    plat::posix::SetTimeZoneBias(0);
    uint64_t v = uint64_t(ft.dwLowDateTime) | (uint64_t(ft.dwHighDateTime) << 32);
    // Unix seconds are moved to the 1601 epoch by adding 11644473600, then turned into
    // 100-nanosecond units.
    EXPECT_EQ(v, (uint64_t(1463040000) + 11644473600ull) * 10000000ull);
}

// The templates load as a pair or not at all, whichever one is missing. Each resource is shown
// again before the other is hidden, so one alone causes each failure, and the last round proves
// that a failed load can be repeated.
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
    // Loading again without privileges must give the same answer. The setting is global and is
    // restored at the end.
    plat::posix::SetPrivilegesAvailable(false);
    LoadEfsRawApi();
    EXPECT_FALSE(EfsRawApi().Ready);
    plat::posix::SetPrivilegesAvailable(true);
}

TEST(ReadMftRecordByIndex, MapsRecordsByVcnAcrossTheMftRuns) {
    // 512-byte clusters, 1024-byte records. The $MFT: 3 clusters at LCN 10, 5 at LCN 40, a
    // sparse run of 2, then 2 at LCN 50. Record 1 begins in the first run and ends in the
    // second; record 4 lies in the sparse run; record 6 past the runs.
    using namespace ntfstest;
    // The second number is the VCN at which a run ends, not its length: 3, 8, 10 and 12 give
    // lengths of 3, 5, 2 and 2.
    TFileSegmentListData runs[4] = {{10, 3, nullptr}, {40, 8, nullptr}, {SPARSE_LCN, 10, nullptr}, {50, 12, nullptr}};
    for (int i = 0; i < 3; ++i) runs[i].Next = &runs[i + 1];
    // Maps VCN 2 to LCN 12, 3 to 40 and 11 to 51. It has no answer for the sparse VCNs 8 and 9, so
    // record 4 must be skipped before it is called.
    auto lcnOf = [](uint64_t vcn) { return vcn < 3 ? 10 + vcn : vcn < 8 ? 40 + vcn - 3 : 50 + vcn - 10; };
    Bytes image(64 * 512, 0);
    std::vector<Bytes> records;
    for (uint32_t n = 0; n < 6; ++n) {
        Bytes record = WithRecordNumber(Record({FileName(u"r" + std::u16string(1, char16_t(u'0' + n)), 5)}), n);
        Bytes onDisk = Protect(record);
        // After the fixup: the record as built, its update-sequence array as stored.
        records.push_back(onDisk);
        // The last two bytes of each 512-byte sector are replaced on disk, and the reader has to
        // restore them; the expected record takes them from the unprotected one.
        for (size_t end : {510u, 1022u}) std::copy(record.begin() + long(end), record.begin() + long(end) + 2, records.back().begin() + long(end));
        if (n == 4) continue;  // sparse
        // The halves are placed separately because a record can be split: record 1 occupies VCN 2
        // and 3, which lie at LCN 12 and 40.
        for (uint64_t half = 0; half < 2; ++half)
            std::copy(onDisk.begin() + long(half * 512), onDisk.begin() + long(half * 512 + 512),
                      image.begin() + long(lcnOf(2 * n + half) * 512));
    }
    auto path = std::filesystem::temp_directory_path() / ("delvora-mft-runs-" + std::to_string(::getpid()) + ".img");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
    {
        testsupport::TestDrive drive(u'u', path.string());
        THandle h = plat::CreateFileW(u"\\\\.\\U:", plat::GENERIC_READ_, 3, plat::OPEN_EXISTING_, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        auto info = std::make_unique<TNtfsVolumeInfo>();  // large: not on the stack
        info->BytesPerSector = 512;
        info->SectorsPerCluster = 1;
        info->BytesPerMftRecord = 1024;
        Bytes buffer(1024);
        for (uint32_t n : {0u, 1u, 2u, 3u, 5u}) {
            EXPECT_TRUE(ReadMftRecordByIndex(h, *info, runs, n, buffer.data(), 1024)) << n;
            EXPECT_EQ(buffer, records[n]) << n;
        }
        EXPECT_FALSE(ReadMftRecordByIndex(h, *info, runs, 4, buffer.data(), 1024));
        // Record 6 would begin at VCN 12, exactly where the last run ends.
        EXPECT_FALSE(ReadMftRecordByIndex(h, *info, runs, 6, buffer.data(), 1024));
        plat::CloseHandle(h);
    }
    std::filesystem::remove(path);
}
