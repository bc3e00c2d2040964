// The POSIX stand-in: no system libraries can be loaded (as when a DLL is missing), and the
// module's resources are the bytes that the build embedded from resources/.
#include <mutex>
#include <set>
#include <string>

#include "platform/Library.h"
#include "platform/WinApi.h"

namespace plat {

namespace posix {
extern const TEmbeddedResource kEmbeddedResources[];  // generated; ends with a null name
}

namespace {
std::mutex gMutex;
std::set<std::u16string>& Hidden() {
    static auto* hidden = new std::set<std::u16string>;
    return *hidden;
}
}  // namespace

uint32_t GetVersionPlatformId() { return VER_PLATFORM_WIN32_NT_; }

THModule LoadLibraryW(const char16_t*) {
    SetLastError(ERROR_MOD_NOT_FOUND_);
    return 0;
}

void* GetProcAddress(THModule, const char*) { return nullptr; }

bool FreeLibrary(THModule module) { return module != 0; }

bool LoadModuleResource(const char16_t* name, uint16_t type, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (!name) return false;
    std::lock_guard<std::mutex> lock(gMutex);
    if (Hidden().count(name)) return false;
    for (const posix::TEmbeddedResource* r = posix::kEmbeddedResources; r->name; ++r) {
        if (r->type == type && std::u16string(r->name) == name) {
            bytes.assign(r->data, r->data + r->size);
            return true;
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND_);
    return false;
}

namespace posix {
void SetResourceHidden(const char16_t* name, bool hidden) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (hidden) Hidden().insert(name);
    else Hidden().erase(name);
}
}  // namespace posix

}  // namespace plat
