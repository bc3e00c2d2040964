// Stopping the decryptor processes, with real processes under Wine: copies of ProcHelper.exe
// (built next to this test) run under the names of decryptors, their parents and system images.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/tool/win32/helper/HelperReady.h"
#include "tool/win32/ProcessStop.h"

namespace {

std::wstring FolderOfThisProgram() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    // Wine, without a drive for the Linux tree, names a program started from there as
    // "unix\...", which opens only as "\\?\unix\...".
    if (folder.compare(0, 5, L"unix\\") == 0) folder = L"\\\\?\\" + folder;
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint64_t SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool Running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

uint64_t ExitTimeOf(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (uint64_t(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
}

// The identifiers of the stop list that CollectRansomProcesses makes now (its handles closed).
std::vector<DWORD> StopListIds() {
    std::vector<RansomProcess> list;
    EXPECT_TRUE(CollectRansomProcesses(list));
    std::vector<DWORD> ids;
    for (const RansomProcess& entry : list) {
        ids.push_back(entry.id);
        CloseHandle(entry.process);
    }
    return ids;
}

// Each test gets a folder of its own with copies of the helper, and every process that it
// starts (and their children) is ended when it finishes, so the Wine run leaves none behind.
class ProcessStop : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        static int counter = 0;
        folder_ = std::wstring(temp) + L"procstop-" + std::to_wstring(GetCurrentProcessId()) +
                  L"-" + std::to_wstring(++counter) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
        helper_ = FolderOfThisProgram() + L"ProcHelper.exe";
        ASSERT_TRUE(Exists(helper_)) << "ProcHelper.exe next to the test program: "
                                     << std::string(helper_.begin(), helper_.end());
    }

    void TearDown() override {
        EndEverythingStarted();
        for (HANDLE h : handles_) CloseHandle(h);
        RemoveFolder();
    }

    // A copy of the helper in the test's folder under `name`.
    std::wstring Image(const wchar_t* name) {
        std::wstring path = folder_ + name;
        EXPECT_TRUE(CopyFileW(helper_.c_str(), path.c_str(), FALSE)) << "copy to " << name;
        return path;
    }

    // Starts `image` with `arguments`; answers the process handle (closed by TearDown).
    HANDLE Start(const std::wstring& image, const std::wstring& arguments, DWORD* id = nullptr) {
        std::wstring commandLine = L"\"" + image + L"\" " + arguments;
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessW(image.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                            folder_.c_str(), &startup, &info)) {
            ADD_FAILURE() << "cannot start a helper, error " << GetLastError();
            return nullptr;
        }
        CloseHandle(info.hThread);
        handles_.push_back(info.hProcess);
        EXPECT_TRUE(WaitForHelperReady(info.dwProcessId, 10000));
        if (id) *id = info.dwProcessId;
        return info.hProcess;
    }

    // Starts `parentImage` as the parent of one decryptor `decryptorImage`; answers the
    // decryptor's handle once it runs.
    HANDLE StartParentOf(const std::wstring& parentImage, const std::wstring& decryptorImage,
                         HANDLE* parent, DWORD* parentId) {
        *parent = Start(parentImage, L"parent \"" + decryptorImage + L"\"", parentId);
        const std::wstring name = decryptorImage.substr(decryptorImage.find_last_of(L'\\') + 1);
        return ChildrenOf(*parentId, {name})[name];
    }

