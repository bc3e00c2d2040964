// Drives Restavo.exe from another process, as a user would: finds its windows by class and
// caption, reads their texts, reads the list's rows and walks the folder browser's tree
// across processes, clicks buttons and answers message boxes; writes a screenshot of the
// desktop at every state. Each scenario prints "ok ..." or "FAIL ..." lines and the process
// answers 0 only when every check held.
//
//   Driver SCENARIO OUTDIR PROGRAM BUILT-LIBRARY
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---- reporting

int g_failures = 0;
// Set once in wmain before a scenario starts; Screenshot builds its paths from it.
std::wstring g_outDir;
// Counts through the whole run, so the two-digit prefix makes the files sort in the order they
// were taken.
int g_shot = 0;

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted and n is exactly the number of bytes. An empty text measures 0 and gives an empty
// string.
std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

// A failed check is counted and the scenario goes on, so one run can report several failures. The
// flush keeps the lines already printed if the driver itself is stopped.
void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

// The two texts are added on a mismatch alone, which keeps the "ok" lines short.
void CheckText(const std::wstring& actual, const std::wstring& expected, const std::string& what) {
    bool ok = actual == expected;
    Check(ok, what + (ok ? "" : ": got \"" + Utf8(actual) + "\", expected \"" + Utf8(expected) + "\""));
}

// These lines begin with "#" and leave the failure count as it is.
void Note(const std::string& text) {
    std::printf("# %s\n", text.c_str());
    std::fflush(stdout);
}

// Waits until pred holds, polling every `every` ms, for at most ms milliseconds.
bool WaitFor(const std::function<bool()>& pred, DWORD ms, DWORD every = 50) {
    DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > ms) return false;
        Sleep(every);
    }
    return true;
}

// ---- windows of another process

std::wstring ClassOf(HWND wnd) {
    // Class names longer than 127 characters would be cut; those compared here are far shorter.
    wchar_t name[128] = {};
    GetClassNameW(wnd, name, 128);
    return name;
}

std::wstring TextOf(HWND wnd) {
    // One read into a buffer that holds any of the program's texts: a length asked first could
    // be outdated by the time the text is read.
    wchar_t text[2048] = {};
    // WM_GETTEXT is carried across processes by the system, so a local buffer will do. A window
    // that hangs or takes over five seconds gives an empty text instead of blocking the driver.
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(wnd, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                             &copied))
        return L"";
    // The answer is the count without the terminator; the bound keeps a larger answer from reading
    // past the buffer.
    return std::wstring(text, copied < 2048 ? copied : 2047);
}

// Criteria and result of one pass over the top-level windows. A null caption accepts every
// caption, and found stays null without a match.
struct TopSearch {
    DWORD pid;
    const wchar_t* cls;
    const wchar_t* caption;
    HWND found;
};

// TRUE goes on to the next window and FALSE stops at the first match. The caption is compared last
// because reading it sends a message to the other process.
BOOL CALLBACK MatchTop(HWND wnd, LPARAM param) {
    TopSearch* s = reinterpret_cast<TopSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(wnd, &owner);
    if (owner != s->pid || !IsWindowVisible(wnd)) return TRUE;
    if (ClassOf(wnd) != s->cls) return TRUE;
    if (s->caption && TextOf(wnd) != s->caption) return TRUE;
    s->found = wnd;
    return FALSE;
}

// EnumWindows calls back before it returns, so the search can live on this stack. Its own result
// is ignored, since it is FALSE when the callback stops early as well.
HWND FindTop(DWORD pid, const wchar_t* cls, const wchar_t* caption) {
    TopSearch search = {pid, cls, caption, nullptr};
    EnumWindows(&MatchTop, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The lambda leaves the handle in wnd as it tests it; after a timeout that is null.
HWND WaitTop(DWORD pid, const wchar_t* cls, const wchar_t* caption, DWORD ms) {
    HWND wnd = nullptr;
    WaitFor([&] { return (wnd = FindTop(pid, cls, caption)) != nullptr; }, ms);
    return wnd;
}

BOOL CALLBACK AddChild(HWND wnd, LPARAM param) {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(wnd);
    return TRUE;
}

// EnumChildWindows also descends into the children's own children, so nested controls are in the
// result.
std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> out;
    EnumChildWindows(parent, &AddChild, reinterpret_cast<LPARAM>(&out));
    return out;
}

// The whole window with its caption and borders, not the client area; the scenarios compare it
// with 80 and 410.
int Height(HWND wnd) {
    RECT rect = {};
    GetWindowRect(wnd, &rect);
    return rect.bottom - rect.top;
}

// Memory in the other process for the list's and the tree's item records.
class RemoteBlock {
public:
    // process is borrowed and has to stay open longer than the block. If the allocation fails, at_
    // is null and both Write and Read answer false.
    RemoteBlock(HANDLE process, size_t size) : process_(process), size_(size) {
        at_ = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~RemoteBlock() {
        // MEM_RELEASE requires a size of 0 and frees the whole reservation.
        if (at_) VirtualFreeEx(process_, at_, 0, MEM_RELEASE);
    }
    char* at() const { return static_cast<char*>(at_); }
    // A partial copy counts as failure. The caller keeps offset plus size within the block.
    bool Write(size_t offset, const void* data, size_t size) {
        SIZE_T done = 0;
        return at_ && WriteProcessMemory(process_, at() + offset, data, size, &done) && done == size;
    }
    bool Read(size_t offset, void* data, size_t size) {
        SIZE_T done = 0;
        return at_ && ReadProcessMemory(process_, at() + offset, data, size, &done) && done == size;
    }

private:
    HANDLE process_;
    size_t size_;
    void* at_;
};

// The system does not carry LVM_GETITEMTEXTW's record across processes, so record and text must
// lie in the program's own memory: the record at the start of the block, its text directly behind.
// The record is copied raw, which needs a driver and a program of the same pointer size.
std::vector<std::wstring> ListRows(HANDLE process, HWND list) {
    std::vector<std::wstring> rows;
    int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    RemoteBlock block(process, sizeof(LVITEMW) + 2048 * sizeof(wchar_t));
    for (int i = 0; i < count; ++i) {
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        // An address in the other process: the list writes there, and it must not be followed
        // here.
        item.pszText = reinterpret_cast<wchar_t*>(block.at() + sizeof(LVITEMW));
        item.cchTextMax = 2048;
        wchar_t text[2048] = {};
        block.Write(0, &item, sizeof item);
        SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(block.at()));
        // One character less than the buffer is read, so the zero at its end remains as
        // terminator.
        block.Read(sizeof(LVITEMW), text, sizeof text - sizeof(wchar_t));
        rows.push_back(text);
    }
    return rows;
}

// Works as ListRows does, with the tree's record in front of the text. The local buffer has one
// character more than is read back, which keeps it terminated.
std::wstring TreeItemText(HANDLE process, HWND tree, HTREEITEM item) {
    RemoteBlock block(process, sizeof(TVITEMW) + 520 * sizeof(wchar_t));
    TVITEMW tv = {};
    tv.mask = TVIF_TEXT | TVIF_HANDLE;
    tv.hItem = item;
    tv.pszText = reinterpret_cast<wchar_t*>(block.at() + sizeof(TVITEMW));
    tv.cchTextMax = 520;
    wchar_t text[521] = {};
    block.Write(0, &tv, sizeof tv);
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(block.at()));
    block.Read(sizeof(TVITEMW), text, 520 * sizeof(wchar_t));
    return text;
}

// The child of parent (the root level when parent is null) whose text ends with suffix.
HTREEITEM TreeChild(HANDLE process, HWND tree, HTREEITEM parent, const std::wstring& suffix) {
    // A tree that adds a folder's children when it is opened would show none before this.
    // SendMessageW returns after the expansion was handled, so the next query sees them.
    if (parent) SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent));
    HTREEITEM item = reinterpret_cast<HTREEITEM>(
        parent ? SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(parent))
               : SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    for (; item; item = reinterpret_cast<HTREEITEM>(
                     SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
        std::wstring text = TreeItemText(process, tree, item);
        // Drives are shown with a label in front: "Local Disk (C:)" has 15 characters, so the
        // suffix "(C:)" is compared from position 11. An empty suffix matches the first item.
        if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            return item;
    }
    return nullptr;
}

