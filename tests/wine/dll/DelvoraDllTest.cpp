// The built Delvora.dll as the program uses it: loaded with LoadLibraryW, bound by name,
// driven through its exports over image drives, every recoverable deleted file restored
// and compared byte for byte with the manifest.
//   DelvoraDllTest.exe FIXTURE_DRIVE IMAGE=LETTER ... lost:IMAGE=LETTER ... stop:IMAGE=LETTER ...
//                      reused:IMAGE=LETTER ...
// FIXTURE_DRIVE is the drive letter of the folder holding the images' manifests. A drive
// named "lost:IMAGE" carries lost-IMAGE, a copy of the image that the test writes there cut
// short at the third cluster of one deleted file: that file restores with the message of a
// restore that lost data, its readable clusters in place and the rest as zeros. A drive
// named "stop:IMAGE" carries the image: RestoreFile of its files followed at once by Stop
// ends as a stopped list. A drive named "reused:IMAGE" carries reused-IMAGE, a whole copy
// that the test writes there, in which it gives a file's record to another file between
// the scan and the restore: the restore reports the loss and writes none of the other
// file's bytes.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/TypesDefine.h"
#include "support/Manifest.h"
#include "support/Sha256.h"

using delvora::PFileInfo;
using delvora::TFileInfo;

namespace {

using InitEngineFn = int32_t(__stdcall*)(HWND);
using ScanDiskFn = int32_t(__stdcall*)(uint32_t);
using GetCurrentDiskRootFn = PFileInfo(__stdcall*)();
using GetSubFileCountFn = int32_t(__stdcall*)(PFileInfo);
using GetSubFileInfoFn = PFileInfo(__stdcall*)(PFileInfo, int32_t);
using RestoreFileFn = void(__stdcall*)(PFileInfo*, int32_t, const wchar_t*);
using RestoreSingleFileFn = void(__stdcall*)(PFileInfo, const wchar_t*);
using GetFileFullPathFn = int32_t(__stdcall*)(PFileInfo, wchar_t*, int32_t);
using StopFn = int32_t(__stdcall*)();

struct Engine {
    InitEngineFn InitEngine;
    ScanDiskFn ScanDisk;
    GetCurrentDiskRootFn GetCurrentDiskRoot;
    GetSubFileCountFn GetSubFileCount;
    GetSubFileInfoFn GetSubFileInfo;
    RestoreFileFn RestoreFile;
    RestoreSingleFileFn RestoreSingleFile;
    GetFileFullPathFn GetFileFullPath;
    StopFn Stop;
};

// Counts failed checks for the whole run; wmain turns it into the exit code.
int gFailures = 0;

// Gives null for a name the DLL does not export, which wmain checks before the first call. The
// step through void* avoids a direct cast between unrelated function types.
template <class T>
T Bind(HMODULE lib, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// Records a failure and returns, so later checks still run. Callers that cannot go on without the
// checked value test it again and return.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        ++gFailures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

std::string Utf8(const std::wstring& w) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (w.empty()) return {};
    // The first call only measures and the second fills. The length is passed explicitly, so no
    // terminating null is counted or written into the string.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring Wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), &w[0], n);
    return w;
}

// Returns an empty vector for a file that cannot be opened as well as for an empty one. Callers
// that need content therefore check for emptiness.
std::vector<unsigned char> ReadAll(const std::wstring& path) {
    std::vector<unsigned char> out;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    unsigned char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.insert(out.end(), buf, buf + n);
    CloseHandle(h);
    return out;
}

// Waits for one of the engine's end-of-scan messages on this thread's queue.
UINT WaitForScanEnd() {
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32 ms.
    DWORD start = GetTickCount();
    MSG m;
    while (GetTickCount() - start < 120000) {
        // Takes messages off the queue without dispatching them. Anything that is not an
        // end-of-scan message is dropped here, so it cannot be examined later.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == delvora::WM_ENGINE_SCAN_DONE || m.message == delvora::WM_ENGINE_SCAN_STOP ||
                m.message == delvora::WM_ENGINE_SCAN_ERROR)
                return m.message;
        }
        Sleep(10);
    }
    // After two minutes without an end message the result is 0, which the callers' comparison with
    // the done message turns into a failed check.
    return 0;
}