    // Waits until `parent` has started a process of each name; answers their handles by name.
    std::map<std::wstring, HANDLE> ChildrenOf(DWORD parent, std::vector<std::wstring> names) {
        std::map<std::wstring, HANDLE> children;
        for (int attempt = 0; attempt < 200 && children.size() < names.size(); ++attempt) {
            Sleep(50);
            for (const auto& entry : Snapshot()) {
                if (entry.th32ParentProcessID != parent) continue;
                if (std::find(names.begin(), names.end(), entry.szExeFile) == names.end()) continue;
                if (children.count(entry.szExeFile)) continue;
                HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION |
                                               PROCESS_TERMINATE,
                                           FALSE, entry.th32ProcessID);
                if (!child) continue;
                handles_.push_back(child);
                EXPECT_TRUE(WaitForHelperReady(entry.th32ProcessID, 10000));
                children[entry.szExeFile] = child;
            }
        }
        EXPECT_EQ(children.size(), names.size()) << "children did not start";
        return children;
    }

    // Closes a handle of Start's before the test ends, so that the process's identifier is freed.
    void ForgetHandle(HANDLE process) {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), process), handles_.end());
        CloseHandle(process);
    }

    static std::vector<PROCESSENTRY32W> Snapshot() {
        std::vector<PROCESSENTRY32W> entries;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return entries;
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            entries.push_back(entry);
        }
        CloseHandle(snapshot);
        return entries;
    }

    // Ends every process whose image lies in the test's folder (under any name it has now).
    void EndEverythingStarted() {
        for (const auto& entry : Snapshot()) {
            HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                                             PROCESS_TERMINATE | SYNCHRONIZE,
                                         FALSE, entry.th32ProcessID);
            if (!process) continue;
            wchar_t image[MAX_PATH] = {};
            if (GetModuleFileNameExW(process, nullptr, image, MAX_PATH) &&
                _wcsnicmp(image, folder_.c_str(), folder_.size()) == 0) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 5000);
            }
            CloseHandle(process);
        }
    }

    std::wstring folder_;
    std::wstring helper_;

private:
    void RemoveFolder() {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder_ + L"*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring path = folder_ + found.cFileName;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        RemoveDirectoryW(folder_.c_str());
    }

    std::vector<HANDLE> handles_;
};

}  // namespace

