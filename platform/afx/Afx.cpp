// The application framework over Win32: message maps, windows, dialogs, threads, start-up.
#include "platform/afx/Afx.h"

#include <process.h>

#include <new>

// ---- message maps

#define AFX_ENTRY(sigName, member)                                           \
    AFX_MSGMAP_ENTRY entry = {message, code, id, fn ? sigName : AfxSig_end, {}}; \
    entry.pfn.member = fn;                                                   \
    return entry;

// Overload resolution on the handler's type picks the signature tag and the pfn member, so
// OnWndMsg later calls through the type that was stored. A null handler gives the end tag that
// stops FindEntry, whichever overload is used.
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, AFX_PMSG fn) { AFX_ENTRY(AfxSig_cmd, cmd) }
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, LRESULT (CWnd::*fn)(WPARAM, LPARAM)) {
    AFX_ENTRY(AfxSig_lwl, lwl)
}
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, void (CWnd::*fn)()) { AFX_ENTRY(AfxSig_vv, vv) }
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, void (CWnd::*fn)(UINT_PTR)) {
    AFX_ENTRY(AfxSig_vw, vw)
}
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, void (CWnd::*fn)(UINT, LPARAM)) {
    AFX_ENTRY(AfxSig_vwl, vwl)
}
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, HCURSOR (CWnd::*fn)()) { AFX_ENTRY(AfxSig_hv, hv) }
#undef AFX_ENTRY

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {AfxEntry(0, 0, 0, AFX_PMSG(nullptr))};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

// Searches the most derived map first and then its bases; the first match wins, so a derived
// class's entry hides a base entry for the same message.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->baseMap ? map->baseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->entries; entry->sig != AfxSig_end; ++entry) {
            if (entry->message != message) continue;
            if (message == WM_COMMAND && (entry->code != code || entry->id != id)) continue;
            return entry;
        }
    }
    return nullptr;
}

// ---- fonts

BOOL CFont::CreateFontIndirect(const LOGFONTW* logFont) {
    // Frees the font held before, so a second call leaks nothing; if creation then fails, the
    // object holds no font.
    DeleteObject();
    handle_ = ::CreateFontIndirectW(logFont);
    return handle_ != nullptr;
}

BOOL CFont::DeleteObject() {
    if (handle_ == nullptr) return FALSE;
    BOOL deleted = ::DeleteObject(handle_);
    handle_ = nullptr;
    return deleted;
}

// ---- windows

HWND CWnd::Detach() {
    HWND wnd = m_hWnd;
    m_hWnd = nullptr;
    return wnd;
}

CString CWnd::GetWindowText() const {
    int length = ::GetWindowTextLengthW(m_hWnd);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    int copied = ::GetWindowTextW(m_hWnd, &text[0], length + 1);
    // GetWindowTextLengthW may report more than the real length, so the count actually copied
    // decides; this also drops the extra unit for the terminator.
    text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
    return CString(text);
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
    ::SendMessageW(m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(static_cast<HFONT>(*font)),
                   MAKELPARAM(redraw, 0));
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL,
                                                  reinterpret_cast<LPARAM>(icon)));
}

BOOL CWnd::DestroyWindow() {
    if (m_hWnd == nullptr) return FALSE;
    return ::DestroyWindow(m_hWnd);
}

// Passes on the message in current_, which AfxWndProc sets before it looks for a handler, so a
// call has meaning just while a handler runs.
LRESULT CWnd::Default() {
    if (superProc_ == nullptr) return ::DefWindowProcW(m_hWnd, current_.message, current_.wParam,
                                                       current_.lParam);
    return ::CallWindowProcW(superProc_, m_hWnd, current_.message, current_.wParam, current_.lParam);
}

// False tells AfxWndProc to run the window's former procedure. For WM_COMMAND the high word of
// wParam is the notification code and the low word the id: 0x00010005 means code 1, id 5.
bool CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const AFX_MSGMAP_ENTRY* entry =
        FindEntry(message, message == WM_COMMAND ? HIWORD(wParam) : 0,
                  message == WM_COMMAND ? LOWORD(wParam) : 0);
    if (entry == nullptr) return false;
    *result = 0;
    switch (entry->sig) {
    case AfxSig_lwl:
        *result = (this->*entry->pfn.lwl)(wParam, lParam);
        break;
    case AfxSig_vv:
        (this->*entry->pfn.vv)();
        break;
    case AfxSig_vw:
        (this->*entry->pfn.vw)(wParam);
        break;
    case AfxSig_vwl:
        (this->*entry->pfn.vwl)(static_cast<UINT>(wParam), lParam);
        break;
    case AfxSig_hv:
        *result = reinterpret_cast<LRESULT>((this->*entry->pfn.hv)());
        break;
    default:
        return false;  // a command handler of a non-window target: not a window's message
    }
    return true;
}