// ---- screenshots: the whole desktop as a 24-bit BMP in the output folder

void Screenshot(const std::string& name) {
    HDC screen = GetDC(nullptr);
    int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A positive height makes the rows run from bottom to top, the order a BMP file uses, so the
    // pixels can be written out as they are.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    // A DIB section gives direct access to its pixels through bits; the memory belongs to the
    // bitmap and is gone after DeleteObject.
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    // The bitmap is taken out of the context first, because one that is still selected cannot be
    // deleted.
    SelectObject(memory, old);
    // Each row is padded to a multiple of four bytes: 1366 pixels take 4098 bytes, which become
    // 4100.
    DWORD stride = ((width * 3 + 3) / 4) * 4, size = stride * height;
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    // A 24-bit image has no colour table, so the pixels follow the two headers directly.
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    file.bfSize = file.bfOffBits + size;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", ++g_shot);
    // Prefix and name are widened character by character, which works for plain ASCII names such
    // as those used here.
    std::wstring path = g_outDir + L"\\" + std::wstring(prefix, prefix + std::strlen(prefix)) +
                        std::wstring(name.begin(), name.end()) + L".bmp";
    HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written;
    WriteFile(out, &file, sizeof file, &written, nullptr);
    WriteFile(out, &info.bmiHeader, sizeof(BITMAPINFOHEADER), &written, nullptr);
    WriteFile(out, bits, size, &written, nullptr);
    CloseHandle(out);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    Note("screenshot " + std::string(prefix) + name);
}

// ---- the program

const wchar_t kCaption[] = L"Orvane 勒索蠕虫病毒文件恢复工具 V2";
// Windows gives this class to dialogs and message boxes alike, so searches for the program's
// windows also need the caption to tell them apart.
const wchar_t kDialogClass[] = L"#32770";
// The restore button has no constant here: it carries the predefined IDCANCEL, which is why Esc
// and that button lead to the same command.
constexpr int IDC_FILE_LIST = 1001, IDC_SCAN = 1002, IDC_STATUS = 1004;

// Holds the program's worker threads at their start. The program runs with this driver as its
// debugger, so the driver hears of every thread the program creates before the thread runs any
// of its code; an armed hold keeps the next such thread suspended until released. The hold
// takes only threads that start where the first held one started (the program's worker
// entry), so that a thread of another origin is never held. A held thread has not begun its
// work: what it would end (a scan, a restore) cannot end before the release, however fast the
// machine.
class ThreadHold {
public:
    ThreadHold() {
        InitializeCriticalSection(&lock_);
        heldEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~ThreadHold() {
        Release();
        CloseHandle(heldEvent_);
        DeleteCriticalSection(&lock_);
    }
    // The next worker thread the program creates stays suspended.
    void Arm() {
        EnterCriticalSection(&lock_);
        armed_ = true;
        ResetEvent(heldEvent_);
        LeaveCriticalSection(&lock_);
    }
    // True once a thread is held (within ms milliseconds).
    bool WaitHeld(DWORD ms) { return WaitForSingleObject(heldEvent_, ms) == WAIT_OBJECT_0; }
    // Lets the held thread run; nothing when none is held.
    void Release() {
        EnterCriticalSection(&lock_);
        if (held_) {
            ResumeThread(held_);
            CloseHandle(held_);
            held_ = nullptr;
        }
        armed_ = false;
        LeaveCriticalSection(&lock_);
    }
    // On the debugger's thread, while the program is stopped at a thread's creation.
    void OnThreadCreated(DWORD threadId, void* start) {
        EnterCriticalSection(&lock_);
        if (armed_ && !held_ && (workerStart_ == nullptr || workerStart_ == start)) {
            held_ = OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadId);
            if (held_ && SuspendThread(held_) != static_cast<DWORD>(-1)) {
                workerStart_ = start;
                armed_ = false;
                SetEvent(heldEvent_);
            } else if (held_) {
                CloseHandle(held_);
                held_ = nullptr;
            }
        }
        LeaveCriticalSection(&lock_);
    }

private:
    CRITICAL_SECTION lock_;
    HANDLE heldEvent_;
    bool armed_ = false;
    HANDLE held_ = nullptr;
    void* workerStart_ = nullptr;
};

struct Program {
    PROCESS_INFORMATION pi = {};
    HWND dialog = nullptr;
    ThreadHold hold;

    bool Start(const std::wstring& exe, DWORD flags = 0) {
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        std::wstring command = L"\"" + exe + L"\"";
        std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
        return CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, flags, nullptr,
                              folder.c_str(), &si, &pi) != 0;
    }
    // Starts the program with this driver as its debugger, so that hold can stop its workers.
    // The debugger's thread starts the process and answers its debug events until it ends.
    bool StartDebugged(const std::wstring& exe) {
        exe_ = exe;
        started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        debugger_ = CreateThread(nullptr, 0, &Program::DebugLoop, this, 0, nullptr);
        if (!debugger_) return false;
        WaitForSingleObject(started_, INFINITE);
        return pi.hProcess != nullptr;
    }
    bool WaitDialog(DWORD ms = 30000) {
        dialog = WaitTop(pi.dwProcessId, kDialogClass, kCaption, ms);
        return dialog != nullptr;
    }
    bool Ended(DWORD ms) { return WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0; }
    void Kill() {
        if (pi.hProcess && !Ended(0)) TerminateProcess(pi.hProcess, 1);
        if (pi.hProcess) WaitForSingleObject(pi.hProcess, 10000);
    }
    HWND Item(int id) const { return GetDlgItem(dialog, id); }
    std::wstring Status() const { return TextOf(Item(IDC_STATUS)); }
    void Click(int id) { PostMessageW(Item(id), BM_CLICK, 0, 0); }
    // What a button offers: shown and enabled.
    bool Offers(int id) const { return IsWindowVisible(Item(id)) && IsWindowEnabled(Item(id)); }
    ~Program() {
        hold.Release();
        Kill();
        if (debugger_) {
            WaitForSingleObject(debugger_, 10000);
            CloseHandle(debugger_);
        }
        if (started_) CloseHandle(started_);
        if (pi.hProcess) CloseHandle(pi.hProcess);
        if (pi.hThread) CloseHandle(pi.hThread);
    }

private:
    std::wstring exe_;
    HANDLE started_ = nullptr;
    HANDLE debugger_ = nullptr;

    // Starts the program as this thread's debuggee and answers its events until it ends. Every
    // event continues at once: the program's own exceptions go back to it unhandled, its
    // breakpoints (the loader's first one) are passed over; a new thread is offered to hold.
    static DWORD WINAPI DebugLoop(void* param) {
        Program* self = static_cast<Program*>(param);
        bool started = self->Start(self->exe_, DEBUG_ONLY_THIS_PROCESS);
        SetEvent(self->started_);
        if (!started) return 0;
        DEBUG_EVENT event = {};
        while (WaitForDebugEvent(&event, INFINITE)) {
            DWORD answer = DBG_CONTINUE;
            switch (event.dwDebugEventCode) {
                case CREATE_PROCESS_DEBUG_EVENT:
                    if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
                    break;
                case LOAD_DLL_DEBUG_EVENT:
                    if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
                    break;
                case CREATE_THREAD_DEBUG_EVENT:
                    self->hold.OnThreadCreated(event.dwThreadId,
                                               reinterpret_cast<void*>(event.u.CreateThread.lpStartAddress));
                    break;
                case EXCEPTION_DEBUG_EVENT:
                    if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                        answer = DBG_EXCEPTION_NOT_HANDLED;
                    break;
                default:
                    break;
            }
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
            if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
        }
        return 0;
    }
};

