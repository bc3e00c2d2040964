// Drives Restavo.exe from another process, as a user would: finds its windows by class and
// caption, reads their texts, reads the list's rows and walks the folder browser's tree
// across processes, clicks buttons and answers message boxes; writes a screenshot of the
// desktop at every state. Each scenario prints "ok ..." or "FAIL ..." lines and the process
// answers 0 only when every check held.
//
//   Driver SCENARIO OUTDIR PROGRAM BUILT-LIBRARY
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---- reporting

int g_failures = 0;
std::wstring g_outDir;
int g_shot = 0;

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

void CheckText(const std::wstring& actual, const std::wstring& expected, const std::string& what) {
    bool ok = actual == expected;
    Check(ok, what + (ok ? "" : ": got \"" + Utf8(actual) + "\", expected \"" + Utf8(expected) + "\""));
}

void Note(const std::string& text) {
    std::printf("# %s\n", text.c_str());
    std::fflush(stdout);
}

// Waits until pred holds, polling every 50 ms, for at most ms milliseconds.
bool WaitFor(const std::function<bool()>& pred, DWORD ms) {
    DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > ms) return false;
        Sleep(50);
    }
    return true;
}

// ---- windows of another process

std::wstring ClassOf(HWND wnd) {
    wchar_t name[128] = {};
    GetClassNameW(wnd, name, 128);
    return name;
}

std::wstring TextOf(HWND wnd) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(wnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return L"";
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(wnd, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                        5000, &copied);
    text.resize(copied);
    return text;
}

// The visible top-level window of process pid with this class and caption (any caption when
// caption is null).
struct TopSearch {
    DWORD pid;
    const wchar_t* cls;
    const wchar_t* caption;
    HWND found;
};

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

HWND FindTop(DWORD pid, const wchar_t* cls, const wchar_t* caption) {
    TopSearch search = {pid, cls, caption, nullptr};
    EnumWindows(&MatchTop, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitTop(DWORD pid, const wchar_t* cls, const wchar_t* caption, DWORD ms) {
    HWND wnd = nullptr;
    WaitFor([&] { return (wnd = FindTop(pid, cls, caption)) != nullptr; }, ms);
    return wnd;
}

BOOL CALLBACK AddChild(HWND wnd, LPARAM param) {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(wnd);
    return TRUE;
}

std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> out;
    EnumChildWindows(parent, &AddChild, reinterpret_cast<LPARAM>(&out));
    return out;
}

int Height(HWND wnd) {
    RECT rect = {};
    GetWindowRect(wnd, &rect);
    return rect.bottom - rect.top;
}

// Memory in the other process for the list's and the tree's item records.
class RemoteBlock {
public:
    RemoteBlock(HANDLE process, size_t size) : process_(process), size_(size) {
        at_ = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~RemoteBlock() {
        if (at_) VirtualFreeEx(process_, at_, 0, MEM_RELEASE);
    }
    char* at() const { return static_cast<char*>(at_); }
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

std::vector<std::wstring> ListRows(HANDLE process, HWND list) {
    std::vector<std::wstring> rows;
    int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    RemoteBlock block(process, sizeof(LVITEMW) + 2048 * sizeof(wchar_t));
    for (int i = 0; i < count; ++i) {
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        item.pszText = reinterpret_cast<wchar_t*>(block.at() + sizeof(LVITEMW));
        item.cchTextMax = 2048;
        wchar_t text[2048] = {};
        block.Write(0, &item, sizeof item);
        SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(block.at()));
        block.Read(sizeof(LVITEMW), text, sizeof text - sizeof(wchar_t));
        rows.push_back(text);
    }
    return rows;
}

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
    if (parent) SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent));
    HTREEITEM item = reinterpret_cast<HTREEITEM>(
        parent ? SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(parent))
               : SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    for (; item; item = reinterpret_cast<HTREEITEM>(
                     SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
        std::wstring text = TreeItemText(process, tree, item);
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
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DWORD stride = ((width * 3 + 3) / 4) * 4, size = stride * height;
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    file.bfSize = file.bfOffBits + size;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", ++g_shot);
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
const wchar_t kDialogClass[] = L"#32770";
constexpr int IDC_FILE_LIST = 1001, IDC_SCAN = 1002, IDC_STATUS = 1004;

struct Program {
    PROCESS_INFORMATION pi = {};
    HWND dialog = nullptr;

    bool Start(const std::wstring& exe) {
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        std::wstring command = L"\"" + exe + L"\"";
        std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
        return CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                              folder.c_str(), &si, &pi) != 0;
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
        Kill();
        if (pi.hProcess) CloseHandle(pi.hProcess);
        if (pi.hThread) CloseHandle(pi.hThread);
    }
};

// A message box of the program with this caption: its text; pressing OK closes it.
bool AnswerMessageBox(DWORD pid, const wchar_t* caption, std::wstring* text, DWORD ms = 30000,
                      const char* shot = nullptr) {
    HWND box = WaitTop(pid, kDialogClass, caption, ms);
    if (box == nullptr) return false;
    Sleep(300);
    text->clear();
    for (HWND child : Children(box))
        if (ClassOf(child) == L"Static" && !TextOf(child).empty()) *text = TextOf(child);
    if (shot) Screenshot(shot);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return WaitFor([&] { return !IsWindow(box); }, 10000);
}

std::string ReadBytes(const std::wstring& path, bool* ok) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    *ok = file != INVALID_HANDLE_VALUE;
    std::string bytes;
    if (!*ok) return bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, buffer + got);
    CloseHandle(file);
    return bytes;
}