// Empties the queue, keeping the message numbers in arrival order when a vector is given and
// discarding them when it is null. Call it with null before an action, so that leftovers of the
// previous one are not counted as its messages.
void Drain(std::vector<UINT>* out) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        if (out) out->push_back(m.message);
}

// RestoreSingleFile of one item into dest, with the messages it posted.
std::vector<UINT> RestoreOne(const Engine& e, PFileInfo item, const std::wstring& dest) {
    std::vector<UINT> messages;
    Drain(nullptr);
    e.RestoreSingleFile(item, dest.c_str());
    Drain(&messages);
    return messages;
}

// What a restore that lost data posts.
const std::vector<UINT> kLossMessages = {delvora::WM_ENGINE_RESTORE_BEGIN,
                                         delvora::WM_ENGINE_RESTORE_ERROR,
                                         delvora::WM_ENGINE_RESTORE_DONE};

std::u16string U16(const std::string& s) {
    std::wstring w = Wide(s);
    // wchar_t is 16 bits wide on Windows, so the units are copied one for one and surrogate pairs
    // stay intact.
    return std::u16string(w.begin(), w.end());
}

// The walk the program does: every item by its full path.
void Walk(const Engine& e, PFileInfo item, std::map<std::u16string, PFileInfo>& byPath, int depth) {
    // Bounds the recursion, so a tree that loops back on itself cannot exhaust the stack.
    if (depth > 600) return;
    int n = e.GetSubFileCount(item);
    for (int i = 0; i < n; ++i) {
        PFileInfo child = e.GetSubFileInfo(item, i);
        if (!child) continue;
        // One unit more than the length passed to the export.
        wchar_t path[1041];
        // Zero means success. An item whose path cannot be built is left out of the map, but its
        // children are still visited. If two items share a path, the later one replaces the
        // earlier.
        if (e.GetFileFullPath(child, path, 1040) == 0)
            byPath[std::u16string(reinterpret_cast<const char16_t*>(path))] = child;
        if (child->IsDir) Walk(e, child, byPath, depth + 1);
    }
}

// The test reads Name and IsDir straight out of records the DLL allocated, so both sides must
// agree on the layout before any item is touched.
void CheckLayout() {
    Check(sizeof(TFileInfo) == 632, "TFileInfo is 632 bytes");
    Check(offsetof(TFileInfo, Size) == 512 && offsetof(TFileInfo, IsDir) == 520 &&
              offsetof(TFileInfo, Parent) == 560 && offsetof(TFileInfo, FileItemList) == 624,
          "TFileInfo offsets");
}

void RunDrive(const Engine& e, wchar_t fixtures, const std::string& image, wchar_t letter) {
    std::wstring manifestPath = std::wstring(1, fixtures) + L":\\" + Wide(image) + L".json";
    std::vector<unsigned char> text = ReadAll(manifestPath);
    Check(!text.empty(), "manifest " + Utf8(manifestPath));
    if (text.empty()) return;
    nlohmann::json manifest = nlohmann::json::parse(text.begin(), text.end());

    Drain(nullptr);
    Check(e.ScanDisk(letter) == 0, "ScanDisk");
    UINT end = WaitForScanEnd();
    Check(end == delvora::WM_ENGINE_SCAN_DONE, image + ": scan done");
    PFileInfo root = e.GetCurrentDiskRoot();
    Check(root != nullptr, image + ": a tree");
    if (!root) return;
    std::map<std::u16string, PFileInfo> byPath;
    const bool fat = manifest["fs"].get<std::string>().rfind("fat", 0) == 0;
    Walk(e, root, byPath, 0);

    std::wstring dest = L"c:\\restored-" + Wide(image);
    CreateDirectoryW(dest.c_str(), nullptr);
    int restored = 0;
    for (const auto& entry : manifest["deleted"]) {
        if (!testsupport::Recoverable(entry, fat)) continue;
        std::string path = entry["path"];
        PFileInfo item =
            testsupport::FindItem(byPath, testsupport::EnginePath(wchar_t(letter), entry, U16), fat);
        Check(item != nullptr, image + ": found " + path);
        if (!item) continue;
        const std::vector<UINT> messages = RestoreOne(e, item, dest);
        Check(messages == std::vector<UINT>{delvora::WM_ENGINE_RESTORE_BEGIN,
                                            delvora::WM_ENGINE_RESTORE_DONE},
              image + ": restore messages of " + path);
        std::vector<unsigned char> bytes =
            ReadAll(dest + L"\\" + reinterpret_cast<const wchar_t*>(item->Name));
        Check(testsupport::Sha256Hex(bytes) == entry["sha256"].get<std::string>(),
              image + ": bytes of " + path);
        ++restored;
    }
    Check(restored > 0, image + ": restored something");
    std::printf("%s: %d files restored byte for byte\n", image.c_str(), restored);
}

