/*
 * Passes module loading, symbol lookup and file-name queries on to Win32, and copies embedded
 * resources out of the module that contains this code. Module handles are recast, not wrapped, so
 * whoever loads a library also has to free it. The posix functions have empty bodies here, so
 * calling them changes nothing.
 */
#include "platform/Library.h"

#include <windows.h>

#include <cstring>

namespace plat {

uint32_t GetVersionPlatformId() {
    OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof info);
    // GetVersionExW reads this size to learn which structure it was given and fails when it is not
    // set.
    info.dwOSVersionInfoSize = sizeof info;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    if (!::GetVersionExW(&info)) return 0;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return info.dwPlatformId;
}

THModule LoadLibraryW(const char16_t* name) {
    return reinterpret_cast<THModule>(::LoadLibraryW(reinterpret_cast<const wchar_t*>(name)));
}

void* GetProcAddress(THModule module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

bool FreeLibrary(THModule module) { return ::FreeLibrary(reinterpret_cast<HMODULE>(module)); }

uint32_t GetModuleFileNameW(THModule module, char16_t* buffer, uint32_t size) {
    return ::GetModuleFileNameW(reinterpret_cast<HMODULE>(module),
                                reinterpret_cast<wchar_t*>(buffer), size);
}

bool LoadModuleResource(const char16_t* name, uint16_t type, std::vector<uint8_t>& bytes) {
    // Emptied first, so that a failed lookup does not leave an earlier resource's bytes with the
    // caller.
    bytes.clear();
    HMODULE self = nullptr;
    // The function's own address picks the module that holds it, which may be a DLL rather than
    // the process's program. With the unchanged-refcount flag, self needs no FreeLibrary.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&LoadModuleResource), &self))
        return false;
    HRSRC res = ::FindResourceW(self, reinterpret_cast<const wchar_t*>(name), MAKEINTRESOURCEW(type));
    if (!res) return false;
    HGLOBAL global = ::LoadResource(self, res);
    DWORD size = ::SizeofResource(self, res);
    const void* data = global ? ::LockResource(global) : nullptr;
    if (!data) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    // The locked data belongs to the module and goes away with it, hence the copy.
    bytes.assign(p, p + size);
    return true;
}

namespace posix {
void SetResourceHidden(const char16_t*, bool) {}
void RegisterModule(const std::u16string&, const TExportTable&) {}
void UnregisterModule(const std::u16string&) {}
void SetModuleFileName(const std::u16string&) {}
}  // namespace posix

}  // namespace plat