// The program's folder browsers: top-level dialogs holding the shell's folder tree.
constexpr int kBrowserTreeId = 14145;

// The process to look in and the list that AddBrowser fills.
struct BrowserSearch {
    DWORD pid;
    std::vector<HWND>* out;
};

// A browser is recognised by the tree control inside it, not by its caption. The answer stays TRUE
// so that every browser is gathered, because scenarios check how many are open.
BOOL CALLBACK AddBrowser(HWND wnd, LPARAM param) {
    BrowserSearch* s = reinterpret_cast<BrowserSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(wnd, &owner);
    if (owner == s->pid && IsWindowVisible(wnd) && GetDlgItem(wnd, kBrowserTreeId)) s->out->push_back(wnd);
    return TRUE;
}

std::vector<HWND> Browsers(DWORD pid) {
    std::vector<HWND> out;
    BrowserSearch search = {pid, &out};
    EnumWindows(&AddBrowser, reinterpret_cast<LPARAM>(&search));
    return out;
}

// A message box of the program with this caption: its text; pressing OK closes it.
bool AnswerMessageBox(DWORD pid, const wchar_t* caption, std::wstring* text, DWORD ms = 30000,
                      const char* shot = nullptr) {
    // A null box means that none appeared in time; text is then left as it was.
    HWND box = WaitTop(pid, kDialogClass, caption, ms);
    if (box == nullptr) return false;
    // Gives the box time to draw before its text is read and the screenshot taken.
    Sleep(300);
    text->clear();
    // A box with an icon has a static control without text for it, so empty ones are passed over;
    // of the others the last one's text is kept.
    for (HWND child : Children(box))
        if (ClassOf(child) == L"Static" && !TextOf(child).empty()) *text = TextOf(child);
    if (shot) Screenshot(shot);
    // The command that the OK button would send. The box counts as answered once its window is
    // gone, which the next line waits for.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return WaitFor([&] { return !IsWindow(box); }, 10000);
}

// Sharing reading, writing and deleting allows a file to be read while others hold it open. ok
// tells a file that cannot be opened from one that is empty.
std::string ReadBytes(const std::wstring& path, bool* ok) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    *ok = file != INVALID_HANDLE_VALUE;
    std::string bytes;
    if (!*ok) return bytes;
    char buffer[65536];
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the file.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, buffer + got);
    CloseHandle(file);
    return bytes;
}

std::wstring Join(const std::wstring& folder, const wchar_t* name) { return folder + L"\\" + name; }

bool IsFolder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    // The invalid value has all bits set, the folder bit included, so a missing path would pass
    // for a folder without the first test.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Brings the program's folder to a known state before a case. Results are ignored, as either name
// may be missing; RemoveDirectoryW takes empty folders only, which is how the cases create them.
void Clear(const std::wstring& folder) {
    for (const wchar_t* name : {L"Delvora.dll", L"Delvora.dll_Orvane"}) {
        std::wstring path = Join(folder, name);
        // DeleteFileW refuses a read-only file, and some cases leave that attribute set.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (IsFolder(path))
            RemoveDirectoryW(path.c_str());
        else
            DeleteFileW(path.c_str());
    }
}

const wchar_t kEmptyFolderText[] = L"请在把本工具放在空目录里面运行。";
const wchar_t kRunningText[] = L"本工具正在运行。";

// ---- scenarios

