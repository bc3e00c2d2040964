// A folder tree for the program's tests, made through the platform layer so that the same
// test runs natively (below a POSIX drive's root) and under Wine (below the temporary
// folder of drive c:), with a window that receives posted messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/ShellPath.h"
#include "platform/Text.h"
#include "platform/WinApi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/posix/PosixDrives.h"
#include "support/PosixDrive.h"
#endif

namespace testsupport {

// FILETIME of Unix seconds.
inline plat::TFileTime FileTimeOf(int64_t unixSeconds) {
    uint64_t v = uint64_t(unixSeconds + 11644473600LL) * 10000000u;
    return plat::TFileTime{uint32_t(v), uint32_t(v >> 32)};
}

class FileTree {
public:
    // letter: the POSIX drive made for the tree (natively); under Wine the tree lies on c:.
    explicit FileTree(const std::string& name, char16_t letter = u's') {
#if defined(_WIN32)
        (void)letter;
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        root_ = u"c:\\";
        base_ = reinterpret_cast<const char16_t*>(temp) +
                plat::FromUtf8(name + "-" + std::to_string(GetCurrentProcessId())) + u"\\";
        base_[0] = plat::ToLowerAZ(base_[0]);  // as the walk of "c:\" spells it
#else
        drive_ = std::make_unique<TestDrive>(letter, "");
        root_ = std::u16string(1, letter) + u":\\";
        base_ = root_ + plat::FromUtf8(name) + u"\\";
#endif
        Dir(u"");
    }

    // Under Wine the tree lies in the shared c: and is removed with everything made in it.
    ~FileTree() {
#if defined(_WIN32)
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (!plat::DeleteFileW(Raw(it->first).c_str()) || it->second)
                plat::RemoveDirectoryW(Raw(it->first).c_str());
        }
#endif
    }
    FileTree(const FileTree&) = delete;
    FileTree& operator=(const FileTree&) = delete;

    // The drive's root ("x:\") and the tree's own folder (with a trailing backslash).
    const std::u16string& Root() const { return root_; }
    const std::u16string& Base() const { return base_; }
    std::u16string Path(const std::u16string& rel) const { return base_ + rel; }

    // Folders and files below the tree's folder (rel), or anywhere (absolute "x:\...").
    void Dir(const std::u16string& rel) {
        if (plat::CreateDirectoryW(Raw(Full(rel)).c_str())) made_.emplace_back(Full(rel), true);
    }
    // A file of the bytes given; with a length beyond them, the file is then made that long
    // without writing the rest (a sparse file where the file system has them).
    bool File(const std::u16string& rel, const std::string& bytes, int64_t mtime = 0,
              uint64_t length = 0) {
        made_.emplace_back(Full(rel), false);
        plat::THandle h = plat::CreateFileW(Raw(Full(rel)).c_str(), plat::GENERIC_WRITE_, 0,
                                            plat::CREATE_ALWAYS_, plat::FILE_ATTRIBUTE_NORMAL_);
        if (h == plat::INVALID_HANDLE) return false;
        uint32_t written = 0;
        bool ok = bytes.empty() || plat::WriteFile(h, bytes.data(), uint32_t(bytes.size()), &written);
        if (length > bytes.size()) {
            int32_t high = int32_t(length >> 32);
            plat::SetFilePointer(h, int32_t(uint32_t(length)), &high, plat::FILE_BEGIN_);
            int64_t size = 0;
            ok = ok && plat::SetEndOfFile(h) && plat::GetFileSizeEx(h, &size) &&
                 uint64_t(size) == length;
        }
        if (mtime) {
            plat::TFileTime t = FileTimeOf(mtime);
            ok = ok && plat::SetFileTime(h, nullptr, nullptr, &t);
        }
        plat::CloseHandle(h);
        return ok && written == bytes.size();
    }
    // A symbolic link at rel to the folder or file target; false where links cannot be made.
    bool Link(const std::u16string& rel, const std::u16string& target, bool folder) {
        made_.emplace_back(Full(rel), folder);
#if defined(_WIN32)
        return CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(Full(rel).c_str()),
                                   reinterpret_cast<const wchar_t*>(Full(target).c_str()),
                                   folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) != 0;
#else
        (void)folder;
        std::error_code ec;
        std::filesystem::create_symlink(plat::posix::HostPath(Full(target)),
                                        plat::posix::HostPath(Full(rel)), ec);
        return !ec;
#endif
    }

private:
    std::u16string Full(const std::u16string& rel) const {
        return rel.size() >= 2 && rel[1] == u':' ? rel : base_ + rel;
    }
    // Paths past MAX_PATH are made through the "\\?\" form on Windows.
    static std::u16string Raw(const std::u16string& path) {
#if defined(_WIN32)
        return u"\\\\?\\" + path;
#else
        return path;
#endif
    }

    std::u16string root_, base_;
    std::vector<std::pair<std::u16string, bool>> made_;  // paths made, whether a folder
#if !defined(_WIN32)
    std::unique_ptr<TestDrive> drive_;
#endif
};

// A window that receives posted messages: a message queue natively, a message-only window
// of this thread under Wine.
class TestWindow {
public:
    TestWindow() {
#if defined(_WIN32)
        hwnd_ = reinterpret_cast<plat::THwnd>(
            CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
#else
        hwnd_ = plat::posix::CreateWindowQueue();
#endif
    }
    ~TestWindow() { Destroy(); }
    plat::THwnd Handle() const { return hwnd_; }
    void Destroy() {
        if (!hwnd_) return;
#if defined(_WIN32)
        DestroyWindow(reinterpret_cast<HWND>(hwnd_));
#else
        plat::posix::DestroyWindowQueue(hwnd_);
#endif
        alive_ = false;
    }
    // The messages posted so far, oldest first.
    std::vector<uint32_t> Posted() {
        std::vector<uint32_t> out;
        if (!alive_) return out;
#if defined(_WIN32)
        MSG msg;
        while (PeekMessageW(&msg, reinterpret_cast<HWND>(hwnd_), 0, 0, PM_REMOVE))
            out.push_back(msg.message);
#else
        plat::posix::Message m;
        while (plat::posix::GetQueuedMessage(hwnd_, &m, std::chrono::milliseconds(0)))
            out.push_back(m.msg);
#endif
        return out;
    }

private:
    plat::THwnd hwnd_ = 0;
    bool alive_ = true;
};

// Points the temporary folder at path (natively the stand-in's setting, under Wine TMP).
inline void SetTemporaryFolder(const std::u16string& path) {
#if defined(_WIN32)
    SetEnvironmentVariableW(L"TMP", reinterpret_cast<const wchar_t*>(path.c_str()));
#else
    plat::posix::SetTempPath(path);
#endif
}

}  // namespace testsupport
