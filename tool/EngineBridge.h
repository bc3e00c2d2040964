// The program's one contact with the engine library Delvora.dll: verification by MD5, loading,
// binding by name, the engine pass of a scan (one fixed internal drive after another, each
// followed by the matching walk of its tree) and the restore of the matches.
//
// Threads: the dialog makes the bridge (first Instance call) and writes notifyWnd before any
// scan; it sets scanDoneEvent when WM_ENGINE_SCAN_DONE, WM_ENGINE_SCAN_STOP or
// WM_ENGINE_SCAN_ERROR arrives. The scan thread runs Load, ScanAllDrives and CollectMatches and
// is the only writer of the members; the restore thread runs RestoreMatches after
// WM_SCAN_FINISHED. No lock guards the members: that order keeps writers and readers apart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TypesDefine.h"
#include "platform/Library.h"
#include "platform/WinApi.h"
#include "tool/MatchMemory.h"

#if defined(_WIN32)
#define ENGINE_API __stdcall
#else
#define ENGINE_API
#endif

struct EncryptedFileInfo;

// One pairing of a deleted file found by the engine with an encrypted file; never freed. Its
// texts are shared: every match of one item holds that item's one path, every match of one
// encrypted file that file's one path.
struct EngineMatch {
    delvora::PFileInfo record = nullptr;  // the engine's item (owned by the engine)
    TSharedText encryptedPath;            // path of the ".wncry" file
    TSharedText deletedPath;              // the item's full path, lower-cased (A to Z)

    // The attacked file's name of encryptedPath, cut to 255 units: the restore writes it into
    // the item's Name just before restoring it, so the user gets the file back under the name
    // the list shows. Empty (a match made by hand): the item is restored under its own Name.
    std::u16string RestoreName() const;
};

// The matches in the order found; it grows in memory from AllocateMatchMemory.
using TMatchList = std::vector<EngineMatch*, TMatchListAllocator<EngineMatch*>>;

// The text of the damaged-library ending.
extern const char16_t kDamagedLibraryText[];

// What ends the process when the engine library file is missing, unreadable or altered. The
// default shows kDamagedLibraryText in a message box with an OK button and, once it is
// closed, ends the whole process at once with exit code 0 (TerminateProcess); on POSIX it
// writes the text to standard error and ends the process with 0. The program may install its
// own (one that calls its AfxMessageBox, then ends the process) before the first scan. A
// handler that returns (tests do) makes VerifyEngineFile refuse the file instead: Load then
// answers FALSE without loading. Answers the previous handler.
using DamagedLibraryHandler = void (*)();
DamagedLibraryHandler SetDamagedLibraryHandler(DamagedLibraryHandler handler);

// Reads the whole file at path (opened for reading, sharing reading only) and compares its MD5
// digest with kEngineLibraryDigest. Intact: answers the open handle, which the caller keeps
// until LoadLibraryW has returned, so the file cannot be changed between the check and the
// load. Missing, unreadable, empty or altered: the damaged-library handler runs; if it returns,
// answers plat::INVALID_HANDLE.
plat::THandle VerifyEngineFile(const char16_t* path);

class CEngineBridge {
public:
    using InitEngineFn = int32_t(ENGINE_API*)(uintptr_t hWnd);
    using ScanDiskFn = int32_t(ENGINE_API*)(uint32_t cDisk);
    using GetCurrentDiskRootFn = delvora::PFileInfo(ENGINE_API*)();
    using GetSubFileCountFn = int32_t(ENGINE_API*)(delvora::PFileInfo item);
    using GetSubFileInfoFn = delvora::PFileInfo(ENGINE_API*)(delvora::PFileInfo item, int32_t index);
    using RestoreFileFn = void(ENGINE_API*)(delvora::PFileInfo* items, int32_t count,
                                            const char16_t* destPath);
    using GetFileFullPathFn = int32_t(ENGINE_API*)(delvora::PFileInfo item, char16_t* path,
                                                   int32_t length);
    using RestoreSingleFileFn = void(ENGINE_API*)(delvora::PFileInfo item, const char16_t* destPath);

    // The one bridge, made at the first call (the dialog's initialisation, before any worker).
    // It is never destroyed, so no thread outlives it.
    static CEngineBridge& Instance();

    // Verifies, loads and binds the library next to the program once. TRUE when all eight
    // entry points are bound (at once on later calls). FALSE when LoadLibraryW failed (the next
    // call verifies and loads again) or an export was missing (never tried again). A damaged
    // file ends the process (see SetDamagedLibraryHandler).
    bool Load();
    // The engine pass of one scan, on the scan thread: the index of g_encryptedFiles (complete
    // by now) for the matching, then every scannable drive from c: to z:, one at a time, each
    // scan followed by the matching walk of its tree. A drive whose ScanDisk answers a failure
    // is not waited for: no scan started there. Memory that fails while the index is built or
    // a top folder of a drive is walked ends that walk alone; the later drives go on.
    void ScanAllDrives();
    // The matching walk of one item and, for a folder, its subtree; appends to matches. A file
    // item whose size an encrypted file recorded matches, in the index order of
    // g_encryptedFiles: in a watched folder (a plain prefix of its lower-cased full path) every
    // encrypted file of that size, the item's Name taking each attacked file's name; elsewhere
    // those whose attacked name equals the item's Name, or equals it without its last
    // extension, or equals it without their last extensions (letters A to Z folded).
    // Memory that fails while a match is added drops that match alone; the walk goes on.
    void CollectMatches(delvora::PFileInfo item);
    // Restores each match's item into destination, in list order, on the calling thread, each
    // under its match's attacked name; an item that stands several times is restored once per
    // match.
    // Posts WM_MATCH_RESTORE_PROGRESS (n, i) to notifyWnd after every tenth item and the last.
    // Nothing happens when the library is not bound or the list is empty. restored, when given,
    // grows by one as each item's restore returns, so a caller knows how far a list got that
    // an exception broke off.
    void RestoreMatches(const std::vector<const EngineMatch*>& list, const char16_t* destination,
                        size_t* restored = nullptr);

