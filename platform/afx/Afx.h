// A small application framework over Win32 in the manner of MFC: the application object and
// its start-up, a dialog with its modal loop and data exchange, message maps, a few control
// wrappers, fonts, strings, worker threads, the framework's message box and a critical section.
// Only what the program uses is here.
//
// Exceptions never cross user32: the window procedures and every thread entry catch them.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

// ---- strings

// A UTF-16 string with the few operations the program uses.
class CString {
public:
    CString() = default;
    CString(const wchar_t* text) : text_(text ? text : L"") {}
    CString(const std::wstring& text) : text_(text) {}
    operator const wchar_t*() const { return text_.c_str(); }
    const wchar_t* GetString() const { return text_.c_str(); }
    int GetLength() const { return static_cast<int>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    bool operator==(const CString& other) const { return text_ == other.text_; }

private:
    std::wstring text_;
};

// ---- objects and message maps

class CObject {
public:
    virtual ~CObject() = default;
};

class CCmdTarget;
class CWnd;
using AFX_PMSG = void (CCmdTarget::*)();

// How a message-map entry's handler is called.
enum AfxSig {
    AfxSig_end = 0,
    AfxSig_cmd,     // void () of any command target: ON_COMMAND
    AfxSig_lwl,     // LRESULT (WPARAM, LPARAM): ON_MESSAGE
    AfxSig_vv,      // void (): ON_BN_CLICKED, ON_WM_CLOSE, ON_WM_PAINT
    AfxSig_vw,      // void (UINT_PTR): ON_WM_TIMER
    AfxSig_vwl,     // void (UINT, LPARAM): ON_WM_SYSCOMMAND
    AfxSig_hv,      // HCURSOR (): ON_WM_QUERYDRAGICON
};

// A handler, kept under the type its entry's signature names.
union AfxHandler {
    AFX_PMSG cmd;
    LRESULT (CWnd::*lwl)(WPARAM, LPARAM);
    void (CWnd::*vv)();
    void (CWnd::*vw)(UINT_PTR);
    void (CWnd::*vwl)(UINT, LPARAM);
    HCURSOR (CWnd::*hv)();
};

struct AFX_MSGMAP_ENTRY {
    UINT message;  // the window message; WM_COMMAND for commands
    UINT code;     // the notification code of a command
    UINT id;       // the control or command id of a command
    AfxSig sig;
    AfxHandler pfn;
};

// One map entry; the handler's type fixes the signature it is called with.
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, AFX_PMSG fn);
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, LRESULT (CWnd::*fn)(WPARAM, LPARAM));
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, void (CWnd::*fn)());
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, void (CWnd::*fn)(UINT_PTR));
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, void (CWnd::*fn)(UINT, LPARAM));
AFX_MSGMAP_ENTRY AfxEntry(UINT message, UINT code, UINT id, HCURSOR (CWnd::*fn)());

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*baseMap)();
    const AFX_MSGMAP_ENTRY* entries;
};

#define DECLARE_MESSAGE_MAP()                          \
protected:                                             \
    static const AFX_MSGMAP* GetThisMessageMap();      \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                       \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                \
        using ThisClass [[maybe_unused]] = theClass;                                 \
        using TheBaseClass = baseClass;                                              \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                          \
            AfxEntry(0, 0, 0, AFX_PMSG(nullptr))};                                 \
        static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
        return &map;                                                               \
    }

#define ON_MESSAGE(message, fn) \
    AfxEntry(message, 0, 0, static_cast<LRESULT (CWnd::*)(WPARAM, LPARAM)>(&ThisClass::fn)),
#define ON_BN_CLICKED(id, fn) \
    AfxEntry(WM_COMMAND, BN_CLICKED, id, static_cast<void (CWnd::*)()>(&ThisClass::fn)),
#define ON_COMMAND(id, fn) AfxEntry(WM_COMMAND, 0, id, static_cast<AFX_PMSG>(fn)),
#define ON_WM_TIMER() \
    AfxEntry(WM_TIMER, 0, 0, static_cast<void (CWnd::*)(UINT_PTR)>(&ThisClass::OnTimer)),
#define ON_WM_CLOSE() AfxEntry(WM_CLOSE, 0, 0, static_cast<void (CWnd::*)()>(&ThisClass::OnClose)),
#define ON_WM_PAINT() AfxEntry(WM_PAINT, 0, 0, static_cast<void (CWnd::*)()>(&ThisClass::OnPaint)),
#define ON_WM_SYSCOMMAND() \
    AfxEntry(WM_SYSCOMMAND, 0, 0, static_cast<void (CWnd::*)(UINT, LPARAM)>(&ThisClass::OnSysCommand)),
#define ON_WM_QUERYDRAGICON() \
    AfxEntry(WM_QUERYDRAGICON, 0, 0, static_cast<HCURSOR (CWnd::*)()>(&ThisClass::OnQueryDragIcon)),

// The root of every message map: no entries.
class CCmdTarget : public CObject {
protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
    // The entry for a message (and, for WM_COMMAND, its code and id), searching this class's
    // map and then its bases'; null when none handles it.
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
};

