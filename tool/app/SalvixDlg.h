// The program's only window: one button at a time, the animated scan status, the list of
// found files and the restore's progress.
#pragma once

#include <string>

#include "platform/afx/Afx.h"
#include "tool/DialogStates.h"

class CSalvixDlg : public CDialog {
public:
    CSalvixDlg();
    ~CSalvixDlg() override = default;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    // Applies the state's row of the state table to the controls, the height and the timer.
    void SetUiState(UiState state);

    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    LRESULT OnEngineScanDone(WPARAM wParam, LPARAM lParam);
    LRESULT OnScanFinished(WPARAM wParam, LPARAM lParam);
    LRESULT OnCopyProgress(WPARAM wParam, LPARAM lParam);
    LRESULT OnMatchRestoreProgress(WPARAM wParam, LPARAM lParam);
    LRESULT OnEngineRestoreError(WPARAM wParam, LPARAM lParam);
    void OnScanClicked();
    void OnRestoreClicked();
    void OnClose();
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()

private:
    // The folder browser and the USB test; true with the accepted folder in destination.
    bool ChooseDestination(std::wstring* destination);
    static bool Offered(const CWnd& button);

    HICON icon;
    CButton scanButton;
    CButton restoreButton;
    CListCtrl fileList;
    CStatic statusText;
    CFont buttonFont;
    // The folder browser is open (it has no owner, so the dialog still takes commands).
    bool choosingDestination = false;
    // The window is being closed: nothing starts any more.
    bool closing = false;
    // Items the engine reported as not fully restored during the current restore.
    uint32_t engineRestoreErrors = 0;
};