    TMatchList matches;
    std::vector<std::u16string> watchedFolders;
    InitEngineFn initEngine = nullptr;
    ScanDiskFn scanDisk = nullptr;
    GetCurrentDiskRootFn getCurrentDiskRoot = nullptr;
    GetSubFileCountFn getSubFileCount = nullptr;
    GetSubFileInfoFn getSubFileInfo = nullptr;
    RestoreFileFn restoreFile = nullptr;
    GetFileFullPathFn getFileFullPath = nullptr;
    RestoreSingleFileFn restoreSingleFile = nullptr;
    plat::THModule module = 0;
    bool bound = false;
    plat::THwnd notifyWnd = 0;
    plat::THandle scanDoneEvent = 0;  // manual reset; made at the first engine pass, never closed

    ~CEngineBridge();

private:
    struct TMatchIndex;
    struct TMatchSlab;
    CEngineBridge();
    // Indexes g_encryptedFiles as the search has left it, before the walk's first item.
    void IndexEncryptedFiles();
    // The index as g_encryptedFiles stands; built anew when its generation has changed since.
    TMatchIndex& CurrentMatchIndex();
    struct TPendingFile;
    // The matching of count file items (CollectMatches without the walk), in their order: the
    // records of each one's size looked up for all of them, then each one matched.
    void MatchFileItems(TMatchIndex& index, TPendingFile* files, size_t count);
    // The matching of one file item whose size has records, its look-up done. An item that
    // may not lie in a watched folder has its own path asked only when it matches by name.
    void MatchFileItem(TMatchIndex& index, const TPendingFile& file);
    // The item's full path as GetFileFullPath answers it (at most 1040 units), lower-cased A to
    // Z, in buffer.
    std::u16string_view FullPath(delvora::PFileInfo item, char16_t (&buffer)[1041]) const;
    // Whether a watched folder is a plain prefix of a lower-cased full path.
    bool IsWatched(std::u16string_view path) const;
    // Whether a child of the folder whose lower-cased full path this is can lie in a watched
    // folder.
    bool MayHoldWatched(std::u16string_view folderPath) const;
    // Appends a match of item to the record at position of index, sharing recordPath (the
    // record's path; made now when the index could not) and itemPath (made from path at the
    // item's first match). False when memory failed: nothing was appended.
    bool AddMatch(delvora::PFileInfo item, TMatchIndex& index, uint32_t position,
                  const TSharedText& recordPath, TSharedText& itemPath, std::u16string_view path);
    // Room for one match record in the newest block (a new block when it is full); null when
    // no memory was given. The caller constructs the record there at once.
    void* TakeMatchSlot();
    // Ends every match record this bridge made and empties matches (its destructor; tests).
    void ReleaseMatchRecords();

    std::unique_ptr<TMatchIndex> matchIndex;  // the walk's view of g_encryptedFiles
    TMatchSlab* matchSlabs = nullptr;         // the newest block of match records
    friend class CEngineBridgeTestAccess;  // tests make bridges of their own
};

// Which drives the engine may scan: fixed drives on a hard-disk device whose bus is neither
// USB nor IEEE 1394 (a drive whose storage-property query fails passes). The bus verdict is
// kept for the run; the drive type and the DOS device are asked at every call.
class CDriveTypeCache {
public:
    // The one cache, made when the engine pass first reaches a drive letter.
    static CDriveTypeCache& Instance();
    // drive: the letter and ":" ("c:"). The lock is held for the whole call.
    bool IsScannable(const std::u16string& drive);

    CDriveTypeCache() = default;

private:
    std::mutex lock;
    std::map<std::u16string, int> verdicts;  // lower-case drive -> 1 scannable, 0 not
};

// The device steps shared by the scan's drive test and the destination test, for a drive "x:".
enum class DriveDevice {
    NotHardDisk,   // QueryDosDeviceW answered a target that is not \Device\Harddisk...
    CannotOpen,    // "\\.\X:" does not open for READ_CONTROL
    QueryFailed,   // the storage-property query failed
    Answered,      // busType holds the descriptor's BusType
};
DriveDevice QueryDriveDevice(const std::u16string& drive, uint32_t* busType);
// The device steps' verdict for a drive: refused when its DOS device is not a hard disk or it
// cannot be opened, accepted when the storage query fails, else busAccepted(BusType).
// *answered tells whether the bus was read (only such a verdict may be kept).
bool DriveDeviceAccepts(const std::u16string& drive, bool (*busAccepted)(uint32_t), bool* answered);
