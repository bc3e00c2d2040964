// What the bridge's tests share: a stand-in for the dialog (a window whose messages one thread
// collects, setting the bridge's scan-done event when a drive's scan ends, as the dialog does)
// and a fake engine (a tree of items built by the test, bound directly into a bridge).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/posix/PosixDrives.h"
#endif

#include "engine/TypesDefine.h"
#include "platform/FileSystem.h"
#include "tool/EngineBridge.h"
#include "tool/ScanRecords.h"

// Makes bridges of a test's own, besides the process-wide one, and ends the match records
// that a bridge made (the program never does).
class CEngineBridgeTestAccess {
public:
    static CEngineBridge* Make() { return new CEngineBridge; }
    static void ReleaseMatches(CEngineBridge& bridge) { bridge.ReleaseMatchRecords(); }
    // Indexes g_encryptedFiles as the engine pass does before its first drive.
    static void IndexRecords(CEngineBridge& bridge) { bridge.IndexEncryptedFiles(); }
};

namespace tooltest {

struct Posted {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const Posted& o) const {
        return msg == o.msg && wParam == o.wParam && lParam == o.lParam;
    }
};

inline constexpr uint32_t kEngineScanDone = 5124, kEngineScanStop = 5128, kEngineScanError = 5136;
inline constexpr uint32_t kDrainMessage = 0x8000 + 77;  // WM_APP + 77, never kept

// Plays the dialog's part for the bridge: its window receives the engine's and the program's
// messages; the engine's end-of-scan messages set the bridge's scanDoneEvent; every message is
// kept in arrival order.
class DialogStandIn {
public:
    explicit DialogStandIn(CEngineBridge& bridge) : bridge_(bridge) {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return window_ != 0; });
    }
    ~DialogStandIn() {
        stop_ = true;
#if defined(_WIN32)
        PostMessageW(reinterpret_cast<HWND>(window_), WM_CLOSE, 0, 0);
#endif
        thread_.join();
    }
    plat::THwnd Window() const { return window_; }

    // Everything posted so far, once the window has taken it; the list is emptied.
    std::vector<Posted> Take() {
        drained_ = false;
        plat::PostMessageW(window_, kDrainMessage, 0, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return drained_.load(); });
        std::vector<Posted> out(messages_.begin(), messages_.end());
        messages_.clear();
        return out;
    }

private:
    void Handle(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
        if (msg == kDrainMessage) {
            std::lock_guard<std::mutex> lock(mutex_);
            drained_ = true;
            changed_.notify_all();
            return;
        }
        if ((msg == kEngineScanDone || msg == kEngineScanStop || msg == kEngineScanError) &&
            bridge_.scanDoneEvent)
            plat::SetEvent(bridge_.scanDoneEvent);
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(Posted{msg, wParam, lParam});
    }

#if defined(_WIN32)
    static LRESULT CALLBACK Proc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<DialogStandIn*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
        if (msg == WM_CLOSE) {
            DestroyWindow(wnd);
            PostQuitMessage(0);
            return 0;
        }
        if (self && msg >= WM_USER) {
            self->Handle(msg, wParam, lParam);
            return 0;
        }
        return DefWindowProcW(wnd, msg, wParam, lParam);
    }
    void Run() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"BridgeDialogStandIn";
        RegisterClassW(&wc);
        HWND wnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
        SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            window_ = reinterpret_cast<plat::THwnd>(wnd);
            changed_.notify_all();
        }
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    }
#else
    void Run() {
        plat::THwnd wnd = plat::posix::CreateWindowQueue();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            window_ = wnd;
            changed_.notify_all();
        }
        while (!stop_) {
            plat::posix::Message m;
            if (plat::posix::GetQueuedMessage(wnd, &m, std::chrono::milliseconds(20)))
                Handle(m.msg, m.wParam, m.lParam);
        }
        plat::posix::DestroyWindowQueue(wnd);
    }
#endif

    CEngineBridge& bridge_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Posted> messages_;
    std::atomic<bool> drained_{false};
    std::atomic<bool> stop_{false};
    plat::THwnd window_ = 0;
};