// The window keeps a plain pointer to this object, so the object must live until WM_NCDESTROY
// clears it. The pointer is stored before the procedure is replaced, because AfxWndProc finds the
// object through it.
void CWnd::SubclassWindow(HWND wnd) {
    m_hWnd = wnd;
    ::SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    superProc_ = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::AfxWndProc)));
}

LRESULT CALLBACK CWnd::AfxWndProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* self = reinterpret_cast<CWnd*>(::GetWindowLongPtrW(wnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(wnd, message, wParam, lParam);
    // The message being handled, for Default(); handlers may run nested message loops.
    struct Scope {
        CWnd* wnd;
        CurrentMessage saved;
        // Runs on an exception too, so an outer handler gets its own message back for Default().
        // It writes to the object, which a handler therefore must not delete.
        ~Scope() { wnd->current_ = saved; }
    } scope{self, self->current_};
    self->current_ = {message, wParam, lParam};
    LRESULT result = 0;
    try {
        if (!self->OnWndMsg(message, wParam, lParam, &result))
            result = ::CallWindowProcW(self->superProc_, wnd, message, wParam, lParam);
    } catch (...) {
        // No exception may leave a window procedure through the frames of Windows; the message
        // counts as handled with result 0.
        result = 0;
    }
    // This is the last message a window gets. The links are cut after the handler or former
    // procedure has run, as both may still need them; clearing m_hWnd also ends the loop in
    // DoModal.
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(wnd, GWLP_USERDATA, 0);
        self->m_hWnd = nullptr;
    }
    return result;
}

int CListCtrl::InsertColumn(int column, const wchar_t* heading, int format, int width, int subItem) {
    LVCOLUMNW col = {};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    col.fmt = format;
    col.cx = width;
    col.pszText = const_cast<wchar_t*>(heading);
    col.iSubItem = subItem;
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                                        reinterpret_cast<LPARAM>(&col)));
}

int CListCtrl::InsertItem(int index, const wchar_t* text) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<wchar_t*>(text);
    return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

int CListCtrl::GetItemCount() const {
    return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0));
}

// ---- dialogs

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // Binds once: later data exchanges, in either direction, leave an attached control alone.
    if (control.m_hWnd == nullptr) control.Attach(::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id));
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog() {
    // Runs DoDataExchange, where DDX_Control calls bind the controls; an override that uses them
    // must call this first.
    UpdateData(FALSE);
    return TRUE;
}

// Just records the result: the loop in DoModal sees the flag after the current message, and
// DoModal then destroys the window.
void CDialog::EndDialog(int result) {
    modalResult_ = result;
    endModal_ = true;
}

INT_PTR CALLBACK CDialog::AfxDlgProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // FALSE leaves the message to the default dialog handling. Messages that arrive before
    // WM_INITDIALOG end here, when no object is linked yet.
    if (message != WM_INITDIALOG) return FALSE;
    // From here on every message passes through the message map first; the dialog's own
    // procedure (this one, behind DefDlgProc) does nothing else.
    CDialog* dialog = reinterpret_cast<CDialog*>(lParam);
    dialog->SubclassWindow(wnd);
    try {
        return dialog->OnInitDialog();
    } catch (...) {
        return TRUE;
    }
}

