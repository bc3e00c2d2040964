// The POSIX stand-in: no system libraries can be loaded (as when a DLL is missing) but those
// that tests register, and the module's resources are the bytes that the build embedded from
// resources/.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "platform/ShellPath.h"
#include "platform/WinApi.h"

namespace plat {

namespace posix {
extern const TEmbeddedResource kEmbeddedResources[];  // generated; ends with a null name
}

namespace {
std::mutex gMutex;
// The set is built on first use and never destroyed, so a thread that still runs at exit can use
// it. Callers hold gMutex, which guards Modules too.
std::set<std::u16string>& Hidden() {
    static auto* hidden = new std::set<std::u16string>;
    return *hidden;
}

// byLeaf finds a module's handle and exports holds its functions by handle. They are separate maps
// so that a handle keeps working after its name has been removed.
struct Modules {
    std::map<std::u16string, THModule> byLeaf;  // leaf name folded A to Z -> module
    std::map<THModule, posix::TExportTable> exports;
    THModule next = 0x10000000;
    std::u16string programPath;
};
Modules& M() {
    static auto* modules = new Modules;  // outlives every thread
    return *modules;
}

// Reduces a path to the key of byLeaf: "C:\App\Foo.DLL" becomes "foo.dll", and a name without a
// slash is folded whole.
std::u16string FoldedLeaf(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    return plat::LowerAZ(slash == std::u16string::npos ? path : path.substr(slash + 1));
}
}  // namespace

uint32_t GetVersionPlatformId() { return VER_PLATFORM_WIN32_NT_; }

// Two things must hold: the path maps to an existing host file and its leaf name is registered.
// PathFileExistsW takes another lock, so it runs before gMutex is taken.
THModule LoadLibraryW(const char16_t* name) {
    std::u16string path = name ? name : u"";
    if (!path.empty() && PathFileExistsW(path.c_str())) {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = M().byLeaf.find(FoldedLeaf(path));
        if (it != M().byLeaf.end()) return it->second;
    }
    SetLastError(ERROR_MOD_NOT_FOUND_);
    return 0;
}

void* GetProcAddress(THModule module, const char* name) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto mod = M().exports.find(module);
    if (mod != M().exports.end() && name) {
        auto entry = mod->second.find(name);
        if (entry != mod->second.end()) return entry->second;
    }
    SetLastError(127);  // ERROR_PROC_NOT_FOUND
    return nullptr;
}

bool FreeLibrary(THModule module) { return module != 0; }

// The module argument is ignored. A path too long for the buffer is cut: with size 5 the caller
// gets 4 characters, a terminator and the answer 4.
uint32_t GetModuleFileNameW(THModule, char16_t* buffer, uint32_t size) {
    std::lock_guard<std::mutex> lock(gMutex);
    const std::u16string& path = M().programPath;
    if (path.empty() || !buffer || size == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND_);
        return 0;
    }
    uint32_t n = uint32_t(std::min<size_t>(path.size(), size - 1));
    std::copy(path.begin(), path.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

// The name is compared case-sensitively and the type must match as well. bytes is cleared first,
// so a failed call leaves it empty.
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

void RegisterModule(const std::u16string& leafName, const TExportTable& exports) {
    std::lock_guard<std::mutex> lock(gMutex);
    Modules& m = M();
    std::u16string leaf = FoldedLeaf(leafName);
    auto it = m.byLeaf.find(leaf);
    // Registering a known name again keeps its handle and replaces its exports. A new name gets
    // the counter's raised value, so the first handle is 0x10010000.
    THModule module = it != m.byLeaf.end() ? it->second : (m.next += 0x10000);
    m.byLeaf[leaf] = module;
    m.exports[module] = exports;
}

void UnregisterModule(const std::u16string& leafName) {
    std::lock_guard<std::mutex> lock(gMutex);
    // The exports stay, so handles already given out still resolve. Registering the name again
    // later creates a new handle.
    M().byLeaf.erase(FoldedLeaf(leafName));
}

void SetModuleFileName(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(gMutex);
    M().programPath = path;
}
}  // namespace posix

}  // namespace plat