// A whole file through the platform layer (a drive path); empty when it cannot be read.
inline std::vector<uint8_t> ReadWholeFile(const std::u16string& path) {
    std::vector<uint8_t> bytes;
    plat::THandle h = plat::CreateFileW(path.c_str(), plat::GENERIC_READ_, plat::FILE_SHARE_READ_,
                                        plat::OPEN_EXISTING_, 0);
    if (h == plat::INVALID_HANDLE) return bytes;
    int64_t size = 0;
    plat::GetFileSizeEx(h, &size);
    bytes.resize(size_t(size));
    uint32_t read = 0;
    if (size > 0) plat::ReadFile(h, bytes.data(), uint32_t(size), &read);
    bytes.resize(read);
    plat::CloseHandle(h);
    return bytes;
}

// Writes bytes as the whole file at path; false when it could not be written completely.
inline bool WriteWholeFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
    plat::THandle h = plat::CreateFileW(path.c_str(), plat::GENERIC_WRITE_, 0, plat::CREATE_ALWAYS_, 0);
    if (h == plat::INVALID_HANDLE) return false;
    uint32_t written = 0;
    if (!bytes.empty()) plat::WriteFile(h, bytes.data(), uint32_t(bytes.size()), &written);
    plat::CloseHandle(h);
    return written == bytes.size();
}

// The program keeps its scan records for the life of the process; a test that made some
// frees them and empties the containers (matches a test made itself are its own to free).
inline void FreeScanRecords(CEngineBridge& bridge) {
    CEngineBridgeTestAccess::ReleaseMatches(bridge);
    for (auto& [size, e] : g_encryptedFiles) {
        delete[] e->keyBlob;
        delete e;
    }
    g_encryptedFiles.clear();
    for (TempCopy* c : g_tempCopies) delete c;
    g_tempCopies.clear();
}

// The entry points and load state of a bridge, to put back after a test bound a fake.
struct SavedBinding {
    SavedBinding() = default;
    explicit SavedBinding(const CEngineBridge& b) : copy(b.initEngine, b.scanDisk, b.getCurrentDiskRoot, b.getSubFileCount, b.getSubFileInfo, b.restoreFile, b.getFileFullPath, b.restoreSingleFile, b.module, b.bound, b.notifyWnd) {}
    void Restore(CEngineBridge& b) const {
        std::tie(b.initEngine, b.scanDisk, b.getCurrentDiskRoot, b.getSubFileCount,
                 b.getSubFileInfo, b.restoreFile, b.getFileFullPath, b.restoreSingleFile,
                 b.module, b.bound, b.notifyWnd) = copy;
    }
    std::tuple<CEngineBridge::InitEngineFn, CEngineBridge::ScanDiskFn,
               CEngineBridge::GetCurrentDiskRootFn, CEngineBridge::GetSubFileCountFn,
               CEngineBridge::GetSubFileInfoFn, CEngineBridge::RestoreFileFn,
               CEngineBridge::GetFileFullPathFn, CEngineBridge::RestoreSingleFileFn,
               plat::THModule, bool, plat::THwnd>
        copy{};
};

// A fake engine over a tree of items that a test builds; one at a time (FakeEngine::current).
struct FakeEngine {
    struct Restored {
        delvora::PFileInfo item;
        std::u16string name;  // the item's Name when RestoreSingleFile was called
        std::u16string destination;
    };

    FakeEngine() { current = this; }
    ~FakeEngine() { current = nullptr; }

    // A new item under parent (null: a drive's root, made with MakeRoot). Without fullPath its
    // path follows the engine's rule: the root's is its name ("c:"), a child's is its
    // parent's path, "\" and its name.
    delvora::PFileInfo Add(delvora::PFileInfo parent, const std::u16string& name, int64_t size,
                           bool isDir = false,
                           std::optional<std::u16string> fullPath = std::nullopt) {
        items.emplace_back();
        delvora::PFileInfo item = &items.back();
        size_t n = std::min<size_t>(name.size(), 255);
        std::copy(name.begin(), name.begin() + n, item->Name);
        item->Size = size;
        item->IsDir = isDir;
        item->Parent = parent;
        if (parent) children[parent].push_back(item);
        if (fullPath) paths[item] = *fullPath;
        return item;
    }
    delvora::PFileInfo MakeRoot(char16_t letter) {
        delvora::PFileInfo root = Add(nullptr, std::u16string{letter, u':'}, 0, true);
        roots[letter] = root;
        return root;
    }
    // Binds the fake's entry points into a bridge, as a successful Load would.
    void Bind(CEngineBridge& bridge) {
        bridge.initEngine = &InitEngine;
        bridge.scanDisk = &ScanDisk;
        bridge.getCurrentDiskRoot = &GetCurrentDiskRoot;
        bridge.getSubFileCount = &GetSubFileCount;
        bridge.getSubFileInfo = &GetSubFileInfo;
        bridge.restoreFile = &RestoreFile;
        bridge.getFileFullPath = &GetFileFullPath;
        bridge.restoreSingleFile = &RestoreSingleFile;
        bridge.bound = true;
    }