// The file of each image whose third cluster the cut copy leaves out.
struct LostCase {
    const char* image;
    const char* path;
    // Cluster size of the image in bytes, the unit for all offsets into the file.
    size_t cluster;
};
const LostCase kLost[] = {
    {"ntfs-basic.img", "/Documents/three.bin", 4096},
    {"fat16.img", "/A very long file name that needs several entries.txt", 2048},
};

// Returns null for an image without an entry in the table; the argument is then skipped.
const LostCase* FindLost(const std::string& image) {
    for (const LostCase& c : kLost)
        if (image == c.image) return &c;
    return nullptr;
}

// Returns a JSON null when the manifest cannot be read or has no such path. Blob reports that as a
// failure, so callers pass the result on unchecked.
nlohmann::json Entry(wchar_t fixtures, const std::string& image, const std::string& path) {
    std::vector<unsigned char> text = ReadAll(std::wstring(1, fixtures) + L":\\" + Wide(image) + L".json");
    if (text.empty()) return {};
    nlohmann::json manifest = nlohmann::json::parse(text.begin(), text.end());
    for (const auto& e : manifest["deleted"])
        if (e["path"] == path) return e;
    return {};
}

// Loads the original content of a deleted file from the path in the entry's "file" field, taken
// relative to the root of the fixture drive.
std::vector<unsigned char> Blob(wchar_t fixtures, const nlohmann::json& entry) {
    Check(entry.is_object() && entry.contains("file"), "manifest entry with its bytes");
    if (!entry.is_object() || !entry.contains("file")) return {};
    std::string file = entry["file"];
    for (char& ch : file)
        if (ch == '/') ch = '\\';
    return ReadAll(std::wstring(1, fixtures) + L":\\" + Wide(file));
}

