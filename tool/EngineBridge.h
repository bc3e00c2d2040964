// The program's one contact with the engine library Delvora.dll: verification by MD5, loading,
// binding by name, the engine pass of a scan (one fixed internal drive after another, each
// followed by the matching walk of its tree) and the restore of the matches.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TypesDefine.h"
#include "platform/Library.h"
#include "platform/WinApi.h"

#if defined(_WIN32)
#define ENGINE_API __stdcall
#else
#define ENGINE_API
#endif

// One pairing of a deleted file found by the engine with an encrypted file; never freed.
struct EngineMatch {
    delvora::PFileInfo record = nullptr;  // the engine's item (owned by the engine)
    std::u16string encryptedPath;         // path of the ".wncry" file
    std::u16string deletedPath;           // the item's full path, lower-cased (A to Z)
};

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
    static CEngineBridge& Instance();

    bool Load();
    void ScanAllDrives();
    void CollectMatches(delvora::PFileInfo item);
    void RestoreMatches(const std::vector<delvora::PFileInfo>& items, const char16_t* destination);

    std::vector<EngineMatch*> matches;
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
    plat::THandle scanDoneEvent = 0;

private:
    CEngineBridge();
};