    static int32_t ENGINE_API InitEngine(uintptr_t wnd) {
        current->notifyWnd = wnd;
        ++current->initCalls;
        return 0;
    }
    // Scans "at once": the end of the scan is posted before ScanDisk returns. A letter of
    // refused answers E_ACCESSDENIED and posts nothing, as the engine does without its object.
    static int32_t ENGINE_API ScanDisk(uint32_t letter) {
        current->scanned.push_back(char16_t(letter));
        if (current->refused.count(char16_t(letter))) return int32_t(0x80070005u);
        current->currentDrive = char16_t(letter);
        plat::PostMessageW(current->notifyWnd,
                           current->roots.count(char16_t(letter)) ? kEngineScanDone : kEngineScanError,
                           0, 0);
        return 0;
    }
    static delvora::PFileInfo ENGINE_API GetCurrentDiskRoot() {
        auto it = current->roots.find(current->currentDrive);
        return it == current->roots.end() ? nullptr : it->second;
    }
    static int32_t ENGINE_API GetSubFileCount(delvora::PFileInfo item) {
        if (current->onCount) current->onCount(item);
        auto it = current->children.find(item);
        return it == current->children.end() ? 0 : int32_t(it->second.size());
    }
    static delvora::PFileInfo ENGINE_API GetSubFileInfo(delvora::PFileInfo item, int32_t i) {
        auto it = current->children.find(item);
        if (it == current->children.end() || i < 0 || size_t(i) >= it->second.size()) return nullptr;
        return it->second[size_t(i)];
    }
    static void ENGINE_API RestoreFile(delvora::PFileInfo*, int32_t, const char16_t*) {
        ++current->restoreFileCalls;
    }
    std::u16string PathOf(delvora::PFileInfo item) const {
        std::u16string path;
        for (delvora::PFileInfo p = item; p; p = p->Parent) {
            auto given = paths.find(p);
            std::u16string head = given != paths.end() ? given->second : std::u16string(p->Name);
            path = p == item ? head : head + u"\\" + path;
            if (given != paths.end()) break;
        }
        return path;
    }
    static int32_t ENGINE_API GetFileFullPath(delvora::PFileInfo item, char16_t* out, int32_t n) {
        const std::u16string p = current->PathOf(item);
        size_t k = std::min<size_t>(p.size(), size_t(n));
        std::copy(p.begin(), p.begin() + k, out);
        out[k] = 0;
        return 0;
    }
    static void ENGINE_API RestoreSingleFile(delvora::PFileInfo item, const char16_t* dest) {
        current->restored.push_back(Restored{item, item ? std::u16string(item->Name) : u"",
                                             dest ? std::u16string(dest) : u""});
    }

    static inline FakeEngine* current = nullptr;
    std::deque<delvora::TFileInfo> items;  // stable addresses, zero-filled
    std::map<delvora::PFileInfo, std::vector<delvora::PFileInfo>> children;
    std::map<delvora::PFileInfo, std::u16string> paths;
    std::map<char16_t, delvora::PFileInfo> roots;
    std::vector<char16_t> scanned;
    std::set<char16_t> refused;
    void (*onCount)(delvora::PFileInfo folder) = nullptr;  // told of each GetSubFileCount
    std::vector<Restored> restored;
    char16_t currentDrive = 0;
    uintptr_t notifyWnd = 0;
    int initCalls = 0;
    int restoreFileCalls = 0;
};

}  // namespace tooltest