// Writes lost-IMAGE next to the image: the image up to where the file's third cluster lies
// (found by its bytes), so that cluster and everything after it cannot be read.
void WriteCutCopy(wchar_t fixtures, const LostCase& c) {
    nlohmann::json entry = Entry(fixtures, c.image, c.path);
    std::vector<unsigned char> file = Blob(fixtures, entry);
    std::vector<unsigned char> image = ReadAll(std::wstring(1, fixtures) + L":\\" + Wide(c.image));
    // The file must reach into its third cluster, or there would be nothing to cut.
    Check(file.size() > 2 * c.cluster && !image.empty(), std::string(c.image) + ": cut copy source");
    if (file.size() <= 2 * c.cluster || image.empty()) return;
    // The third cluster may be only partly filled: a 5000-byte file with 2048-byte clusters gives
    // min(5000, 6144) - 4096 = 904 bytes to look for.
    size_t third = std::min(file.size(), 3 * c.cluster) - 2 * c.cluster, at = 0;
    // The bound is tested before memcmp, so the comparison never reads past the image. Steps of
    // 512 suffice because clusters start on sector boundaries. The first match wins, so the
    // content of that cluster must not occur earlier in the image.
    while (at + third <= image.size() &&
           std::memcmp(image.data() + at, file.data() + 2 * c.cluster, third) != 0)
        at += 512;
    Check(at + third <= image.size(), std::string(c.image) + ": third cluster found");
    std::wstring out = std::wstring(1, fixtures) + L":\\lost-" + Wide(c.image);
    // CREATE_ALWAYS replaces the copy left by an earlier run.
    HANDLE h = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    Check(h != INVALID_HANDLE_VALUE && WriteFile(h, image.data(), DWORD(at), &written, nullptr) &&
              written == at,
          "write " + Utf8(out));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

void RunLost(const Engine& e, wchar_t fixtures, const LostCase& c, wchar_t letter) {
    const std::string what = std::string("lost-") + c.image;
    nlohmann::json entry = Entry(fixtures, c.image, c.path);
    std::vector<unsigned char> expected = Blob(fixtures, entry);
    Drain(nullptr);
    Check(e.ScanDisk(letter) == 0, "ScanDisk");
    Check(WaitForScanEnd() == delvora::WM_ENGINE_SCAN_DONE, what + ": scan done");
    PFileInfo root = e.GetCurrentDiskRoot();
    Check(root != nullptr, what + ": a tree");
    if (!root || expected.size() <= 2 * c.cluster) return;
    std::map<std::u16string, PFileInfo> byPath;
    Walk(e, root, byPath, 0);
    const bool fat = std::string(c.image).rfind("fat", 0) == 0;
    PFileInfo item = testsupport::FindItem(byPath, testsupport::EnginePath(letter, entry, U16), fat);
    Check(item != nullptr, what + ": found " + c.path);
    if (!item) return;
    std::wstring dest = L"c:\\" + Wide(what);
    CreateDirectoryW(dest.c_str(), nullptr);
    const std::vector<UINT> messages = RestoreOne(e, item, dest);
    Check(messages == kLossMessages,
          what + ": restore messages");
    // NTFS keeps the size its boot sector claims, so the cut cluster lies inside the volume
    // and comes as zeros; a FAT volume ends where its image ends, and so does the file.
    if (fat)
        expected.resize(2 * c.cluster);
    else
        std::fill(expected.begin() + 2 * c.cluster,
                  expected.begin() + std::min(expected.size(), 3 * c.cluster), 0);
    Check(ReadAll(dest + L"\\" + reinterpret_cast<const wchar_t*>(item->Name)) == expected,
          what + (fat ? ": the clusters before the volume's end kept, nothing past it"
                      : ": readable clusters kept, the lost one as zeros, the whole size"));
    std::printf("%s: the lost data reported, the rest restored\n", what.c_str());
}

// The drive's scan and its deleted files that restore byte for byte, by manifest path.
std::map<std::string, PFileInfo> ScanRecoverable(const Engine& e, wchar_t fixtures,
                                                 const std::string& image, wchar_t letter,
                                                 nlohmann::json* manifestOut) {
    std::map<std::string, PFileInfo> out;
    std::vector<unsigned char> text = ReadAll(std::wstring(1, fixtures) + L":\\" + Wide(image) + L".json");
    Check(!text.empty(), image + ": manifest");
    if (text.empty()) return out;
    nlohmann::json manifest = nlohmann::json::parse(text.begin(), text.end());
    Drain(nullptr);
    Check(e.ScanDisk(letter) == 0, "ScanDisk");
    Check(WaitForScanEnd() == delvora::WM_ENGINE_SCAN_DONE, image + ": scan done");
    PFileInfo root = e.GetCurrentDiskRoot();
    Check(root != nullptr, image + ": a tree");
    if (!root) return out;
    std::map<std::u16string, PFileInfo> byPath;
    Walk(e, root, byPath, 0);
    const bool fat = manifest["fs"].get<std::string>().rfind("fat", 0) == 0;
    for (const auto& entry : manifest["deleted"]) {
        if (!testsupport::Recoverable(entry, fat)) continue;
        PFileInfo item =
            testsupport::FindItem(byPath, testsupport::EnginePath(wchar_t(letter), entry, U16), fat);
        if (item) out[entry["path"]] = item;
    }
    if (manifestOut) *manifestOut = manifest;
    return out;
}

// Messages posted to this thread's window until `last` (or two minutes).
std::vector<UINT> MessagesUntil(UINT last) {
    std::vector<UINT> out;
    DWORD start = GetTickCount();
    MSG m;
    while (GetTickCount() - start < 120000) {
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            out.push_back(m.message);
            if (m.message == last) return out;
        }
        Sleep(10);
    }
    return out;
}

