// The application object of Restavo and what happens before the main dialog is shown.
#pragma once

#include "platform/afx/Afx.h"

class CSalvixApp : public CWinAppEx {
public:
    ~CSalvixApp() override = default;
    // Stops the decryptor, takes the single-instance mutex, writes the engine library next to
    // the program and runs the main dialog. Always FALSE: the application ends with the dialog.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CSalvixApp theApp;

// Clears the path Delvora.dll in the program's folder (a folder there is moved aside to the
// same path with "_Orvane" appended, a file is deleted) and writes the library resource there.
// S_OK, or E_FAIL when the path is unavailable, cannot be cleared or cannot be written.
HRESULT PrepareEngineFile();

// Writes resource 131 of the given type from the program's own module to path. True only when
// the whole resource was written; a partly written file stays until the next start.
bool WriteResourceToFile(const wchar_t* type, const wchar_t* path);