// Opens processes as the system does, except one chosen process: its full-access opens are
// refused, and its query opens too when asked, as Windows refuses them to a program that lacks
// the rights. Installed for a scope, then the previous OpenProcess is put back.
class RefusedOpens {
public:
    RefusedOpens(DWORD id, bool queryToo) {
        refusedId = id;
        refuseQuery = queryToo;
        previous_ = process_stop::SetOpenProcessCall(&Open);
    }
    ~RefusedOpens() {
        process_stop::SetOpenProcessCall(previous_);
        refusedId = 0;
    }
    RefusedOpens(const RefusedOpens&) = delete;
    RefusedOpens& operator=(const RefusedOpens&) = delete;

private:
    static HANDLE WINAPI Open(DWORD access, BOOL inherit, DWORD id) {
        if (id == refusedId && (access == PROCESS_ALL_ACCESS || refuseQuery)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return OpenProcess(access, inherit, id);
    }
    static inline DWORD refusedId = 0;
    static inline bool refuseQuery = false;
    process_stop::OpenProcessCall previous_ = nullptr;
};

TEST(ProcessStopRule, CreationTimesDecideWhoTheSnapshotSaw) {
    struct Case {
        uint64_t created, limit;
        bool allowed;
    } cases[] = {
        {100, 200, true},                     // created before (a parent before its child)
        {200, 200, true},                     // the same clock tick
        {201, 200, false},                    // created later: a reused identifier
        {0x100000000ull, 0xFFFFFFFFull, false},  // later by the high part alone
        {0xFFFFFFFFull, 0x100000000ull, true},
    };
    for (const Case& c : cases) {
        FILETIME created = {DWORD(c.created), DWORD(c.created >> 32)};
        FILETIME limit = {DWORD(c.limit), DWORD(c.limit >> 32)};
        EXPECT_EQ(process_stop::CreatedNoLaterThan(created, limit), c.allowed)
            << c.created << " against " << c.limit;
    }
}

TEST_F(ProcessStop, SevenSystemImagesAreProtectedWhateverTheirCase) {
    struct Case {
        const wchar_t* name;
        BOOL mayStop;
    } cases[] = {
        {L"smss.exe", FALSE},     {L"WinInit.exe", FALSE},  {L"services.exe", FALSE},
        {L"winlogon.exe", FALSE}, {L"SVCHOST.EXE", FALSE},  {L"userinit.exe", FALSE},
        {L"Explorer.exe", FALSE}, {L"tasksche.exe", TRUE},  {L"explorer2.exe", TRUE},
    };
    for (const Case& c : cases) {
        DWORD id = 0;
        ASSERT_TRUE(Start(Image(c.name), L"sleep", &id));
        EXPECT_EQ(IsNotSystemProcess(id), c.mayStop) << std::string(c.name, c.name + wcslen(c.name));
    }
    // A process that cannot be opened counts as not a system process.
    EXPECT_TRUE(IsNotSystemProcess(0x7FFFFFF0));
}

TEST_F(ProcessStop, NoDecryptorRunningStopsAndMovesNothing) {
    const std::wstring tasksche = Image(L"tasksche.exe");
    const std::wstring svchost = Image(L"svchost.exe");
    HANDLE a = Start(tasksche, L"sleep");
    HANDLE b = Start(svchost, L"sleep");
    std::vector<RansomProcess> list;
    EXPECT_FALSE(CollectRansomProcesses(list));
    EXPECT_TRUE(list.empty());

    EXPECT_EQ(StopRansomProcesses(), 0);
    EXPECT_TRUE(Running(a));
    EXPECT_TRUE(Running(b));
    EXPECT_TRUE(Exists(tasksche));
    EXPECT_TRUE(Exists(svchost));
    EXPECT_FALSE(Exists(tasksche + L".old"));
}

TEST_F(ProcessStop, DecryptorOfASystemParentStopsAloneAndItsParentRunsOn) {
    const std::wstring explorer = Image(L"explorer.exe");
    const std::wstring decryptor = Image(L"@WanaDecryptor@.exe");
    HANDLE parent = nullptr;
    DWORD parentId = 0;
    HANDLE child = StartParentOf(explorer, decryptor, &parent, &parentId);
    ASSERT_TRUE(child);
    EXPECT_EQ(StopListIds(), std::vector<DWORD>{GetProcessId(child)});

    EXPECT_EQ(StopRansomProcesses(), 0);
    EXPECT_FALSE(Running(child));
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(child, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(Exists(decryptor));
    EXPECT_EQ(SizeOf(decryptor + L".old"), SizeOf(helper_));
    EXPECT_TRUE(Running(parent));
    EXPECT_TRUE(Exists(explorer));
    EXPECT_FALSE(Exists(explorer + L".old"));
}

// The ransomware's own program started two decryptors: it stands twice on the stop list, is
// stopped first, and its second turn changes nothing. One decryptor image is read-only, and a
// stale ".old" of the other is replaced.
TEST_F(ProcessStop, OtherParentIsStoppedFirstAndOnceForTwoDecryptors) {
    const std::wstring tasksche = Image(L"tasksche.exe");
    const std::wstring first = Image(L"wanadecryptor.exe");
    const std::wstring second = Image(L"@WanaDecryptor@.exe");
    ASSERT_TRUE(SetFileAttributesW(first.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE stale = CreateFileW((second + L".old").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, 0, nullptr);
    ASSERT_NE(stale, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(stale, "stale", 5, &written, nullptr);
    CloseHandle(stale);

    DWORD parentId = 0;
    HANDLE parent =
        Start(tasksche, L"parent \"" + first + L"\" \"" + second + L"\"", &parentId);
    auto children = ChildrenOf(parentId, {L"wanadecryptor.exe", L"@WanaDecryptor@.exe"});
    ASSERT_EQ(children.size(), 2u);

    const std::vector<DWORD> ids = StopListIds();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], parentId);
    EXPECT_EQ(ids[2], parentId);
    EXPECT_EQ((std::set<DWORD>{ids[1], ids[3]}),
              (std::set<DWORD>{GetProcessId(children[L"wanadecryptor.exe"]),
                               GetProcessId(children[L"@WanaDecryptor@.exe"])}));

    EXPECT_EQ(StopRansomProcesses(), 0);
    EXPECT_FALSE(Running(parent));
    for (auto& child : children) EXPECT_FALSE(Running(child.second));
    // The parent ended a second before either decryptor.
    for (auto& child : children) EXPECT_LT(ExitTimeOf(parent), ExitTimeOf(child.second));
    for (const std::wstring& image : {tasksche, first, second}) {
        EXPECT_FALSE(Exists(image));
        EXPECT_EQ(SizeOf(image + L".old"), SizeOf(helper_));
    }
    EXPECT_FALSE(GetFileAttributesW((first + L".old").c_str()) & FILE_ATTRIBUTE_READONLY);
}

// A decryptor that cannot be opened for stopping runs on, but its parent is judged as ever
// from the creation times read with the query right: a parent that qualifies is stopped and
// its image moved. A decryptor that cannot even be queried gives nothing to judge its parent by.
TEST_F(ProcessStop, ParentIsJudgedWhenItsDecryptorCannotBeStopped) {
    struct Case {
        const wchar_t* parentImage;
        bool queryRefused;  // the decryptor cannot be queried either
        bool parentStopped;
    } cases[] = {
        {L"tasksche.exe", false, true},
        {L"explorer.exe", false, false},  // a system process is never stopped
        {L"tasksche.exe", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parentImage, c.parentImage + wcslen(c.parentImage)) +
                     (c.queryRefused ? ", decryptor not queried" : ""));
        const std::wstring parentImage = Image(c.parentImage);
        const std::wstring decryptor = Image(L"@WanaDecryptor@.exe");
        HANDLE parent = nullptr;
        DWORD parentId = 0;
        HANDLE child = StartParentOf(parentImage, decryptor, &parent, &parentId);
        ASSERT_TRUE(child);
        {
            RefusedOpens refused(GetProcessId(child), c.queryRefused);
            EXPECT_EQ(StopListIds(), c.parentStopped ? std::vector<DWORD>{parentId}
                                                     : std::vector<DWORD>{});
            EXPECT_EQ(StopRansomProcesses(), 0);
        }
        EXPECT_EQ(Running(parent), !c.parentStopped);
        EXPECT_EQ(Exists(parentImage), !c.parentStopped);
        EXPECT_EQ(Exists(parentImage + L".old"), c.parentStopped);
        EXPECT_TRUE(Running(child));
        EXPECT_TRUE(Exists(decryptor));
        EXPECT_FALSE(Exists(decryptor + L".old"));
        EndEverythingStarted();
        DeleteFileW((parentImage + L".old").c_str());
    }
}

// The program never stops itself, even under a decryptor's name, nor itself as the parent of a
// decryptor that it started. It runs under a system-named parent, so that a program that did
// stop itself could not stop this test too.
TEST_F(ProcessStop, ProgramNeverStopsItself) {
    const std::wstring explorer = Image(L"explorer.exe");
    const std::wstring self = Image(L"wanadecryptor-restavo.exe");
    const std::wstring decryptor = Image(L"@WanaDecryptor@.exe");
    HANDLE program = Start(explorer, L"relay \"" + self + L"\" stop \"" + decryptor + L"\"");
    ASSERT_EQ(WaitForSingleObject(program, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(program, &code));
    EXPECT_EQ(code, 7u) << "the program stopped itself";
    EXPECT_TRUE(Exists(self));
    EXPECT_FALSE(Exists(self + L".old"));
    EXPECT_FALSE(Exists(decryptor));
    EXPECT_TRUE(Exists(decryptor + L".old"));
}

// The image moves only once its process has ended, and only when ".old" still fits MAX_PATH.
TEST_F(ProcessStop, ImageMovesOnlyAfterItsProcessEndedAndWhenTheNewNameFits) {
    const std::wstring image = Image(L"wanadecryptor.exe");
    HANDLE process = Start(image, L"sleep");
    ASSERT_TRUE(process);
    EXPECT_FALSE(process_stop::RenameEndedImage(process, image.c_str(), 100));
    EXPECT_TRUE(Exists(image));
    EXPECT_FALSE(Exists(image + L".old"));

    TerminateProcess(process, 0);
    EXPECT_TRUE(process_stop::RenameEndedImage(process, image.c_str(), 5000));
    EXPECT_FALSE(Exists(image));
    EXPECT_TRUE(Exists(image + L".old"));

    // Paths of 255 characters take ".old" within 259; one of 256 is left where it is.
    for (size_t length : {size_t(255), size_t(256)}) {
        ASSERT_LT(folder_.size() + 10, length);
        const std::wstring path = folder_ + std::wstring(length - folder_.size(), L'x');
        ASSERT_EQ(path.size(), length);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << length;
        CloseHandle(file);
        const bool fits = length == 255;
        EXPECT_EQ(process_stop::RenameEndedImage(process, path.c_str(), 5000), fits) << length;
        EXPECT_EQ(Exists(path), !fits) << length;
        EXPECT_EQ(Exists(path + L".old"), fits) << length;
    }
}

namespace {

DWORD WINAPI EndAtOnce(void*) { return 0; }

// Runs a thread that ends at once and answers its identifier, which Wine then frees.
DWORD ChurnOneIdentifier() {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, &id);
    if (!thread) return 0;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return id;
}

}  // namespace

// A decryptor whose parent has ended, and whose parent's identifier Wine has given to a process
// created after the decryptor: that process is not its parent and runs on. Wine hands freed
// identifiers out again in the order they were freed, once enough are free: threads that end at
// once cycle through them, and once the parent's identifier has come round, a process started
// just after the identifier freed before it comes round again takes the parent's.
TEST_F(ProcessStop, ProcessUnderAReusedParentIdentifierIsLeftAlone) {
    const std::wstring tasksche = Image(L"tasksche.exe");
    const std::wstring decryptor = Image(L"@WanaDecryptor@.exe");
    const std::wstring innocent = Image(L"notepad.exe");
    HANDLE parent = nullptr;
    DWORD parentId = 0;
    HANDLE child = StartParentOf(tasksche, decryptor, &parent, &parentId);
    ASSERT_TRUE(child);
    TerminateProcess(parent, 1);
    ASSERT_EQ(WaitForSingleObject(parent, 5000), WAIT_OBJECT_0);
    ForgetHandle(parent);

    HANDLE reused = nullptr;
    for (int attempt = 0; attempt < 3 && !reused; ++attempt) {
        DWORD previous = 0, beforeParent = 0;
        for (int i = 0; i < 20000 && !beforeParent; ++i) {
            const DWORD id = ChurnOneIdentifier();
            if (id == parentId) beforeParent = previous;
            previous = id;
        }
        bool parentNext = false;
        for (int i = 0; i < 20000 && beforeParent && !parentNext; ++i) {
            parentNext = ChurnOneIdentifier() == beforeParent;
        }
        if (!parentNext) break;
        DWORD id = 0;
        HANDLE candidate = Start(innocent, L"sleep", &id);
        if (id == parentId) reused = candidate;
    }
    if (!reused) GTEST_SKIP() << "Wine gave the parent's identifier to no new process";

    EXPECT_EQ(StopListIds(), std::vector<DWORD>{GetProcessId(child)});
    EXPECT_EQ(StopRansomProcesses(), 0);
    EXPECT_FALSE(Running(child));
    EXPECT_TRUE(Exists(decryptor + L".old"));
    EXPECT_TRUE(Running(reused));
    EXPECT_TRUE(Exists(innocent));
    EXPECT_FALSE(Exists(innocent + L".old"));
}