// RestoreFile on the engine's thread (a ScanDisk came last) followed at once by Stop, which
// returns once the list has ended: the list ends as stopped, every round.
void RunStopEarly(const Engine& e, wchar_t fixtures, const std::string& image, wchar_t letter) {
    int stopped = 0;
    const int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        std::map<std::string, PFileInfo> files = ScanRecoverable(e, fixtures, image, letter, nullptr);
        std::vector<TFileInfo> records;
        for (const auto& [path, item] : files) records.push_back(*item);
        Check(records.size() > 5, image + ": files to restore");
        if (records.size() <= 5) return;
        std::wstring dest = L"c:\\stopped-" + Wide(image);
        CreateDirectoryW(dest.c_str(), nullptr);
        Drain(nullptr);
        PFileInfo cursor = records.data();
        e.RestoreFile(&cursor, int32_t(records.size()), dest.c_str());
        Check(e.Stop() == 0, "Stop");
        std::vector<UINT> messages = MessagesUntil(delvora::WM_ENGINE_RESTORE_DONE);
        Drain(&messages);
        stopped += messages == std::vector<UINT>{delvora::WM_ENGINE_RESTORE_BEGIN,
                                                 delvora::WM_ENGINE_RESTORE_DONE,
                                                 delvora::WM_ENGINE_RESTORE_STOP};
    }
    Check(stopped == kRounds, image + ": every list stopped at once ends as stopped");
    std::printf("%s: %d of %d lists stopped at once ended as stopped\n", image.c_str(), stopped, kRounds);
}

// Writes reused-IMAGE next to the image: the whole image, to be changed while it is scanned.
void WriteWholeCopy(wchar_t fixtures, const std::string& image) {
    std::vector<unsigned char> bytes = ReadAll(std::wstring(1, fixtures) + L":\\" + Wide(image));
    std::wstring out = std::wstring(1, fixtures) + L":\\reused-" + Wide(image);
    HANDLE h = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    Check(!bytes.empty() && h != INVALID_HANDLE_VALUE &&
              WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
              written == bytes.size(),
          "write " + Utf8(out));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// Reads or writes `size` bytes at `offset` of a file.
bool FileBytesAt(const std::wstring& path, uint64_t offset, std::vector<unsigned char>& bytes,
                 bool write) {
    HANDLE h = CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LONG high = LONG(offset >> 32);
    DWORD n = 0;
    bool ok = SetFilePointer(h, LONG(uint32_t(offset)), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
              (write ? WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr)
                     : ReadFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr)) &&
              n == bytes.size();
    CloseHandle(h);
    return ok;
}