std::wstring Join(const std::wstring& folder, const wchar_t* name) { return folder + L"\\" + name; }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
bool IsFolder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void Clear(const std::wstring& folder) {
    for (const wchar_t* name : {L"Delvora.dll", L"Delvora.dll_Orvane"}) {
        std::wstring path = Join(folder, name);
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
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    const std::wstring dll = Join(folder, L"Delvora.dll");
    const std::wstring aside = Join(folder, L"Delvora.dll_Orvane");
    bool ok = false;
    const std::string built = ReadBytes(builtDll, &ok);
    Check(ok && !built.empty(), "the built library can be read");
    const std::wstring appName = L"Restavo";

    {  // A folder in the library's place is moved aside and the library is written.
        Clear(folder);
        CreateDirectoryW(dll.c_str(), nullptr);
        SetFileAttributesW(dll.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        Program p;
        Check(p.Start(exe) && p.WaitDialog(), "start with a folder named Delvora.dll: the dialog opens");
        Check(IsFolder(aside), "the folder was moved aside to Delvora.dll_Orvane");
        Check(ReadBytes(dll, &ok) == built && ok, "the library was written byte for byte");
        PostMessageW(p.dialog, WM_CLOSE, 0, 0);
        Check(p.Ended(10000), "closing the dialog ends the process");
    }
    {  // A read-only, hidden library file is replaced.
        Clear(folder);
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
        CreateDirectoryW(aside.c_str(), nullptr);
        Program p;
        std::wstring text;
        Check(p.Start(exe) && AnswerMessageBox(p.pi.dwProcessId, appName.c_str(), &text, 30000,
                                               "startup-blocked-folder"),
              "a folder that cannot be moved aside: a message box");
        CheckText(text, kEmptyFolderText, "its text");
        Check(p.Ended(10000), "and the process ends");
        Check(IsFolder(dll), "the blocking folder is still there");
        RemoveDirectoryW(dll.c_str());
        RemoveDirectoryW(aside.c_str());
    }
    {  // A library file that cannot be deleted (held open without delete sharing).
        Clear(folder);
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
    {  // A second instance: the running-message, and the first instance's library untouched.
        Clear(folder);
        Program first;
        Check(first.Start(exe) && first.WaitDialog(), "the first instance runs");
        WIN32_FILE_ATTRIBUTE_DATA before = {}, after = {};
        GetFileAttributesExW(dll.c_str(), GetFileExInfoStandard, &before);
        // A file the second start would have to clear: held open by this process as a loaded
        // library would be; the second start must not even try.
        HANDLE hold = CreateFileW(dll.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
        Check(CompareFileTime(&before.ftLastWriteTime, &after.ftLastWriteTime) == 0 &&
                  ReadBytes(dll, &ok) == built,
              "the first instance's library was not rewritten");
        Check(IsWindow(first.dialog) && !first.Ended(0), "the first instance still runs");
        PostMessageW(first.dialog, WM_CLOSE, 0, 0);
        Check(first.Ended(10000), "the first instance ends when closed");
    }
}

// The dialog's first state and the nothing-found path.  ARGS: the program's path.
void NothingFoundScenario(const std::wstring& exe) {
    Program p;
    Check(p.Start(exe) && p.WaitDialog(), "the dialog opens");
    Sleep(500);
    Check(Height(p.dialog) == 80, "the first state is 80 pixels tall");
    Check(p.Offers(IDC_SCAN) && TextOf(p.Item(IDC_SCAN)) == L"扫描", "it offers one button, \"扫描\"");
    Check(!IsWindowVisible(p.Item(IDCANCEL)) && !IsWindowVisible(p.Item(IDC_FILE_LIST)) &&
              !IsWindowVisible(p.Item(IDC_STATUS)),
          "the restore button, the list and the status are hidden");
    Screenshot("initial");

    // Esc in the first state does nothing.
    PostMessageW(p.dialog, WM_KEYDOWN, VK_ESCAPE, 0);
    Sleep(500);
    Check(FindTop(p.pi.dwProcessId, kDialogClass, nullptr) == p.dialog && Height(p.dialog) == 80,
          "Esc in the first state opens nothing");

    p.Click(IDC_SCAN);
    Check(WaitFor([&] { return p.Status() == L"您的电脑中没有需要恢复的文件"; }, 120000),
          "nothing found: \"您的电脑中没有需要恢复的文件\"");
    Check(Height(p.dialog) == 410, "the window is 410 pixels tall");
    Check(p.Offers(IDC_SCAN) && !IsWindowVisible(p.Item(IDCANCEL)), "\"扫描\" is offered again");
    Check(IsWindowVisible(p.Item(IDC_FILE_LIST)) &&
              SendMessageW(p.Item(IDC_FILE_LIST), LVM_GETITEMCOUNT, 0, 0) == 0,
          "the empty list is shown");
    Screenshot("nothing-found");

    // Enter starts the next scan: the default button.
    PostMessageW(p.dialog, WM_KEYDOWN, VK_RETURN, 0);
    Check(WaitFor([&] { return !p.Offers(IDC_SCAN); }, 5000) ||
              p.Status() == L"您的电脑中没有需要恢复的文件",
          "Enter starts a scan");
    Check(WaitFor([&] { return p.Offers(IDC_SCAN); }, 120000) &&
              p.Status() == L"您的电脑中没有需要恢复的文件",
          "the second scan also finds nothing");
    PostMessageW(p.dialog, WM_CLOSE, 0, 0);
    Check(p.Ended(10000), "closing ends the process");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: Driver SCENARIO OUTDIR PROGRAM BUILT-LIBRARY\n");
        return 2;
    }
    std::wstring scenario = argv[1];
    g_outDir = argv[2];
    CreateDirectoryW(g_outDir.c_str(), nullptr);
    if (argc < 5) {
        std::fprintf(stderr, "missing the program's and the built library's paths\n");
        return 2;
    }
    if (scenario == L"startup")
        StartupScenario(argv[3], argv[4]);
    else if (scenario == L"nothing-found")
        NothingFoundScenario(argv[3]);
    else {
        std::fprintf(stderr, "unknown scenario or missing arguments\n");
        return 2;
    }
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
