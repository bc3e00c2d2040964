// Loaded libraries, the Windows platform identifier and the resources of the running module.
// The POSIX side has no loadable system libraries: LoadLibraryW fails as for a missing DLL.
#pragma once

#include <cstdint>
#include <vector>

namespace plat {

using THModule = uintptr_t;  // 0 = none
constexpr uint32_t VER_PLATFORM_WIN32_NT_ = 2;
constexpr uint32_t ERROR_MOD_NOT_FOUND_ = 126;
constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND_ = 1814;

// dwPlatformId of GetVersionExW (the POSIX stand-in answers VER_PLATFORM_WIN32_NT_).
uint32_t GetVersionPlatformId();
THModule LoadLibraryW(const char16_t* name);
void* GetProcAddress(THModule module, const char* name);
bool FreeLibrary(THModule module);

// The bytes of the resource Name of the numeric type Type ("#20" to the resource loader)
// in the module that holds this code (the engine library on Windows; the bytes the build
// embedded on POSIX). False when there is none.
bool LoadModuleResource(const char16_t* name, uint16_t type, std::vector<uint8_t>& bytes);

namespace posix {
// One embedded resource (the build generates the table from resources/).
struct TEmbeddedResource {
    const char16_t* name;
    uint16_t type;
    const uint8_t* data;
    uint32_t size;
};
// Tests: hides (or shows again) an embedded resource.
void SetResourceHidden(const char16_t* name, bool hidden);
}  // namespace posix

}  // namespace plat