// A deleted file's record given to another file between the scan and the restore (the root
// folder's record over the resident small file, a neighbour's over a file in clusters).
void RunReused(const Engine& e, wchar_t fixtures, const std::string& image, wchar_t letter) {
    const std::wstring copy = std::wstring(1, fixtures) + L":\\reused-" + Wide(image);
    std::vector<unsigned char> boot(512);
    Check(FileBytesAt(copy, 0, boot, false), image + ": boot sector of the copy");
    uint64_t mftLcn = 0;
    for (int i = 7; i >= 0; --i) mftLcn = mftLcn << 8 | boot[48 + size_t(i)];
    const uint64_t cluster = uint64_t(boot[11] | boot[12] << 8) * boot[13];
    const int8_t perRecord = int8_t(boot[64]);
    const uint64_t recordSize = perRecord < 0 ? uint64_t(1) << -perRecord : uint64_t(perRecord) * cluster;
    struct Case {
        const char* path;
        const char* other;  // the neighbour whose record it gets, or "" for the root folder's
    };
    const Case cases[] = {{"/small.txt", ""}, {"/Documents/three.bin", "/Documents/letter.doc"}};
    const int failuresBefore = gFailures;
    for (const Case& c : cases) {
        nlohmann::json manifest;
        std::map<std::string, PFileInfo> files = ScanRecoverable(e, fixtures, image, letter, &manifest);
        PFileInfo item = files.count(c.path) ? files[c.path] : nullptr;
        Check(item != nullptr, image + ": found " + c.path);
        if (!item) continue;
        nlohmann::json entry = Entry(fixtures, image, c.path);
        uint64_t other = 5;
        if (*c.other) other = uint64_t(Entry(fixtures, image, c.other)["mft_record"].get<int>());
        std::vector<unsigned char> own(static_cast<size_t>(recordSize)), replacement(own.size());
        const uint64_t at = mftLcn * cluster + item->Inode * recordSize;
        Check(FileBytesAt(copy, at, own, false) &&
                  FileBytesAt(copy, mftLcn * cluster + other * recordSize, replacement, false) &&
                  FileBytesAt(copy, at, replacement, true),
              image + ": record of " + c.path + " given to another file");
        std::wstring dest = L"c:\\reused-" + Wide(image);
        CreateDirectoryW(dest.c_str(), nullptr);
        const std::vector<UINT> messages = RestoreOne(e, item, dest);
        Check(FileBytesAt(copy, at, own, true), image + ": record put back");
        Check(messages == kLossMessages,
              image + ": restore messages of " + c.path);
        // The small file's bytes lay in the record: it comes as zeros at its size. The other
        // keeps its own clusters.
        std::vector<unsigned char> expected = Blob(fixtures, entry);
        if (entry.value("resident", false)) expected.assign(expected.size(), 0);
        Check(ReadAll(dest + L"\\" + reinterpret_cast<const wchar_t*>(item->Name)) == expected,
              image + ": none of the other file's bytes in " + c.path);
    }
    if (gFailures == failuresBefore)
        std::printf("%s: a record given to another file is reported, its bytes never written\n",
                    image.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    CheckLayout();
    HMODULE lib = LoadLibraryW(L"Delvora.dll");
    Check(lib != nullptr, "LoadLibraryW(Delvora.dll)");
    if (!lib) return 1;
    Engine e{};
    e.InitEngine = Bind<InitEngineFn>(lib, "InitEngine");
    e.ScanDisk = Bind<ScanDiskFn>(lib, "ScanDisk");
    e.GetCurrentDiskRoot = Bind<GetCurrentDiskRootFn>(lib, "GetCurrentDiskRoot");
    e.GetSubFileCount = Bind<GetSubFileCountFn>(lib, "GetSubFileCount");
    e.GetSubFileInfo = Bind<GetSubFileInfoFn>(lib, "GetSubFileInfo");
    e.RestoreFile = Bind<RestoreFileFn>(lib, "RestoreFile");
    e.RestoreSingleFile = Bind<RestoreSingleFileFn>(lib, "RestoreSingleFile");
    e.GetFileFullPath = Bind<GetFileFullPathFn>(lib, "GetFileFullPath");
    e.Stop = Bind<StopFn>(lib, "Stop");
    Check(e.InitEngine && e.ScanDisk && e.GetCurrentDiskRoot && e.GetSubFileCount &&
              e.GetSubFileInfo && e.RestoreFile && e.RestoreSingleFile && e.GetFileFullPath &&
              e.Stop,
          "all nine exports bound by name");
    if (gFailures) return 1;

    if (argc < 2) return 2;
    wchar_t fixtures = argv[1][0];
    // The cut copies exist before InitEngine lists the drives.
    for (int i = 2; i < argc; ++i) {
        std::string arg = Utf8(argv[i]);
        size_t eq = arg.find('=');
        if (arg.rfind("lost:", 0) == 0 && eq != std::string::npos)
            if (const LostCase* c = FindLost(arg.substr(5, eq - 5))) WriteCutCopy(fixtures, *c);
        if (arg.rfind("reused:", 0) == 0 && eq != std::string::npos)
            WriteWholeCopy(fixtures, arg.substr(7, eq - 7));
    }

    // A message-only window of this thread receives the notifications.
    HWND wnd = CreateWindowExW(0, L"STATIC", L"delvora-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    Check(wnd != nullptr, "notify window");
    Check(e.InitEngine(wnd) == 0, "InitEngine");

    for (int i = 2; i < argc; ++i) {
        std::string arg = Utf8(argv[i]);
        size_t eq = arg.find('=');
        if (eq == std::string::npos || eq + 1 >= arg.size()) continue;
        if (arg.rfind("lost:", 0) == 0) {
            if (const LostCase* c = FindLost(arg.substr(5, eq - 5)))
                RunLost(e, fixtures, *c, wchar_t(arg[eq + 1]));
            continue;
        }
        if (arg.rfind("stop:", 0) == 0) {
            RunStopEarly(e, fixtures, arg.substr(5, eq - 5), wchar_t(arg[eq + 1]));
            continue;
        }
        if (arg.rfind("reused:", 0) == 0) {
            RunReused(e, fixtures, arg.substr(7, eq - 7), wchar_t(arg[eq + 1]));
            continue;
        }
        RunDrive(e, fixtures, arg.substr(0, eq), wchar_t(arg[eq + 1]));
    }
    std::printf("%s\n", gFailures ? "FAILED" : "PASSED");
    return gFailures ? 1 : 0;
}
