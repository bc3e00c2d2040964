/*
 * Exposes one process-wide recovery engine to outside callers as plain functions. InitEngine must
 * come first, since the other calls that need the engine give an error, nullptr or no action
 * without it. A caller then scans a drive, takes the root record and walks down by child count and
 * index, handing records back to restore them or get their path. Records are passed as bare
 * pointers, and the FAT scanner deletes those of its previous scan when it builds a new tree.
 */
#include "engine/ExportFunction.h"

#include "engine/RecoveryHelper.h"

using namespace delvora;

namespace delvora {
TRecoveryHelper* GlobalRecoveryHelper = nullptr;
}

// Every export catches what its work raises: failures show only in results and messages.

int32_t DELVORA_API InitEngine(uintptr_t hWnd) {
    try {
        // A repeated call keeps the existing engine and only changes its notify window.
        if (!GlobalRecoveryHelper) GlobalRecoveryHelper = new TRecoveryHelper;
        GlobalRecoveryHelper->SetNotifyWnd(hWnd);
    } catch (...) {
    }
    return DELVORA_S_OK;
}

int32_t DELVORA_API ScanDisk(uint32_t cDisk) {
    TRecoveryHelper* helper = GlobalRecoveryHelper;
    if (!helper) return DELVORA_E_ACCESSDENIED;
    try {
        helper->SetDeepScan(false);
        helper->SetThreaded(true);
        // Only the low 16 bits select the drive: 0x10043 gives 0x43, "C". An exception here still
        // ends in DELVORA_S_OK.
        helper->Start(helper->GetDiskIndex(char16_t(cDisk & 0xFFFF)));
    } catch (...) {
    }
    return DELVORA_S_OK;
}

PFileInfo DELVORA_API GetCurrentDiskRoot() {
    TRecoveryHelper* helper = GlobalRecoveryHelper;
    if (!helper) return nullptr;
    TDiskObject* disk = helper->CurDisk();
    if (!disk || !disk->Scaner()) return nullptr;
    return disk->Scaner()->Root();
}

int32_t DELVORA_API GetSubFileCount(PFileInfo AFileInfo) {
    if (!AFileInfo || !AFileInfo->FileItemList) return 0;
    return AFileInfo->FileItemList->Count();
}

PFileInfo DELVORA_API GetSubFileInfo(PFileInfo AFileInfo, int32_t nIndex) {
    // With three children, indexes 0 to 2 pass; an empty list refuses even 0.
    if (!AFileInfo || !AFileInfo->FileItemList || nIndex < 0 ||
        nIndex > AFileInfo->FileItemList->Count() - 1)
        return nullptr;
    return AFileInfo->FileItemList->Item(nIndex);
}

int32_t DELVORA_API Stop() {
    TRecoveryHelper* helper = GlobalRecoveryHelper;
    if (!helper) return DELVORA_E_ACCESSDENIED;
    try {
        helper->Stop();
    } catch (...) {
    }
    return DELVORA_S_OK;
}

void DELVORA_API RestoreFile(PFileInfo* AFileInfo, int32_t nCount, const char16_t* DestPath) {
    TRecoveryHelper* helper = GlobalRecoveryHelper;
    if (!AFileInfo || !*AFileInfo || nCount == 0 || !DestPath || !helper) return;
    try {
        String dest = DestPath;
        vcl::TList list;
        for (int32_t i = 0; i < nCount; ++i) {
            // Advancing also moves the caller's own pointer: after three records it stands 1,896
            // bytes further on.
            list.Add(*AFileInfo);
            ++*AFileInfo;  // the next record of the caller's array, 632 bytes on
        }
        helper->Restore(&list, dest);
    } catch (...) {
    }
}

void DELVORA_API RestoreSingleFile(PFileInfo AFileInfo, const char16_t* DestPath) {
    TRecoveryHelper* helper = GlobalRecoveryHelper;
    if (!AFileInfo || !DestPath || !helper) return;
    try {
        String dest = DestPath;
        vcl::TList list;
        list.Add(AFileInfo);
        helper->SetThreaded(false);
        helper->Restore(&list, dest);
    } catch (...) {
    }
}

int32_t DELVORA_API GetFileFullPath(PFileInfo AFileInfo, char16_t* pFilePath, int32_t nLen) {
    TRecoveryHelper* helper = GlobalRecoveryHelper;
    if (!helper) return DELVORA_E_ACCESSDENIED;
    if (!AFileInfo || !pFilePath || nLen < 1) return DELVORA_E_INVALIDARG;
    try {
        helper->GetFullFileName(AFileInfo, pFilePath, nLen);
    } catch (...) {
        // The nLen check guarantees room for this terminator, so a failure gives an empty path
        // along with DELVORA_S_OK.
        pFilePath[0] = 0;
    }
    return DELVORA_S_OK;
}
