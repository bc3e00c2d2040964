#include "tool/app/SalvixDlg.h"

#include <shlobj.h>

#include <atomic>
#include <new>

#include "engine/TypesDefine.h"
#include "tool/EngineBridge.h"
#include "tool/Messages.h"
#include "tool/RestoreThread.h"
#include "tool/ScanRecords.h"
#include "tool/Search.h"
#include "tool/app/resource.h"

namespace {

using delvora::WM_ENGINE_RESTORE_ERROR;
using delvora::WM_ENGINE_SCAN_DONE;
using delvora::WM_ENGINE_SCAN_ERROR;
using delvora::WM_ENGINE_SCAN_STOP;

const wchar_t kBrowseTitle[] = L"建议选择U盘或者移动硬盘";
const wchar_t kNotUsbText[] = L"为避免再次感染病毒，建议将文件恢复到\nU盘或移动硬盘中，请重新选择";
const wchar_t kNotUsbCaption[] = L"警告";

// A restore thread runs. The engine keeps one restore's state in its one engine object, so a
// second restore never starts while this is set; the thread clears it when it ends.
std::atomic<bool> g_restoreRunning{false};

// The destructor of clear runs once RestoreThreadProc has returned, so the flag still blocks a new
// restore when the dialog already shows the final state but the thread has not ended.
UINT RestoreThreadEntry(LPVOID request) {
    struct Clear {
        ~Clear() { g_restoreRunning = false; }
    } clear;
    return RestoreThreadProc(request);
}

// The cast works because wchar_t has 16 bits on Windows. The pointer is valid only as long as the
// string, so a temporary may be passed only within the same full expression.
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

bool Found() { return g_tempCopies.size() + CEngineBridge::Instance().matches.size() > 0; }

// Tri::Unchanged, or a row without text, leaves that property of the control as the previous state
// set it.
void Apply(CWnd& control, const ControlRow& row) {
    if (row.shown != Tri::Unchanged) control.ShowWindow(row.shown == Tri::Yes ? SW_SHOWNORMAL : SW_HIDE);
    if (row.enabled != Tri::Unchanged) control.EnableWindow(row.enabled == Tri::Yes);
    if (row.text) control.SetWindowText(Wide(*row.text));
}

}  // namespace

// Done, stop and error share one handler, so each way an engine scan can end sets the same event.
// IDCANCEL is the restore button's ID, so the usual cancel command starts a restore here instead
// of closing the dialog.
BEGIN_MESSAGE_MAP(CSalvixDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_MESSAGE(WM_ENGINE_SCAN_DONE, OnEngineScanDone)
ON_MESSAGE(WM_ENGINE_SCAN_STOP, OnEngineScanDone)
ON_MESSAGE(WM_ENGINE_SCAN_ERROR, OnEngineScanDone)
ON_MESSAGE(WM_SCAN_FINISHED, OnScanFinished)
ON_MESSAGE(WM_COPY_PROGRESS, OnCopyProgress)
ON_MESSAGE(WM_MATCH_RESTORE_PROGRESS, OnMatchRestoreProgress)
ON_MESSAGE(WM_ENGINE_RESTORE_ERROR, OnEngineRestoreError)
ON_BN_CLICKED(IDC_SCAN, OnScanClicked)
ON_BN_CLICKED(IDCANCEL, OnRestoreClicked)
ON_WM_CLOSE()
ON_WM_TIMER()
END_MESSAGE_MAP()

CSalvixDlg::CSalvixDlg() : CDialog(IDD_MAIN_DIALOG, nullptr) {
    icon = ::LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

void CSalvixDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SCAN, scanButton);
    DDX_Control(dx, IDCANCEL, restoreButton);
    DDX_Control(dx, IDC_FILE_LIST, fileList);
    DDX_Control(dx, IDC_STATUS, statusText);
}

BOOL CSalvixDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);
    // Needs the control members, which the base class call above attaches through DoDataExchange.
    SetUiState(UI_STATE_INITIAL);
    CEngineBridge::Instance().notifyWnd = reinterpret_cast<plat::THwnd>(m_hWnd);
    return TRUE;
}

