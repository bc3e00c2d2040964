// Verification and loading of the engine library: the build's digest, refused files, and the
// states of Load after a failed load and after a missing export.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "engine/ExportFunction.h"
#include "platform/FileSystem.h"
#include "platform/ShellPath.h"
#include "platform/Text.h"
#include "tool/EngineDigest.h"

#if !defined(_WIN32)
#include "support/EngineExports.h"
#include "support/Fixtures.h"
#include "support/PosixDrive.h"
#endif

namespace {

// Tests how the engine library is verified against its digest, loaded and bound into a bridge.
// RefusalCounter replaces the handler that would end the process, so a refused file shows up as a
// count and an invalid handle. Outside Windows, ProgramDrive supplies a drive p: with the library
// file and a separately registered export table, which lets a test break the file or the exports
// independently. The load tests then call Load repeatedly on one bridge and read the refusal count
// to tell whether the file was verified again.
int gRefusals = 0;
// Returns to its caller, so VerifyEngineFile goes on to report the failure through its return
// value.
void CountRefusal() { ++gRefusals; }

// Installs a handler that counts refusals instead of ending the process.
struct RefusalCounter {
    // Setting the handler returns the one it replaces, which is kept for the destructor. The count
    // starts at zero for each instance, so tests can compare it with absolute numbers.
    RefusalCounter() : previous(SetDamagedLibraryHandler(&CountRefusal)) { gRefusals = 0; }
    // Puts the earlier handler back even when an assertion leaves the test early; otherwise later
    // tests would run with the counting one.
    ~RefusalCounter() { SetDamagedLibraryHandler(previous); }
    DamagedLibraryHandler previous;
};

// Cuts the file name off the running program's path in place. While a ProgramDrive exists, that
// path is the one it has set on p:.
std::u16string ProgramFolder() {
    char16_t path[plat::MAX_PATH_] = {};
    plat::GetModuleFileNameW(0, path, plat::MAX_PATH_);
    plat::PathRemoveFileSpecW(path);
    return path;
}

#if !defined(_WIN32)
// The program p:\Restavo.exe with a copy of the built stand-in library beside it, and the
// native engine's exports registered under the library's name.
class ProgramDrive {
public:
    // The file on the drive serves verification, while the registered table serves loading and the
    // lookup of exports. Both must be present for Load to succeed.
    ProgramDrive() : drive_(u'p', "") {
        library_ = DELVORA_ENGINE_FILE;
        std::filesystem::copy_file(library_, drive_.Root() / "Delvora.dll");
        plat::posix::SetModuleFileName(u"p:\\Restavo.exe");
        Register(testsupport::NativeEngineExports());
    }
    // Clears only the program's path. The registered table stays, and the next ProgramDrive
    // registers the full one again.
    ~ProgramDrive() { plat::posix::SetModuleFileName(u""); }

    // Replaces the table registered before, which is how tests take exports away and give them
    // back. The spelling differs in case from the file name used elsewhere, so the lookup has to
    // ignore case.
    static void Register(const plat::posix::TExportTable& table) {
        plat::posix::RegisterModule(u"delvora.DLL", table);
    }
    void Damage() {
        std::vector<uint8_t> bytes = tooltest::ReadWholeFile(u"p:\\Delvora.dll");
        // Flips one bit in the middle and keeps the length, so a check of the size alone would
        // miss it. A second call would restore the byte.
        bytes[bytes.size() / 2] ^= 1;
        ASSERT_TRUE(tooltest::WriteWholeFile(u"p:\\Delvora.dll", bytes));
    }
    const std::string& BuiltLibrary() const { return library_; }

private:
    testsupport::TestDrive drive_;
    std::string library_;
};
#endif

}  // namespace