INT_PTR CDialog::DoModal() {
    HWND parentWnd = parent_ ? parent_->m_hWnd : nullptr;
    // Reset before the window is created, since OnInitDialog runs inside CreateDialogParamW and
    // may already call EndDialog; the loop is then skipped. IDABORT remains if the window goes
    // away without EndDialog.
    endModal_ = false;
    modalResult_ = IDABORT;
    HWND wnd = ::CreateDialogParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(templateId_), parentWnd,
                                    &CDialog::AfxDlgProc, reinterpret_cast<LPARAM>(this));
    if (wnd == nullptr) return -1;
    // EnableWindow answers nonzero if the window was disabled before. A parent that was already
    // disabled, for instance by an outer dialog, is thus not enabled at the end.
    bool parentDisabled = parentWnd != nullptr && !::EnableWindow(parentWnd, FALSE);
    MSG msg;
    while (!endModal_ && m_hWnd != nullptr && ::IsWindow(wnd)) {
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) break;
        // WM_QUIT also concerns the loops outside this one, so it is posted again for the caller's
        // loop to see.
        if (got == 0) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        // IsDialogMessageW handles keys such as Tab and Enter and dispatches what it takes, so
        // dispatching again would deliver a message twice.
        if (!::IsDialogMessageW(wnd, &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    // The parent is enabled before the dialog is destroyed; otherwise Windows might activate a
    // window of another program.
    if (parentDisabled) ::EnableWindow(parentWnd, TRUE);
    if (m_hWnd != nullptr) DestroyWindow();
    return modalResult_;
}

// ---- threads

namespace {

// Belongs to the new thread once it runs: WorkerEntry closes the handle and deletes the object.
struct WorkerThread : CWinThread {
    AFX_THREADPROC proc;
    LPVOID param;
    HANDLE handle = nullptr;
    WorkerThread(AFX_THREADPROC p, LPVOID a) : proc(p), param(a) {}
};

unsigned __stdcall WorkerEntry(void* arg) {
    WorkerThread* thread = static_cast<WorkerThread*>(arg);
    UINT result = 0xFFFFFFFFu;
    try {
        result = thread->proc(thread->param);
    } catch (...) {
    }
    ::CloseHandle(thread->handle);
    delete thread;
    return result;
}

}  // namespace

// The returned object is deleted when proc ends. Once the thread is resumed, the pointer may be
// stale at any moment, so a caller can test it for null and no more.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT stackSize,
                           DWORD createFlags, LPSECURITY_ATTRIBUTES security) {
    WorkerThread* thread = new (std::nothrow) WorkerThread(proc, param);
    if (thread == nullptr) return nullptr;
    unsigned id = 0;
    // Started suspended so that the handle is stored before the thread can end and free itself.
    uintptr_t handle = _beginthreadex(security, stackSize, &WorkerEntry, thread, CREATE_SUSPENDED, &id);
    if (handle == 0) {
        delete thread;
        return nullptr;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    ::SetThreadPriority(thread->handle, priority);
    if ((createFlags & CREATE_SUSPENDED) == 0) ::ResumeThread(reinterpret_cast<HANDLE>(handle));
    return thread;
}

// ---- application

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp() { g_app = this; }

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

CWinApp* AfxGetApp() { return g_app; }

HINSTANCE AfxGetInstanceHandle() {
    return g_app && g_app->m_hInstance ? g_app->m_hInstance : ::GetModuleHandleW(nullptr);
}

int CWinApp::Run() {
    MSG msg;
    // Ends on WM_QUIT (0) and also on an error (-1), which a plain truth test would take for a
    // message.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return ExitInstance();
}

CString CWinApp::AppName() const {
    wchar_t path[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return CString(L"");
    std::wstring name(path, length);
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    // Cuts at the last dot alone: "C:\bin\tool.v2.exe" gives "tool.v2".
    size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return CString(name);
}

int AfxMessageBox(const wchar_t* text, UINT type, UINT helpId) {
    if ((type & MB_ICONMASK) == 0) {
        UINT buttons = type & MB_TYPEMASK;
        type |= (buttons == MB_OK || buttons == MB_OKCANCEL) ? MB_ICONEXCLAMATION : MB_ICONQUESTION;
    }
    HWND owner = nullptr;
    CString caption;
    if (CWinApp* app = AfxGetApp()) {
        caption = app->AppName();
        if (app->m_pMainWnd != nullptr && ::IsWindow(app->m_pMainWnd->m_hWnd))
            owner = app->m_pMainWnd->m_hWnd;
    }
    return ::MessageBoxW(owner, text, caption, type);
}

// The program's entry: the application object runs its start-up, then its loop when the
// start-up asks for one.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    // The application object has to be a global, so that its constructor has registered it by now.
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return -1;
    app->m_hInstance = instance;
    try {
        if (!app->InitInstance()) return app->ExitInstance();
        return app->Run();
    } catch (...) {
        return -1;
    }
}