void CSalvixDlg::SetUiState(UiState state) {
    // The engine posts its errors from the restore thread before that thread's last progress
    // message, so both counts are complete when the restore reaches its end.
    const uint32_t notRestored = state == UI_STATE_DONE ? ItemsNotRestored() + engineRestoreErrors : 0;
    const UiRow row = UiRowFor(state, Found(), notRestored);
    Apply(scanButton, row.scanButton);
    Apply(restoreButton, row.restoreButton);
    Apply(fileList, row.fileList);
    Apply(statusText, row.statusText);
    if (row.windowHeight != 0) {
        RECT rect;
        GetWindowRect(&rect);
        SetWindowPos(nullptr, 0, 0, rect.right - rect.left, row.windowHeight,
                     SWP_NOZORDER | SWP_NOMOVE);
    }
    if (row.startAnimation) SetTimer(IDT_SCAN_ANIMATION, SCAN_ANIMATION_MS);

    if (state == UI_STATE_INITIAL) {
        // What lasts for the dialog's life: the buttons' font and the list's one column.
        LOGFONTW font = {};
        HFONT dialogFont = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT));
        if (dialogFont != nullptr && ::GetObjectW(dialogFont, sizeof font, &font) != 0) {
            font.lfHeight = 16;
            if (buttonFont.CreateFontIndirect(&font)) {
                scanButton.SetFont(&buttonFont, TRUE);
                restoreButton.SetFont(&buttonFont, TRUE);
            }
        }
        fileList.InsertColumn(0, L"文件名", LVCFMT_LEFT, 740, 0);
    }
}

void CSalvixDlg::OnSysCommand(UINT id, LPARAM lParam) { CDialog::OnSysCommand(id, lParam); }

void CSalvixDlg::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(&client);
    // Centres the icon, with the 1 rounding an odd remainder up: a client width of 37 and an icon
    // width of 32 give x = 3.
    int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(dc, x, y, icon);
    ::EndPaint(m_hWnd, &paint);
}

HCURSOR CSalvixDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(icon); }

// Runs on the window's thread, so the event is set only while the dialog keeps handling messages;
// code that waits for it must not block this thread.
LRESULT CSalvixDlg::OnEngineScanDone(WPARAM, LPARAM) {
    plat::THandle event = CEngineBridge::Instance().scanDoneEvent;
    if (event != 0) plat::SetEvent(event);
    return 0;
}

LRESULT CSalvixDlg::OnScanFinished(WPARAM, LPARAM) {
    // Without this the animation would go on writing over the text of the finished scan.
    KillTimer(IDT_SCAN_ANIMATION);
    SetUiState(UI_STATE_SCAN_OVER);
    // Holds back drawing while the rows go in; the unlock below must follow on every path.
    fileList.LockWindowUpdate();
    std::vector<std::u16string> paths;
    for (const TempCopy* copy : g_tempCopies)
        if (copy != nullptr) paths.push_back(copy->source);
    for (const EngineMatch* match : CEngineBridge::Instance().matches)
        if (match != nullptr) paths.push_back(match->encryptedPath);
    int index = 0;
    for (const std::u16string& path : FoundFileList(paths)) fileList.InsertItem(index++, Wide(path));
    CWnd::UnlockWindowUpdate();
    return 0;
}

// The percentage counts copies and matches together, so copying alone reaches 100 only when there
// are no matches. With 30 copies and 10 matches the last copy posts 100 * 30 / 40 = 75, and the
// engine's progress messages go on from there.
LRESULT CSalvixDlg::OnCopyProgress(WPARAM wParam, LPARAM) {
    const uint32_t percent = static_cast<uint32_t>(wParam);
    if (percent < 100)
        statusText.SetWindowText(Wide(RestoringText(percent)));
    else
        SetUiState(UI_STATE_DONE);
    return 0;
}

LRESULT CSalvixDlg::OnMatchRestoreProgress(WPARAM wParam, LPARAM lParam) {
    // The number of temporary copies goes in because the total of the restore includes them.
    const uint64_t percent =
        MatchRestorePercent(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam),
                            static_cast<uint32_t>(g_tempCopies.size()));
    if (percent < 100)
        statusText.SetWindowText(Wide(RestoringText(static_cast<uint32_t>(percent))));
    else
        SetUiState(UI_STATE_DONE);
    return 0;
}