// The library beside the program passes; a changed byte, a truncated, an empty or a missing
// file is refused.
TEST(EngineFile, IntactPassesAndEveryDamageIsRefused) {
#if !defined(_WIN32)
    ProgramDrive program;
#endif
    // Has to exist before the first verification, because the default handler ends the process.
    RefusalCounter refusals;
    std::u16string folder = ProgramFolder();
    std::u16string library = folder + u"\\Delvora.dll";
    std::vector<uint8_t> intact = tooltest::ReadWholeFile(library);
    // An unreadable file comes back as an empty vector. Stopping here also guarantees the last
    // byte that the damaged variants below are built from.
    ASSERT_GT(intact.size(), 1000u);

    // On success the caller receives the open handle and has to close it, as is done further down.
    plat::THandle held = VerifyEngineFile(library.c_str());
    EXPECT_NE(held, plat::INVALID_HANDLE);
    EXPECT_EQ(gRefusals, 0);
#if defined(_WIN32)
    // Until the caller has loaded it, the verified file cannot be opened for writing.
    plat::THandle writer = plat::CreateFileW(library.c_str(), plat::GENERIC_WRITE_,
                                             plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_,
                                             plat::OPEN_EXISTING_, 0);
    EXPECT_EQ(writer, plat::INVALID_HANDLE);
    EXPECT_EQ(plat::GetLastError(), 32u);  // ERROR_SHARING_VIOLATION
    if (writer != plat::INVALID_HANDLE) plat::CloseHandle(writer);
    plat::THandle module = plat::LoadLibraryW(library.c_str());
    EXPECT_NE(module, 0u) << "the loader opens the file while it is held";
#endif
    plat::CloseHandle(held);

    std::vector<uint8_t> changed = intact;
    changed[changed.size() - 1] ^= 0x80;
    std::vector<uint8_t> truncated(intact.begin(), intact.end() - 1);
    std::vector<uint8_t> longer = intact;
    longer.push_back(0);
    // The changes sit at the very end of the file, so a digest that left out the last byte or the
    // length would let one of them pass.
    const std::pair<const char*, std::vector<uint8_t>> damaged[] = {
        {"one changed byte", changed}, {"truncated", truncated}, {"one byte more", longer},
        {"empty", {}}};
    // The damaged bytes go into a file of another name, which leaves the real library beside the
    // program untouched.
    std::u16string copy = folder + u"\\DelvoraDamaged.dll";
    for (const auto& [what, bytes] : damaged) {
        ASSERT_TRUE(tooltest::WriteWholeFile(copy, bytes));
        // Each file must be refused exactly once, so the count is compared with its value just
        // before the call.
        int before = gRefusals;
        EXPECT_EQ(VerifyEngineFile(copy.c_str()), plat::INVALID_HANDLE) << what;
        EXPECT_EQ(gRefusals, before + 1) << what;
    }
    plat::DeleteFileW(copy.c_str());
    EXPECT_EQ(VerifyEngineFile(copy.c_str()), plat::INVALID_HANDLE) << "missing";
    // Four damaged files and the missing one make five; the intact library added none.
    EXPECT_EQ(gRefusals, 5);
}