// ---- windows

class CFont : public CObject {
public:
    ~CFont() override { DeleteObject(); }
    BOOL CreateFontIndirect(const LOGFONTW* logFont);
    BOOL DeleteObject();
    operator HFONT() const { return handle_; }

private:
    HFONT handle_ = nullptr;
};

class CWnd : public CCmdTarget {
public:
    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    void Attach(HWND wnd) { m_hWnd = wnd; }
    HWND Detach();

    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void SetWindowText(const wchar_t* text) { ::SetWindowTextW(m_hWnd, text); }
    CString GetWindowText() const;
    void GetWindowRect(RECT* rect) const { ::GetWindowRect(m_hWnd, rect); }
    void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
    BOOL SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags) {
        return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
    }
    void SetFont(CFont* font, BOOL redraw = TRUE);
    HICON SetIcon(HICON icon, BOOL bigIcon);
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse) { return ::SetTimer(m_hWnd, id, elapse, nullptr); }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    BOOL LockWindowUpdate() { return ::LockWindowUpdate(m_hWnd); }
    static void UnlockWindowUpdate() { ::LockWindowUpdate(nullptr); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    virtual BOOL DestroyWindow();

    // The processing the window would have had without this class: the window procedure that
    // was in place before, for the message being handled.
    LRESULT Default();

protected:
    // Handlers of the standard messages; each does the default processing.
    void OnTimer(UINT_PTR id) { Default(); }
    void OnClose() { Default(); }
    void OnPaint() { Default(); }
    void OnSysCommand(UINT id, LPARAM lParam) { Default(); }
    HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }

    // Routes a message through the message map; answers whether an entry handled it.
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // Installs this object's window procedure in front of the window's own.
    void SubclassWindow(HWND wnd);

    static LRESULT CALLBACK AfxWndProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam);

    WNDPROC superProc_ = nullptr;

private:
    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    CurrentMessage current_ = {0, 0, 0};
};

class CButton : public CWnd {};
class CStatic : public CWnd {};

class CListCtrl : public CWnd {
public:
    int InsertColumn(int column, const wchar_t* heading, int format, int width, int subItem);
    // Inserts a text-only item (LVIF_TEXT); answers its index or -1.
    int InsertItem(int index, const wchar_t* text);
    int GetItemCount() const;
};

// ---- dialogs

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// Binds a control of the dialog to its object.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr)
        : templateId_(templateId), parent_(parent) {}

    // Creates the dialog from its template and runs its modal loop until the window is
    // destroyed or EndDialog is called; answers EndDialog's result, or -1 when the dialog
    // could not be created (IDCANCEL when the window was destroyed).
    virtual INT_PTR DoModal();
    void EndDialog(int result);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

protected:
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* dx) {}

private:
    static INT_PTR CALLBACK AfxDlgProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam);

    UINT templateId_;
    CWnd* parent_;
    bool endModal_ = false;
    INT_PTR modalResult_ = -1;
};

// ---- application and threads

class CWinThread : public CCmdTarget {
public:
    CWnd* m_pMainWnd = nullptr;
};

using AFX_THREADPROC = UINT (*)(LPVOID);

// Starts a worker thread running proc(param). The thread object deletes itself when the thread
// ends; the caller keeps nothing of it. Exceptions end the thread with result 0xFFFFFFFF.
// Answers null when the thread cannot be started.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD createFlags = 0,
                           LPSECURITY_ATTRIBUTES security = nullptr);

class CWinApp : public CWinThread {
public:
    CWinApp();
    ~CWinApp() override;
    HINSTANCE m_hInstance = nullptr;

    // Start-up of the application; FALSE ends it without entering Run.
    virtual BOOL InitInstance() { return TRUE; }
    // The application's message loop until WM_QUIT; answers its exit code.
    virtual int Run();
    virtual int ExitInstance() { return 0; }

    // The program has no help file: the help command does nothing.
    void OnHelp() {}

    // The program's file name without folder and extension: the title of its message boxes.
    CString AppName() const;

protected:
    static const AFX_MSGMAP* GetThisMessageMap() { return CCmdTarget::GetThisMessageMap(); }
};

class CWinAppEx : public CWinApp {
protected:
    static const AFX_MSGMAP* GetThisMessageMap() { return CWinApp::GetThisMessageMap(); }
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();

// The framework's message box: owned by the application's main window when there is one, the
// program's name as caption, and MB_ICONEXCLAMATION added when the type names no icon.
int AfxMessageBox(const wchar_t* text, UINT type = MB_OK, UINT helpId = 0);

// A critical section that lives as long as its owner.
class CComAutoCriticalSection {
public:
    CComAutoCriticalSection() { InitializeCriticalSection(&section_); }
    ~CComAutoCriticalSection() { DeleteCriticalSection(&section_); }
    CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
    CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;
    void Lock() { EnterCriticalSection(&section_); }
    void Unlock() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};
