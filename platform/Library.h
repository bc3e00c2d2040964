// Loaded libraries, the Windows platform identifier and the resources of the running module.
// The POSIX side has no loadable system libraries: LoadLibraryW fails as for a missing DLL,
// except for the modules that tests register (posix::RegisterModule).
#pragma once

#include <cstdint>
#include <map>
#include <string>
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
// The full path of a module's file (0: the running program) into buffer, cut to size - 1
// characters and a NUL; answers the characters written, 0 on failure.
uint32_t GetModuleFileNameW(THModule module, char16_t* buffer, uint32_t size);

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

// A loadable library of the stand-in: its exports by name.
using TExportTable = std::map<std::string, void*>;
// LoadLibraryW(path) answers a module when a file exists at the drive path and its leaf name,
// compared without regard to case (A to Z), is registered; GetProcAddress then answers the
// table's entries and null for any other name. Registering a leaf name again replaces its table.
void RegisterModule(const std::u16string& leafName, const TExportTable& exports);
void UnregisterModule(const std::u16string& leafName);
// What GetModuleFileNameW(0) answers (a drive path such as p:\Restavo.exe); empty: fails.
void SetModuleFileName(const std::u16string& path);
}  // namespace posix

}  // namespace plat