#if !defined(_WIN32)
namespace {
std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Holds two digits and the terminating zero. The digits are lower case, as md5sum prints them.
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace

TEST(EngineFile, DigestConstantIsTheMd5sumOfTheBuiltLibrary) {
    std::string out = testsupport::Shell("md5sum '" DELVORA_ENGINE_FILE "'");
    // md5sum puts the 32 digits before the file name. A shorter output means the command failed,
    // and there is nothing to compare.
    ASSERT_GE(out.size(), 32u);
    EXPECT_EQ(Hex(kEngineLibraryDigest, 16), out.substr(0, 32));
}

TEST(EngineFile, DefaultRefusalShowsTheTextAndEndsTheProcessWithZero) {
    // The call runs in a child process, so its exit does not end the test run. No RefusalCounter
    // is installed here, which leaves the default handler in place, and the text is looked for in
    // the child's error output.
    EXPECT_EXIT(VerifyEngineFile(u"p:\\missing\\Delvora.dll"), ::testing::ExitedWithCode(0),
                "关键文件损坏，请重新下载。");
}

TEST(EngineLoad, BindsAllEightOnceAndNeverVerifiesAgain) {
    ProgramDrive program;
    RefusalCounter refusals;
    std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
    ASSERT_TRUE(bridge->Load());
    EXPECT_TRUE(bridge->bound);
    EXPECT_NE(bridge->module, 0u);
    // The registered table holds the natively linked functions, so each bound pointer must equal
    // the address of the function of that name.
    EXPECT_EQ(bridge->initEngine, &InitEngine);
    EXPECT_EQ(bridge->scanDisk, &ScanDisk);
    EXPECT_EQ(bridge->getCurrentDiskRoot, &GetCurrentDiskRoot);
    EXPECT_EQ(bridge->getSubFileCount, &GetSubFileCount);
    EXPECT_EQ(bridge->getSubFileInfo, &GetSubFileInfo);
    EXPECT_EQ(bridge->restoreFile, &RestoreFile);
    EXPECT_EQ(bridge->restoreSingleFile, &RestoreSingleFile);
    EXPECT_EQ(bridge->getFileFullPath, &GetFileFullPath);
    program.Damage();  // a bound library is neither verified nor loaded again
    EXPECT_TRUE(bridge->Load());
    // Verifying the file damaged above would have raised this count.
    EXPECT_EQ(gRefusals, 0);
}

TEST(EngineLoad, FailedLoadVerifiesAndLoadsAgainNextTime) {
    ProgramDrive program;
    RefusalCounter refusals;
    // Withdraws the exports but leaves the file intact, so verification passes and only loading
    // fails. The module stays 0 and the bridge may try again.
    plat::posix::UnregisterModule(u"Delvora.dll");
    std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
    EXPECT_FALSE(bridge->Load());  // verified, but LoadLibraryW fails
    EXPECT_EQ(gRefusals, 0);
    EXPECT_EQ(bridge->module, 0u);
    EXPECT_FALSE(bridge->bound);

    // With the exports back, the damaged file is the only thing that can make the second Load
    // fail.
    ProgramDrive::Register(testsupport::NativeEngineExports());
    // Must be read before the damage, since these bytes are written back for the third attempt.
    std::vector<uint8_t> intact = tooltest::ReadWholeFile(u"p:\\Delvora.dll");
    program.Damage();
    EXPECT_FALSE(bridge->Load());  // the next scan verifies again
    EXPECT_EQ(gRefusals, 1);
    ASSERT_TRUE(tooltest::WriteWholeFile(u"p:\\Delvora.dll", intact));
    EXPECT_TRUE(bridge->Load());
    EXPECT_EQ(gRefusals, 1);
    EXPECT_TRUE(bridge->bound);
}

// The exports are bound by name in a fixed order; the first missing one ends the binding, and
// Stop is never asked for.
TEST(EngineLoad, BindingStopsAtTheFirstMissingExport) {
    ProgramDrive program;
    RefusalCounter refusals;
    // The first eight names stand in the same order as the slots array below, so one index serves
    // both. Stop comes last and has no slot.
    const char* order[] = {"InitEngine",      "ScanDisk",    "GetCurrentDiskRoot",
                           "GetSubFileCount", "GetSubFileInfo", "RestoreFile",
                           "RestoreSingleFile", "GetFileFullPath", "Stop"};
    for (const char* missing : order) {
        plat::posix::TExportTable table = testsupport::NativeEngineExports();
        table.erase(missing);
        ProgramDrive::Register(table);
        // Every round needs a new bridge, because one that has bound its exports or missed one
        // does not load again.
        std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
        bool stop = std::string(missing) == "Stop";
        EXPECT_EQ(bridge->Load(), stop) << missing;
        EXPECT_EQ(bridge->bound, stop) << missing;
        // The library itself was loaded, so the module is kept even though binding failed. This
        // differs from a failed load, which leaves it 0.
        EXPECT_NE(bridge->module, 0u) << missing;
        const void* slots[] = {
            reinterpret_cast<const void*>(bridge->initEngine),
            reinterpret_cast<const void*>(bridge->scanDisk),
            reinterpret_cast<const void*>(bridge->getCurrentDiskRoot),
            reinterpret_cast<const void*>(bridge->getSubFileCount),
            reinterpret_cast<const void*>(bridge->getSubFileInfo),
            reinterpret_cast<const void*>(bridge->restoreFile),
            reinterpret_cast<const void*>(bridge->restoreSingleFile),
            reinterpret_cast<const void*>(bridge->getFileFullPath)};
        // Turns false at the missing name and stays so. Without GetSubFileCount, slots 0 to 2 are
        // filled and 3 to 7 are null; without Stop it stays true and all eight must be filled.
        bool before = true;
        for (size_t i = 0; i < 8; ++i) {
            if (std::string(order[i]) == missing) before = false;
            EXPECT_EQ(slots[i] != nullptr, before) << missing << ": " << order[i];
        }
    }
    EXPECT_EQ(gRefusals, 0);
}

// After a missing export the library is neither verified nor loaded again.
TEST(EngineLoad, MissingExportIsNeverRetried) {
    ProgramDrive program;
    RefusalCounter refusals;
    plat::posix::TExportTable table = testsupport::NativeEngineExports();
    table.erase("GetSubFileInfo");
    ProgramDrive::Register(table);
    std::unique_ptr<CEngineBridge> bridge(CEngineBridgeTestAccess::Make());
    EXPECT_FALSE(bridge->Load());
    // The exports are complete again and the file is damaged. A new attempt would therefore either
    // bind the missing function or count a refusal, and the checks below rule out both.
    ProgramDrive::Register(testsupport::NativeEngineExports());
    program.Damage();
    EXPECT_FALSE(bridge->Load());
    EXPECT_EQ(gRefusals, 0);
    EXPECT_EQ(bridge->getSubFileInfo, nullptr);
}
#endif
