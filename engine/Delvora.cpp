// The library's main file: the units' load-time work and the loader's notifications.
#include "engine/Utils.h"

// After the engine's headers: windows.h defines macros that share their names.
#include <windows.h>

// The engine does its units' work when the library is loaded and unloaded, and nothing else
// before the first InitEngine.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: delvora::UtilsInitialize(); break;
        case DLL_PROCESS_DETACH: delvora::UtilsFinalize(); break;
        default: break;
    }
    return TRUE;
}
