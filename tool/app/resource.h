// Identifiers of the program's resources and controls, shared by Restavo.rc and the code.
#pragma once

#define IDD_MAIN_DIALOG 102
#define IDR_MAINFRAME 128
#define IDR_ENGINE_DLL 131
#define IDC_FILE_LIST 1001
#define IDC_SCAN 1002
#define IDC_STATUS 1004