// Start-up: the library's path cleared and written, the failures and the second instance.
// ARGS: the program's path; the built library's path (to compare with what is written).
void StartupScenario(const std::wstring& exe, const std::wstring& builtDll) {
    // The library is expected beside the program, so these paths follow from the program's own.
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    const std::wstring dll = Join(folder, L"Delvora.dll");
    const std::wstring aside = Join(folder, L"Delvora.dll_Orvane");
    bool ok = false;
    // The reference for the later byte comparisons. Testing that it is not empty keeps two empty
    // results from passing as equal.
    const std::string built = ReadBytes(builtDll, &ok);
    Check(ok && !built.empty(), "the built library can be read");
    const std::wstring appName = L"Restavo";

    {  // A folder in the library's place is moved aside and the library is written.
        Clear(folder);
        CreateDirectoryW(dll.c_str(), nullptr);
        // The attributes make the case harder: the program has to move a folder that is read-only
        // and hidden.
        SetFileAttributesW(dll.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        Program p;
        Check(p.Start(exe) && p.WaitDialog(), "start with a folder named Delvora.dll: the dialog opens");
        Check(IsFolder(aside), "the folder was moved aside to Delvora.dll_Orvane");
        // ReadBytes sets ok in the left operand, which is evaluated first, so the test of ok after
        // it sees the new value.
        Check(ReadBytes(dll, &ok) == built && ok, "the library was written byte for byte");
        PostMessageW(p.dialog, WM_CLOSE, 0, 0);
        // The wait also matters for the next case, which clears the folder and starts another
        // instance.
        Check(p.Ended(10000), "closing the dialog ends the process");
    }
    {  // A read-only, hidden library file is replaced.
        Clear(folder);
        // Contents that differ from the built library, so the comparison below shows a real
        // replacement.
        HANDLE f = CreateFileW(dll.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD w;
        WriteFile(f, "old", 3, &w, nullptr);
        CloseHandle(f);
        SetFileAttributesW(dll.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        Program p;
        Check(p.Start(exe) && p.WaitDialog(), "start with a read-only hidden library file: the dialog opens");
        Check(ReadBytes(dll, &ok) == built && ok, "the read-only library file was replaced");
        PostMessageW(p.dialog, WM_CLOSE, 0, 0);
        Check(p.Ended(10000), "the process ends");
    }
    {  // A folder whose aside name is taken cannot be moved: the empty-folder message.
        Clear(folder);
        CreateDirectoryW(dll.c_str(), nullptr);
        // With the aside name taken as well, the program can neither write the library nor move
        // the folder out of the way.
        CreateDirectoryW(aside.c_str(), nullptr);
        Program p;
        std::wstring text;
        Check(p.Start(exe) && AnswerMessageBox(p.pi.dwProcessId, appName.c_str(), &text, 30000,
                                               "startup-blocked-folder"),
              "a folder that cannot be moved aside: a message box");
        CheckText(text, kEmptyFolderText, "its text");
        Check(p.Ended(10000), "and the process ends");
        // The program gave up without removing what it found.
        Check(IsFolder(dll), "the blocking folder is still there");
        RemoveDirectoryW(dll.c_str());
        RemoveDirectoryW(aside.c_str());
    }
    {  // A library file that cannot be deleted (held open without delete sharing).
        Clear(folder);
        // A share mode of 0 refuses every other open, deletion included. The handle stays open
        // until the process has ended, so the program meets the block for its whole run.
        HANDLE f = CreateFileW(dll.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD w;
        WriteFile(f, "held", 4, &w, nullptr);
        Program p;
        std::wstring text;
        Check(p.Start(exe) && AnswerMessageBox(p.pi.dwProcessId, appName.c_str(), &text),
              "a library file that cannot be deleted: a message box");
        CheckText(text, kEmptyFolderText, "its text");
        Check(p.Ended(10000), "and the process ends");
        CloseHandle(f);
    }
    {  // A library damaged after start-up: the first scan's check ends the process.
        Clear(folder);
        Program p;
        Check(p.Start(exe) && p.WaitDialog(), "the dialog opens");
        // Opening for writing without sharing succeeds only while no one else holds the file, so
        // the case also shows that the open dialog does not yet keep the library in use.
        // OPEN_EXISTING keeps the rest of the file, and only the first 10 bytes change.
        HANDLE f = CreateFileW(dll.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD w;
        Check(f != INVALID_HANDLE_VALUE && WriteFile(f, "MZ damaged", 10, &w, nullptr), "the library is damaged");
        CloseHandle(f);
        p.Click(IDC_SCAN);
        std::wstring text;
        // Two minutes, because the message is expected from the scan that the click starts and not
        // at once.
        Check(AnswerMessageBox(p.pi.dwProcessId, appName.c_str(), &text, 120000, "damaged-library"),
              "a damaged library: a message box");
        CheckText(text, L"关键文件损坏，请重新下载。", "its text");
        // Starts at 1 so that an exit code that could not be read does not look like the expected
        // 0.
        DWORD code = 1;
        Check(p.Ended(10000) && GetExitCodeProcess(p.pi.hProcess, &code) && code == 0,
              "and the process ends with exit code 0");
    }
    {  // A second instance: the running-message, and the first instance's library untouched.
        Clear(folder);
        Program first;
        Check(first.Start(exe) && first.WaitDialog(), "the first instance runs");
        WIN32_FILE_ATTRIBUTE_DATA before = {}, after = {};
        // Taken while the first instance runs, to be compared after the second has come and gone.
        GetFileAttributesExW(dll.c_str(), GetFileExInfoStandard, &before);
        // A file the second start would have to clear: held open by this process as a loaded
        // library would be; the second start must not even try.
        HANDLE hold = CreateFileW(dll.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        // A rewrite after this pause would carry a write time more than a second later, well apart
        // from the first.
        Sleep(1100);
        Program second;
        std::wstring text;
        Check(second.Start(exe) && AnswerMessageBox(second.pi.dwProcessId, appName.c_str(), &text, 30000,
                                                    "startup-second-instance"),
              "a second instance: a message box");
        CheckText(text, kRunningText, "its text");
        Check(second.Ended(10000), "and the second process ends");
        CloseHandle(hold);
        GetFileAttributesExW(dll.c_str(), GetFileExInfoStandard, &after);
        // The time would betray a rewrite with the same bytes, and the bytes a change that kept
        // the time.
        Check(CompareFileTime(&before.ftLastWriteTime, &after.ftLastWriteTime) == 0 &&
                  ReadBytes(dll, &ok) == built,
              "the first instance's library was not rewritten");
        Check(IsWindow(first.dialog) && !first.Ended(0), "the first instance still runs");
        PostMessageW(first.dialog, WM_CLOSE, 0, 0);
        Check(first.Ended(10000), "the first instance ends when closed");
    }
}

// The process id of the running image of that name; 0 when none runs.
DWORD ProcessNamed(const wchar_t* image) {
    // Doubles as the loop's stop flag: the search ends at the first match, and 0 is left when
    // there is none.
    DWORD id = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    // szExeFile is the file name without its folder, and the comparison ignores case.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !id; more = Process32NextW(snapshot, &entry))
        if (lstrcmpiW(entry.szExeFile, image) == 0) id = entry.th32ProcessID;
    CloseHandle(snapshot);
    return id;
}

// A decryptor process runs when the program starts: it is stopped (and its image renamed)
// before the program shows its first message. The decryptor is this program under another
// name, started by a launcher (also this program) so that the parent that is stopped with it
// is not the driver.
void DecryptorScenario(const std::wstring& exe) {
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Both are copies of this driver; what they do depends on the arguments they are started with.
    const std::wstring launcher = L"q:\\Launcher.exe", decryptor = L"q:\\@WanaDecryptor@.exe";
    CopyFileW(self, launcher.c_str(), FALSE);
    CopyFileW(self, decryptor.c_str(), FALSE);
    Program spawn;
    // The launcher's wmain takes "spawn" and the path, and starts that copy with "sleep". This
    // gives the decryptor process a parent other than the driver.
    std::wstring command = L"\"" + launcher + L"\" spawn \"" + decryptor + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    Check(CreateProcessW(launcher.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                         &spawn.pi) != 0,
          "a launcher starts a decryptor process");
    DWORD id = 0;
    // The launcher needs a moment to start its child, so the name is polled for until it appears.
    WaitFor([&] { return (id = ProcessNamed(L"@WanaDecryptor@.exe")) != 0; }, 20000);
    // SYNCHRONIZE is enough to wait on the process. The open handle still answers after the
    // process has ended, whereas its id could be given to another.
    HANDLE process = id ? OpenProcess(SYNCHRONIZE, FALSE, id) : nullptr;
    Check(process != nullptr, "the decryptor runs");

    // The program is stopped at its first message: the library's path is blocked.
    const std::wstring dll = Join(folder, L"Delvora.dll"), aside = Join(folder, L"Delvora.dll_Orvane");
    Clear(folder);
    CreateDirectoryW(dll.c_str(), nullptr);
    CreateDirectoryW(aside.c_str(), nullptr);
    Program p;
    // The box is left open on purpose: the checks below have to hold while it is on screen.
    Check(p.Start(exe) && WaitTop(p.pi.dwProcessId, kDialogClass, L"Restavo", 30000) != nullptr,
          "the program shows its message");
    // A wait of 0 shows that the end came before the message. The helpers sleep for 120 seconds,
    // longer than the 20 and 30 seconds the two waits above can take, so they did not just run
    // out.
    Check(process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0, "the decryptor had ended before it");
    Check(spawn.Ended(0), "so had the process that started it");
    // Both halves are needed to show a rename: the new name exists and the old one is gone.
    Check(GetFileAttributesW((decryptor + L".old").c_str()) != INVALID_FILE_ATTRIBUTES &&
              GetFileAttributesW(decryptor.c_str()) == INVALID_FILE_ATTRIBUTES,
          "the decryptor's image was renamed to .old");
    std::wstring text;
    // The result is not needed, since the box was seen above and the check for the process's end
    // follows.
    AnswerMessageBox(p.pi.dwProcessId, L"Restavo", &text);
    Check(p.Ended(10000), "the program ends");
    if (process) CloseHandle(process);
    RemoveDirectoryW(dll.c_str());
    RemoveDirectoryW(aside.c_str());
}

// The dialog's first state and the nothing-found path.  ARGS: the program's path.
void NothingFoundScenario(const std::wstring& exe) {
    Program p;
    Check(p.Start(exe) && p.WaitDialog(), "the dialog opens");
    // Lets the dialog finish its layout before it is measured.
    Sleep(500);
    Check(Height(p.dialog) == 80, "the first state is 80 pixels tall");
    Check(p.Offers(IDC_SCAN) && TextOf(p.Item(IDC_SCAN)) == L"扫描", "it offers one button, \"扫描\"");
    // The other controls exist in this state too, so the test is for visibility and not for
    // presence.
    Check(!IsWindowVisible(p.Item(IDCANCEL)) && !IsWindowVisible(p.Item(IDC_FILE_LIST)) &&
              !IsWindowVisible(p.Item(IDC_STATUS)),
          "the restore button, the list and the status are hidden");
    Screenshot("initial");

    // Esc in the first state does nothing.
    PostMessageW(p.dialog, WM_KEYDOWN, VK_ESCAPE, 0);
    // Nothing signals that a key was ignored, so a fixed time passes before looking for a browser.
    Sleep(1000);
    Check(Browsers(p.pi.dwProcessId).empty() && Height(p.dialog) == 80, "Esc in the first state opens nothing");

    p.Click(IDC_SCAN);
    // The status is the sign that the scan is over, so the state of the window is checked after
    // it.
    Check(WaitFor([&] { return p.Status() == L"您的电脑中没有需要恢复的文件"; }, 120000),
          "nothing found: \"您的电脑中没有需要恢复的文件\"");
    Check(Height(p.dialog) == 410, "the window is 410 pixels tall");
    Check(p.Offers(IDC_SCAN) && !IsWindowVisible(p.Item(IDCANCEL)), "\"扫描\" is offered again");
    Check(IsWindowVisible(p.Item(IDC_FILE_LIST)) &&
              SendMessageW(p.Item(IDC_FILE_LIST), LVM_GETITEMCOUNT, 0, 0) == 0,
          "the empty list is shown");
    Screenshot("nothing-found");

    // Enter starts the next scan (the default button): the status, set to a mark here, shows
    // the scan's texts again.
    SendMessageW(p.Item(IDC_STATUS), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"mark"));
    PostMessageW(p.dialog, WM_KEYDOWN, VK_RETURN, 0);
    // The second scan ends with the same text as the first. Without the mark, the wait below would
    // be met at once by the old result.
    Check(WaitFor([&] { return p.Status() != L"mark"; }, 10000), "Enter starts a scan");
    // Both conditions together mean that the scan is over: the text is set and the button can be
    // pressed again.
    Check(WaitFor([&] { return p.Offers(IDC_SCAN) && p.Status() == L"您的电脑中没有需要恢复的文件"; }, 120000),
          "the second scan also finds nothing");
    PostMessageW(p.dialog, WM_CLOSE, 0, 0);
    Check(p.Ended(10000), "closing ends the process");
}

// ---- the rescue

const wchar_t kScanOverText[] = L"扫描完成，请选择文件恢复的目录";
const wchar_t kDoneText[] = L"文件恢复完成!";
const wchar_t kRestoringPrefix[] = L"正全力恢复文件中，但不保证能恢复您的所有文件 ";
// The frames have equal length, as each dot added takes the place of a space. They are compared
// whole, so the trailing spaces count.
const wchar_t* const kFrames[3] = {L"正在全盘扫描可恢复的文件，请耐心等待 .  ",
                                   L"正在全盘扫描可恢复的文件，请耐心等待 .. ",
                                   L"正在全盘扫描可恢复的文件，请耐心等待 ..."};

// The index within the cycle, or -1 for a text that is not part of the animation.
int FrameOf(const std::wstring& text) {
    for (int i = 0; i < 3; ++i)
        if (text == kFrames[i]) return i;
    return -1;
}

// Frames seen in turn: the first is frame 0, each next one follows its predecessor (2 by 0).
bool InTurn(const std::vector<int>& frames) {
    bool inTurn = !frames.empty() && frames[0] == 0;
    for (size_t i = 1; i < frames.size(); ++i) inTurn = inTurn && frames[i] == (frames[i - 1] + 1) % 3;
    return inTurn;
}

// Opens the folder browser with the restore button, selects the drive in its tree (Desktop >
// My Computer > "(X:)") and presses OK; false when the browser or the drive is not there.
bool ChooseFolder(Program& p, wchar_t drive, const std::string& shot) {
    // The click is posted, so it returns at once and the browser has to be waited for.
    p.Click(IDCANCEL);
    HWND browser = nullptr;
    if (!WaitFor([&] { return !Browsers(p.pi.dwProcessId).empty(); }, 20000)) return false;
    browser = Browsers(p.pi.dwProcessId)[0];
    Sleep(500);
    HWND tree = GetDlgItem(browser, kBrowserTreeId);
    // The empty suffix accepts the first item at the root, whatever its name is.
    HTREEITEM desktop = TreeChild(p.pi.hProcess, tree, nullptr, L"");
    HTREEITEM computer = desktop ? TreeChild(p.pi.hProcess, tree, desktop, L"My Computer") : nullptr;
    // The comparison is case-sensitive, so callers pass the letter as the tree shows it, in upper
    // case.
    std::wstring suffix = std::wstring(L"(") + drive + L":)";
    HTREEITEM item = computer ? TreeChild(p.pi.hProcess, tree, computer, suffix) : nullptr;
    Check(item != nullptr, "the folder browser shows " + Utf8(suffix));
    if (!item) return false;
    // Setting the caret selects the item as a user's click would. It is sent, so the selection has
    // been handled before OK is posted.
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
    Sleep(300);
    if (!shot.empty()) Screenshot(shot);
    PostMessageW(browser, WM_COMMAND, IDOK, 0);
    // True once the browser is gone. What the program does with the folder, accept or refuse, is
    // for the caller to check.
    return WaitFor([&] { return !IsWindow(browser); }, 10000);
}

// Waits for the end of a restore, noting every percentage shown on the way. Like every wait
// for the program here, it ends at once when the program has ended, so that a program that
// died is reported then, not after the wait's bound.
std::wstring WaitRestoreEnd(Program& p, std::vector<std::wstring>* seen) {
    std::wstring last;
    WaitFor(
        [&] {
            std::wstring text = p.Status();
            if (text != last) {
                last = text;
                seen->push_back(text);
            }
            return text.compare(0, 6, L"文件恢复完成") == 0 || p.Ended(0);
        },
        120000);
    return last;
}

std::vector<std::wstring> ReadRows(const std::wstring& path, const std::wstring& temp) {
    bool ok = false;
    std::string bytes = ReadBytes(path, &ok);
    std::vector<std::wstring> rows;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the file.
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
        std::wstring row(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &row[0], n);
        // "%TEMP%\" has 7 characters and temp ends with a backslash: with temp "C:\T\", the row
        // "%TEMP%\a.txt" becomes "C:\T\a.txt".
        if (row.compare(0, 7, L"%TEMP%\\") == 0) row = temp + row.substr(7);
        rows.push_back(row);
    }
    // Sorted like the rows read from the list, so that the comparison does not depend on either
    // order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The user's temporary folder as the program finds it: its long path, with a backslash.
std::wstring TempFolder() {
    wchar_t shortPath[MAX_PATH] = {}, longPath[MAX_PATH] = {};
    // The path may come in its short 8.3 form, which would not match rows that hold long names.
    GetTempPathW(MAX_PATH - 1, shortPath);
    // If the path cannot be converted, the short one is better than none.
    if (!GetLongPathNameW(shortPath, longPath, MAX_PATH - 1)) return shortPath;
    return longPath;
}

// Copies a folder's files and folders below another, keeping the last-write times.
void CopyTree(const std::wstring& from, const std::wstring& to) {
    // Fails harmlessly when the folder exists, as the temporary folder does.
    CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((from + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = entry.cFileName;
        // Following "." would copy the folder into itself without end, and ".." would leave it.
        if (name == L"." || name == L"..") continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            CopyTree(from + L"\\" + name, to + L"\\" + name);
        else
            CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

// The whole rescue: scan, the list, a refused and an accepted destination, the restore with
// its percentages, a second restore into another drive, a third with a copy that cannot be
// read (the final text counts it). Drives: u:, v:, w: destinations; q:\rows.txt the expected
// list; b:\attacked-temp the temporary folder's copies. The demo (full false) restores once,
// into u:.
void RescueScenario(const std::wstring& exe, bool full) {
    const std::wstring temp = TempFolder();
    CopyTree(L"b:\\attacked-temp", temp.substr(0, temp.size() - 1));
    const std::vector<std::wstring> expected = ReadRows(L"q:\\rows.txt", temp);

    Program p;
    Check(p.StartDebugged(exe) && p.WaitDialog(), "the dialog opens");
    Sleep(500);
    Check(Height(p.dialog) == 80 && p.Offers(IDC_SCAN) && TextOf(p.Item(IDC_SCAN)) == L"扫描" &&
              !IsWindowVisible(p.Item(IDCANCEL)),
          "first state: 80 pixels tall, one button \"扫描\"");
    Screenshot("initial");

    p.hold.Arm();
    p.Click(IDC_SCAN);
    Check(p.hold.WaitHeld(20000), "the scan's thread is held at its start");
    std::vector<int> frames;
    bool scanningShot = false;
    std::wstring text;
    // The screenshot waits for the second frame: the dialog has handled a timer tick by then,
    // so it has painted what the scanning state shows (a window's paint comes before a tick).
    auto watch = [&] {
        text = p.Status();
        int frame = FrameOf(text);
        if (frame >= 0 && (frames.empty() || frames.back() != frame)) {
            frames.push_back(frame);
            if (frames.size() == 1)
                Check(Height(p.dialog) == 410 && !IsWindowEnabled(p.Item(IDC_SCAN)) &&
                          IsWindowVisible(p.Item(IDC_SCAN)) && IsWindowVisible(p.Item(IDC_FILE_LIST)),
                      "scanning: 410 pixels tall, the scan button shown and disabled, the list shown");
        }
        if (frames.size() >= 2 && !scanningShot) {
            Screenshot("scanning");
            scanningShot = true;
        }
    };
    // The scan cannot end while its thread is held: every frame of a whole round and the
    // return to frame 0 are seen, however fast the machine. A frame lasts 500 ms; it is read
    // every 10 ms. A wrong frame ends the wait at once.
    WaitFor(
        [&] {
            watch();
            return frames.size() >= 4 || (!frames.empty() && !InTurn(frames)) || text == kScanOverText ||
                   p.Ended(0);
        },
        60000, 10);
    p.hold.Release();
    WaitFor(
        [&] {
            watch();
            return text == kScanOverText || p.Ended(0);
        },
        600000, 10);
    std::string sequence;
    for (int f : frames) sequence += std::to_string(f);
    Check(InTurn(frames) && frames.size() >= 4,
          "the animation's frames in turn from frame 0, round to frame 0 again: " + sequence);
    CheckText(p.Status(), kScanOverText, "the scan is over");
    Check(!IsWindowVisible(p.Item(IDC_SCAN)) && p.Offers(IDCANCEL) && TextOf(p.Item(IDCANCEL)) == L"选择目录",
          "\"选择目录\" is offered instead of \"扫描\"");
    std::vector<std::wstring> rows = ListRows(p.pi.hProcess, p.Item(IDC_FILE_LIST));
    std::sort(rows.begin(), rows.end());
    std::string got;
    for (const std::wstring& r : rows) got += "\n    " + Utf8(r);
    std::string want;
    for (const std::wstring& r : expected) want += "\n    " + Utf8(r);
    Check(rows == expected, "the list holds the attacked files:" + got + (rows == expected ? "" : "\n  expected:" + want));
    Screenshot("scan-over");

    // An internal disk is refused with the warning; the state stays.
    Check(ChooseFolder(p, L'C', "browser"), "c: chosen in the folder browser");
    std::wstring warning;
    Check(AnswerMessageBox(p.pi.dwProcessId, L"警告", &warning, 20000, "warning"), "the warning box");
    CheckText(warning, L"为避免再次感染病毒，建议将文件恢复到\nU盘或移动硬盘中，请重新选择", "the warning's text");
    CheckText(p.Status(), kScanOverText, "after the warning the state is unchanged");
    Check(p.Offers(IDCANCEL), "\"选择目录\" is offered again");

    // One restore at a time: while the browser is open, the restore command opens nothing more.
    if (full) {
        PostMessageW(p.dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        Check(WaitFor([&] { return Browsers(p.pi.dwProcessId).size() == 1; }, 20000),
              "Esc opens the folder browser like \"选择目录\"");
        p.Click(IDCANCEL);
        PostMessageW(p.dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        Sleep(1500);
        Check(Browsers(p.pi.dwProcessId).size() == 1, "a second restore command opens no second browser");
        PostMessageW(Browsers(p.pi.dwProcessId)[0], WM_COMMAND, IDCANCEL, 0);
        Check(WaitFor([&] { return Browsers(p.pi.dwProcessId).empty(); }, 10000), "Cancel closes the browser");
        Sleep(500);
        CheckText(p.Status(), kScanOverText, "after Cancel nothing happened");
    }

    const wchar_t destinations[] = {L'U', L'V', L'W'};
    for (int run = 0; run < (full ? 3 : 1); ++run) {
        HANDLE locked = INVALID_HANDLE_VALUE;
        if (run == 2) {
            // A temporary copy that cannot be read: its copy fails and the end says so.
            locked = CreateFileW((temp + L"t1.wncryt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            Check(locked != INVALID_HANDLE_VALUE, "a temporary copy is held open without sharing");
        }
        std::string tag = std::string(1, static_cast<char>(destinations[run]));
        // The first restore's thread is held at its start, so that its state is seen.
        if (run == 0) p.hold.Arm();
        Check(ChooseFolder(p, destinations[run], run == 0 ? "browser-usb" : ""), tag + ": chosen and accepted");
        std::vector<std::wstring> seen;
        if (run == 0) {
            Check(p.hold.WaitHeld(20000), "the restore's thread is held at its start");
            CheckText(p.Status(), std::wstring(kRestoringPrefix) + L"0%", "restoring: the status at 0%");
            Check(!IsWindowVisible(p.Item(IDC_SCAN)) && IsWindowVisible(p.Item(IDCANCEL)) &&
                      !IsWindowEnabled(p.Item(IDCANCEL)),
                  "restoring: \"选择目录\" shown and disabled");
            Screenshot("restoring");
            p.hold.Release();
        }
        std::wstring end = WaitRestoreEnd(p, &seen);
        bool percentages = true;
        int last = -1;
        std::string shown;
        for (const std::wstring& text : seen) {
            shown += " [" + Utf8(text) + "]";
            if (text.compare(0, wcslen(kRestoringPrefix), kRestoringPrefix) != 0) continue;
            std::wstring digits = text.substr(wcslen(kRestoringPrefix));
            int value = _wtoi(digits.c_str());
            percentages = percentages && digits == std::to_wstring(value) + L"%" && value > last && value < 100;
            last = value;
        }
        Check(percentages, "restore into " + tag + ": rising percentages:" + shown);
        if (run < 2) {
            CheckText(end, kDoneText, "restore into " + tag + " ends with \"文件恢复完成!\"");
        } else {
            CheckText(end, L"文件恢复完成，但有 1 个文件未能恢复。", "restore into " + tag + " says what was not restored");
            CloseHandle(locked);
        }
        Check(p.Offers(IDCANCEL) && !IsWindowVisible(p.Item(IDC_SCAN)), "\"选择目录\" is offered again, no scan");
        Screenshot(run == 0 ? "done" : run == 1 ? "done-again" : "done-not-all");
    }
    PostMessageW(p.dialog, WM_CLOSE, 0, 0);
    Check(p.Ended(10000), "closing ends the process");
}

// The names in a folder.
std::vector<std::wstring> Listing(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    // A folder that cannot be read gives the same empty list as one without entries.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        // wcscmp gives 0 for equal texts, so a name is kept when it differs from both dots.
        if (wcscmp(entry.cFileName, L".") && wcscmp(entry.cFileName, L"..")) names.push_back(entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    // The file system promises no order, and two listings are compared with each other.
    std::sort(names.begin(), names.end());
    return names;
}

// Scans up to the found state; false when it does not get there.
bool ScanToFound(Program& p, const std::wstring& exe) {
    if (!p.Start(exe) || !p.WaitDialog()) return false;
    p.Click(IDC_SCAN);
    return WaitFor([&] { return p.Status() == kScanOverText || p.Ended(0); }, 600000) && !p.Ended(0);
}

// Closing the window: during a scan, while the folder browser is open (then OK in the browser
// starts nothing), and during a restore (nothing more is written once the process ended).
void ClosingScenario(const std::wstring& exe) {
    const std::wstring temp = TempFolder();
    // Without these copies a scan might be over too soon or find nothing to restore.
    CopyTree(L"b:\\attacked-temp", temp.substr(0, temp.size() - 1));
    {
        Program p;
        Check(p.Start(exe) && p.WaitDialog(), "the dialog opens");
        p.Click(IDC_SCAN);
        // Makes sure that a scan is under way before the window is closed.
        Check(WaitFor([&] { return FrameOf(p.Status()) >= 0; }, 20000), "a scan runs");
        PostMessageW(p.dialog, WM_CLOSE, 0, 0);
        Check(p.Ended(20000), "closing during the scan ends the process");
    }
    {
        Program p;
        Check(ScanToFound(p, exe), "a scan finds the attacked files");
        p.Click(IDCANCEL);
        Check(WaitFor([&] { return Browsers(p.pi.dwProcessId).size() == 1; }, 20000), "the folder browser opens");
        // Kept in a variable, since the browser is used again after the dialog has gone.
        HWND browser = Browsers(p.pi.dwProcessId)[0];
        PostMessageW(p.dialog, WM_CLOSE, 0, 0);
        // The dialog's window can go while the process lives on, held by its open browser; that is
        // the state tested here.
        Check(WaitFor([&] { return !IsWindow(p.dialog); }, 10000), "the dialog closes while the browser is open");
        Sleep(300);
        HWND tree = GetDlgItem(browser, kBrowserTreeId);
        HTREEITEM desktop = TreeChild(p.pi.hProcess, tree, nullptr, L"");
        HTREEITEM computer = desktop ? TreeChild(p.pi.hProcess, tree, desktop, L"My Computer") : nullptr;
        HTREEITEM drive = computer ? TreeChild(p.pi.hProcess, tree, computer, L"(U:)") : nullptr;
        Check(drive != nullptr, "u: is chosen in the browser after the dialog closed");
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(drive));
        // OK on a valid drive would normally start a restore, so an empty u: afterwards shows that
        // it was dropped with the dialog.
        PostMessageW(browser, WM_COMMAND, IDOK, 0);
        Check(p.Ended(20000), "the process ends");
        Check(Listing(L"u:").empty(), "no restore started: u: is empty");
    }
    {
        Program p;
        Check(ScanToFound(p, exe), "a scan finds the attacked files");
        Check(ChooseFolder(p, L'V', ""), "v: is chosen");
        // Follows directly on the choice of the folder, without waiting for a percentage, to close
        // the window early in the restore.
        PostMessageW(p.dialog, WM_CLOSE, 0, 0);
        Check(p.Ended(20000), "closing during the restore ends the process");
        std::vector<std::wstring> after = Listing(L"v:");
        // Time for a leftover process or thread to add a file; the two listings of names must be
        // equal.
        Sleep(2000);
        Check(Listing(L"v:") == after, "nothing more is written once the process has ended");
    }
}

// ---- the built program's resources, read back from the file

struct ResourceKey {
    std::wstring type;
    std::wstring name;
    WORD language;
    bool operator==(const ResourceKey& o) const {
        return type == o.type && name == o.name && language == o.language;
    }
};

// A numeric id travels in the pointer's low 16 bits and must not be followed as text: 3 becomes
// "#3". A real name is copied, as it need not outlive the callback.
std::wstring ResourceId(LPCWSTR id) {
    return IS_INTRESOURCE(id) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(id)) : std::wstring(id);
}

// The innermost of three nested callbacks: types lead to names and names to languages. param
// carries the vector through all of them, and TRUE keeps each enumeration going.
BOOL CALLBACK AddLanguage(HMODULE, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR param) {
    reinterpret_cast<std::vector<ResourceKey>*>(param)->push_back({ResourceId(type), ResourceId(name), language});
    return TRUE;
}
BOOL CALLBACK AddName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
    EnumResourceLanguagesW(module, type, name, &AddLanguage, param);
    return TRUE;
}
BOOL CALLBACK AddType(HMODULE module, LPWSTR type, LONG_PTR param) {
    EnumResourceNamesW(module, type, &AddName, param);
    return TRUE;
}

// The bytes are copied because the locked memory belongs to the module. A missing resource and an
// empty one both give "".
std::string ResourceBytes(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    HRSRC found = FindResourceExW(module, type, name, language);
    if (!found) return "";
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    return data ? std::string(data, SizeofResource(module, found)) : "";
}

// Reads a sz_Or_Ord field of a dialog template: "#n" for an ordinal.
std::wstring SzOrOrd(const WORD*& p) {
    // p ends behind the field in each case: one word for an empty field, two for an ordinal, the
    // length plus one for a text. The words 0xFFFF and 128 give "#128". Fields follow one another,
    // so they have to be read in order.
    if (*p == 0) {
        ++p;
        return L"";
    }
    if (*p == 0xFFFF) {
        std::wstring ord = L"#" + std::to_wstring(p[1]);
        p += 2;
        return ord;
    }
    std::wstring text(reinterpret_cast<const wchar_t*>(p));
    p += text.size() + 1;
    return text;
}

void ResourcesScenario(const std::wstring& exe, const std::wstring& builtDll) {
    // Loaded as data, the program's code does not run and its imports are not resolved; only the
    // resources are used.
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    Check(module != nullptr, "the program file loads as data");
    if (!module) return;
    std::vector<ResourceKey> keys;
    EnumResourceTypesW(module, &AddType, reinterpret_cast<LONG_PTR>(&keys));
    std::vector<ResourceKey> expected = {
        {L"#3", L"#1", 2052}, {L"#3", L"#2", 2052}, {L"#3", L"#3", 2052}, {L"#3", L"#4", 2052},
        {L"#3", L"#5", 2052}, {L"#3", L"#6", 2052}, {L"#3", L"#7", 2052},  // the icon's images
        {L"#5", L"#102", 2052},                                             // the dialog
        {L"#14", L"#128", 2052},                                            // the icon group
        {L"#16", L"#1", 2052},                                              // the version
        {L"#24", L"#1", 1033},                                              // the manifest
        {L"DLL", L"#131", 2052},                                            // the engine library
    };
    std::string listing;
    for (const ResourceKey& k : keys) listing += " " + Utf8(k.type) + "/" + Utf8(k.name) + "/" + std::to_string(k.language);
    // With equal counts and every expected key present, and no key listed twice in expected,
    // nothing can be left over.
    bool same = keys.size() == expected.size();
    for (const ResourceKey& e : expected) {
        bool present = false;
        for (const ResourceKey& k : keys) present = present || k == e;
        same = same && present;
    }
    Check(same, "resource types, ids and languages:" + listing);

    bool ok = false;
    std::string built = ReadBytes(builtDll, &ok);
    // Compares the embedded library with the same built file that the start-up scenario compares
    // with the one written to disk.
    Check(ok && !built.empty() && ResourceBytes(module, L"DLL", MAKEINTRESOURCEW(131), 2052) == built,
          "resource DLL 131 is the built Delvora.dll byte for byte");

    std::string manifest = ResourceBytes(module, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1), 1033);
    // Each part is searched for as text, so the order of attributes is free, but quotes and
    // spacing must match exactly.
    for (const char* part : {"level=\"requireAdministrator\"", "uiAccess=\"false\"",
                             "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "processorArchitecture=\"x86\"", "publicKeyToken=\"6595b64144ccf1df\"",
                             "language=\"*\"", "type=\"win32\""})
        Check(manifest.find(part) != std::string::npos, std::string("the manifest has ") + part);

    // The icon group: 16 px at 4, 8 and 32 bits, then 24, 32, 48 and 256 px at 32 bits.
    std::string group = ResourceBytes(module, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(128), 2052);
    std::string images;
    if (group.size() >= 6) {
        WORD count = *reinterpret_cast<const WORD*>(&group[4]);
        // A group has a header of 6 bytes and 14 bytes per image, so image i must end within 6 +
        // 14 * (i + 1) bytes; seven images need 104. The test stops the loop when the count
        // promises more than is there.
        for (WORD i = 0; i < count && group.size() >= 6 + 14u * (i + 1); ++i) {
            const unsigned char* e = reinterpret_cast<const unsigned char*>(&group[6 + 14 * i]);
            // The width is stored in one byte, where 0 stands for 256.
            int width = e[0] ? e[0] : 256;
            // The colour depth is a 16-bit number with its low byte first.
            int bits = e[6] | (e[7] << 8);
            images += std::to_string(width) + "x" + std::to_string(bits) + " ";
        }
    }
    CheckText(std::wstring(images.begin(), images.end()), L"16x4 16x8 16x32 24x32 32x32 48x32 256x32 ",
              "the icon group's images");

    // The version block.
    DWORD handle = 0, size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
    std::vector<char> version(size);
    Check(size && GetFileVersionInfoW(exe.c_str(), 0, size, version.data()), "the version block reads");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The query gives a pointer into the version buffer and copies nothing, so that buffer must
    // stay alive while fixed is used.
    if (size && VerQueryValueW(version.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
        // Each double word holds two 16-bit parts: 0x00020000 is 2.0, and 0x000003E9 is 0.1001.
        Check(fixed->dwFileVersionMS == 0x00020000 && fixed->dwFileVersionLS == 0x000003E9 &&
                  fixed->dwProductVersionMS == 0x00020000 && fixed->dwProductVersionLS == 0x000003E9,
              "file and product versions 2.0.0.1001");
        Check(fixed->dwFileOS == VOS_NT_WINDOWS32 && fixed->dwFileType == VFT_APP,
              "an application for 32-bit Windows");
    } else {
        Check(false, "the fixed version information");
    }
    struct {
        const wchar_t* key;
        const wchar_t* value;
    } strings[] = {{L"FileVersion", L"2.0.0.1001"}, {L"ProductVersion", L"2.0.0.1001"},
                   {L"FileDescription", L"WNCRY病毒恢复工具"}, {L"InternalName", L"Restavo.exe"},
                   {L"OriginalFilename", L"Restavo.exe"}};
    for (auto& entry : strings) {
        wchar_t* value = nullptr;
        // The folder name is the language and the code page in hexadecimal: 0804 is 2052, the
        // language of the resources above, and 03a8 is 936.
        std::wstring path = std::wstring(L"\\StringFileInfo\\080403a8\\") + entry.key;
        bool found = size && VerQueryValueW(version.data(), path.c_str(), reinterpret_cast<void**>(&value), &length);
        CheckText(found && value ? std::wstring(value) : L"", entry.value, "version string " + Utf8(entry.key));
    }

    // The dialog template.
    std::string dialog = ResourceBytes(module, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(102), 2052);
    const WORD* w = reinterpret_cast<const WORD*>(dialog.data());
    // An extended template begins with the words 1 and 0xFFFF. The fixed part up to the dialog's
    // rectangle takes 26 bytes, so a shorter resource is not read any further.
    if (dialog.size() < 26 || w[0] != 1 || w[1] != 0xFFFF) {
        Check(false, "dialog 102 is an extended template");
    } else {
        const DWORD* d = reinterpret_cast<const DWORD*>(w + 2);
        // d[0] is the help id, which is not tested; the extended style comes before the style.
        DWORD exStyle = d[1], style = d[2];
        const WORD* p = reinterpret_cast<const WORD*>(d + 3);
        WORD items = *p++;
        const short* r = reinterpret_cast<const short*>(p);
        Check(r[0] == 0 && r[1] == 0 && r[2] == 434 && r[3] == 218, "dialog at 0, 0, 434 x 218 units");
        p += 4;
        Check(style == (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS) &&
                  exStyle == WS_EX_APPWINDOW,
              "dialog styles");
        // The three fields are read in the order written, as each declaration is complete before
        // the next begins; reordering them would mix them up.
        std::wstring menu = SzOrOrd(p), cls = SzOrOrd(p), caption = SzOrOrd(p);
        Check(menu.empty() && cls.empty(), "no menu, the default class");
        CheckText(caption, kCaption, "dialog caption");
        WORD points = p[0], weight = p[1];
        const BYTE* b = reinterpret_cast<const BYTE*>(p + 2);
        BYTE italic = b[0], charset = b[1];
        // Point size and weight take a word each, italic and charset a byte each: three words in
        // all before the font's name.
        p += 3;
        std::wstring face = SzOrOrd(p);
        Check(points == 9 && weight == 0 && italic == 0 && charset == 1 && face == L"MS Shell Dlg",
              "font MS Shell Dlg, 9 points, weight 0, charset 1");
        struct Item {
            DWORD id;
            const wchar_t* cls;
            const wchar_t* text;
            DWORD style;
            short x, y, cx, cy;
        } expectedItems[] = {
            {1002, L"#128", L"扫描", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 191, 6, 50, 14},
            {2, L"#128", L"恢复", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 191, 7, 50, 14},
            {1001, L"SysListView32", L"",
             WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SORTASCENDING | LVS_ALIGNLEFT, 2, 40,
             429, 177},
            {1004, L"#130", L"正在扫描 .", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER, 2, 25, 428, 8},
        };
        Check(items == 4, "four controls");
        // Bounded by both counts, so a template with fewer controls is not read past its last one.
        for (int i = 0; i < 4 && i < items; ++i) {
            // Each control starts on a four-byte boundary: an address ending in 2 moves up by 2,
            // and one ending in 4 stays. Without this step, a text of odd length would shift every
            // field after it.
            p = reinterpret_cast<const WORD*>((reinterpret_cast<uintptr_t>(p) + 3) & ~uintptr_t(3));
            const DWORD* id = reinterpret_cast<const DWORD*>(p);
            DWORD help = id[0], ex = id[1], st = id[2];
            const short* rect = reinterpret_cast<const short*>(id + 3);
            // The id follows the four 16-bit numbers of the rectangle and takes the space of two
            // more, which is why the class begins at rect + 6.
            DWORD ctl = *reinterpret_cast<const DWORD*>(rect + 4);
            p = reinterpret_cast<const WORD*>(rect + 6);
            std::wstring itemClass = SzOrOrd(p), text = SzOrOrd(p);
            WORD extra = *p++;
            // Creation data, if a control has some, is skipped by its length in bytes so that the
            // next control is found.
            p = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(p) + extra);
            const Item& e = expectedItems[i];
            // Window class names do not depend on case, so they are compared without it.
            bool classOk = lstrcmpiW(itemClass.c_str(), e.cls) == 0;
            Check(ctl == e.id && classOk && text == e.text && st == e.style && ex == 0 && help == 0 &&
                      rect[0] == e.x && rect[1] == e.y && rect[2] == e.cx && rect[3] == e.cy,
                  "control " + std::to_string(ctl) + " (" + Utf8(itemClass) + " \"" + Utf8(text) + "\", style " +
                      std::to_string(st) + ")");
        }
    }
    FreeLibrary(module);
}

}  // namespace

// Exit code 0 means that every check held, 1 that some failed, and 2 that the arguments were
// wrong.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: Driver SCENARIO OUTDIR PROGRAM BUILT-LIBRARY\n");
        return 2;
    }
    std::wstring scenario = argv[1];
    // Helper modes of the decryptor case: start a program and wait; wait.
    if (scenario == L"spawn" && argc >= 3) {
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        // The path is quoted again, since the quotes of the first command line are gone once it
        // was split into arguments.
        std::wstring command = L"\"" + std::wstring(argv[2]) + L"\" sleep";
        CreateProcessW(argv[2], &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        // The launcher stays alive as the parent, so that the scenario can see it stopped together
        // with its child.
        Sleep(120000);
        return 0;
    }
    if (scenario == L"sleep") {
        Sleep(120000);
        return 0;
    }
    // Tested after the two helper modes, which are started with fewer arguments and must not
    // create an output folder.
    if (argc < 5) {
        std::fprintf(stderr, "usage: Driver SCENARIO OUTDIR PROGRAM BUILT-LIBRARY\n");
        return 2;
    }
    g_outDir = argv[2];
    // Fails without harm when the folder is already there.
    CreateDirectoryW(g_outDir.c_str(), nullptr);
    if (scenario == L"startup") {
        StartupScenario(argv[3], argv[4]);
        // Runs after the start-up cases and adds to the same failure count and screenshot numbers.
        DecryptorScenario(argv[3]);
    }
    else if (scenario == L"nothing-found")
        NothingFoundScenario(argv[3]);
    else if (scenario == L"rescue" || scenario == L"demo")
        RescueScenario(argv[3], scenario == L"rescue");
    else if (scenario == L"closing")
        ClosingScenario(argv[3]);
    else if (scenario == L"resources")
        ResourcesScenario(argv[3], argv[4]);
    else {
        std::fprintf(stderr, "unknown scenario or missing arguments\n");
        return 2;
    }
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
