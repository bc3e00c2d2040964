/*
 * Takes the program from start to exit: it stops the ransomware's processes, refuses a second
 * instance, unpacks the engine library beside the executable and runs the main dialog modally.
 * PrepareEngineFile clears the library's path and hands it to WriteResourceToFile; InitInstance
 * turns a failure of either into a message box and ends the program.
 */
#include "tool/app/SalvixApp.h"

#include <commctrl.h>
#include <shlwapi.h>

#include <string>

#include "tool/EngineBridge.h"
#include "tool/win32/ProcessStop.h"
#include "tool/app/SalvixDlg.h"
#include "tool/app/resource.h"

namespace {

const wchar_t kMutexName[] = L"Salvix{FDAE8C5B-82BF-4c20-8F62-3006B8A9F650}";
const wchar_t kEmptyFolderText[] = L"请在把本工具放在空目录里面运行。";
const wchar_t kRunningText[] = L"本工具正在运行。";
constexpr UINT ID_HELP = 57670;

// The named mutex exists while a handle to it is open, so this one is kept until the dialog has
// closed.
HANDLE g_instanceMutex = nullptr;

// The scan thread's ending for a damaged library file: the framework's message box, then the
// whole process ends at once.
void EndWithDamagedLibrary() {
    AfxMessageBox(reinterpret_cast<const wchar_t*>(kDamagedLibraryText), MB_OK);
    ::TerminateProcess(::GetCurrentProcess(), 0);
}

}  // namespace

CSalvixApp theApp;

BEGIN_MESSAGE_MAP(CSalvixApp, CWinAppEx)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

BOOL CSalvixApp::InitInstance() {
    StopRansomProcesses();

    // The mutex is tested before the library file is touched, so that a second start never
    // clears or rewrites the library of the instance that runs.
    g_instanceMutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
    // GetLastError has to be read directly after CreateMutexW. A null handle does not stop the
    // start; the program then runs without the single-instance test.
    if (g_instanceMutex != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        AfxMessageBox(kRunningText, MB_OK);
        return FALSE;
    }

    if (FAILED(PrepareEngineFile())) {
        AfxMessageBox(kEmptyFolderText, MB_OK);
        if (g_instanceMutex != nullptr) ::CloseHandle(g_instanceMutex);
        return FALSE;
    }

    INITCOMMONCONTROLSEX controls = {8, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
    CWinAppEx::InitInstance();
    // Set before the dialog exists, because the scan thread that may need the handler is started
    // from the dialog.
    SetDamagedLibraryHandler(&EndWithDamagedLibrary);

    {
        CSalvixDlg dialog;
        m_pMainWnd = &dialog;
        dialog.DoModal();
        m_pMainWnd = nullptr;
    }
    if (g_instanceMutex != nullptr) ::CloseHandle(g_instanceMutex);
    // FALSE makes the framework exit without entering the application's own message loop, as
    // DoModal has already run one.
    return FALSE;
}

HRESULT PrepareEngineFile() {
    wchar_t path[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH - 1);
    // For a path that does not fit, GetModuleFileNameW returns the size it was given, so this
    // length means a cut path.
    if (length == 0 || length == MAX_PATH - 1) return E_FAIL;
    if (!::PathRemoveFileSpecW(path) || !::PathAppendW(path, L"Delvora.dll")) return E_FAIL;

    if (::PathFileExistsW(path)) {
        if (::PathIsDirectoryW(path)) {
            ::SetFileAttributesW(path, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
            std::wstring aside = std::wstring(path) + L"_Orvane";
            ::MoveFileW(path, aside.c_str());
        } else {
            ::SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(path);
        }
        // The calls above go unchecked because this test decides for them all: a library still in
        // use, or an "_Orvane" entry that blocks the move, leaves the path occupied.
        if (::PathFileExistsW(path)) return E_FAIL;
    }
    return WriteResourceToFile(L"DLL", path) ? S_OK : E_FAIL;
}

bool WriteResourceToFile(const wchar_t* type, const wchar_t* path) {
    HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_ENGINE_DLL), type);
    if (found == nullptr) return false;
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    DWORD size = ::SizeofResource(nullptr, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (data == nullptr) return false;

    if (::PathFileExistsW(path)) {
        if (::PathIsDirectoryW(path)) return false;
        ::SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
        if (!::DeleteFileW(path)) return false;
    }
    HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL wrote = ::WriteFile(file, data, size, &written, nullptr);
    ::CloseHandle(file);
    // WriteFile can succeed with fewer bytes than asked, so the count must match too.
    return wrote && written == size;
}