// Counts messages and ignores their parameters; SetUiState adds the sum to CopiesNotRestored for
// the final state.
LRESULT CSalvixDlg::OnEngineRestoreError(WPARAM, LPARAM) {
    ++engineRestoreErrors;
    return 0;
}

bool CSalvixDlg::Offered(const CWnd& button) {
    return button.IsWindowVisible() && button.IsWindowEnabled();
}

void CSalvixDlg::OnScanClicked() {
    if (closing || !Offered(scanButton)) return;
    // Called before the thread starts, because SetUiState reads the containers that the scan is
    // about to change.
    SetUiState(UI_STATE_SCANNING);
    AfxBeginThread(&ScanThreadProc, m_hWnd, THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
}

void CSalvixDlg::OnRestoreClicked() {
    // Esc reaches here in every state; so does a second click while the browser is open.
    if (closing || !Offered(restoreButton) || choosingDestination || g_restoreRunning) return;
    std::wstring destination;
    // The browser runs its own message loop, so clicks and even WM_CLOSE can reach this object
    // before ChooseDestination returns.
    choosingDestination = true;
    bool accepted = ChooseDestination(&destination);
    choosingDestination = false;
    // A window closed while the browser was open starts nothing.
    if (!accepted || closing || m_hWnd == nullptr) return;

    SetUiState(UI_STATE_RESTORING);
    // Reset before the thread starts, so that no error of the new run is lost.
    engineRestoreErrors = 0;
    RestoreRequest* request = new (std::nothrow)
        RestoreRequest{std::u16string(reinterpret_cast<const char16_t*>(destination.c_str())),
                       reinterpret_cast<plat::THwnd>(m_hWnd)};
    if (request == nullptr) return;
    // Set before the thread is created: a short run could otherwise clear the flag first, and
    // setting it afterwards would block every later restore.
    g_restoreRunning = true;
    if (AfxBeginThread(&RestoreThreadEntry, request, THREAD_PRIORITY_NORMAL, 0, 0, nullptr) == nullptr) {
        // A started thread owns the request; when none started, it still belongs to this method.
        delete request;
        g_restoreRunning = false;
    }
}

bool CSalvixDlg::ChooseDestination(std::wstring* destination) {
    BROWSEINFOW browse = {};
    browse.hwndOwner = nullptr;
    browse.lpszTitle = kBrowseTitle;
    browse.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_EDITBOX;
    // Null when the user cancels. The returned item list is the caller's to release, which happens
    // as soon as its path has been taken.
    PIDLIST_ABSOLUTE chosen = ::SHBrowseForFolderW(&browse);
    if (chosen == nullptr) return false;
    wchar_t path[MAX_PATH] = {};
    BOOL gotPath = ::SHGetPathFromIDListW(chosen, path);
    ::CoTaskMemFree(chosen);
    if (!gotPath || closing || m_hWnd == nullptr) return false;
    // A refused folder ends the attempt with no state change, so the restore button stays
    // available for another choice.
    if (!IsUsbDestination(reinterpret_cast<const char16_t*>(path))) {
        ::MessageBoxW(m_hWnd, kNotUsbText, kNotUsbCaption, MB_ICONWARNING | MB_OK);
        return false;
    }
    *destination = path;
    return true;
}

void CSalvixDlg::OnClose() {
    // Set first because a dialog's default close handling issues the IDCANCEL command, which is
    // mapped to OnRestoreClicked; the flag turns it away there. As that command therefore no
    // longer ends the dialog, DestroyWindow has to.
    closing = true;
    KillTimer(IDT_SCAN_ANIMATION);
    CDialog::OnClose();
    DestroyWindow();
}

void CSalvixDlg::OnTimer(UINT_PTR id) {
    // Each tick shows the next frame; KillTimer in OnScanFinished or OnClose ends the sequence.
    if (id == IDT_SCAN_ANIMATION) statusText.SetWindowText(Wide(NextScanFrame()));
    CDialog::OnTimer(id);
}
