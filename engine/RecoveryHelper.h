// The engine object: the drive list, one drive's scan at a time, the restore of found
// items, the task status and the notifications to the caller's window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/RecoveryStream.h"
#include "engine/TypesDefine.h"
#include "platform/WinApi.h"
#include "platform/vcl/Threads.h"

namespace delvora {

enum TTaskStatus : uint8_t {
    tsUndefine = 0,
    tsScanning = 1,
    tsRestoring = 2,
    tsReady = 3,
    tsScanAbort = 4,
    tsRestoreAbort = 5,
    tsError = 6,
};

using TConfirmOverWriteEvent =
    std::function<void(vcl::TObject* Sender, TConfirm& cf, bool& Always, const String& FileName)>;

class TRecoveryHelper;

class TScanThread : public vcl::TThread {
public:
    // The thread scans the drive it is given here.
    TScanThread(TRecoveryHelper* owner, TDiskObject* disk);
    ~TScanThread() override { EndThread(); }
    TDiskObject* Disk() const { return fDisk; }

protected:
    void Execute() override;

private:
    TRecoveryHelper* fOwner;
    TDiskObject* fDisk;
};

class TRestoreThread : public vcl::TThread {
public:
    TRestoreThread(TRecoveryHelper* owner, const vcl::TList* list, const String& DestPath);
    ~TRestoreThread() override;

protected:
    void Execute() override;

private:
    TRecoveryHelper* fOwner;
    String DestPath;
    vcl::TList fItemlist;
};

// Whether an encrypted NTFS item restored through a stream onto an NTFS destination is
// re-created encrypted through the raw import (otherwise its raw export is written, as a
// ".efs" file). A setting of the library that no operation changes.
inline constexpr bool UseEfsRawImport = false;

class TRecoveryHelper : public vcl::TObject {
public:
    TRecoveryHelper();  // builds the drive list
    ~TRecoveryHelper() override;

    void SetNotifyWnd(plat::THwnd hWnd) { FNotifyWnd.store(hWnd); }
    int GetDiskIndex(char16_t cDisk) const;
    void Start(int Index);
    void Stop();
    void GetFullFileName(PFileInfo AFileInfo, char16_t* pFilePath, int nLen);
    void GetDiskObjectFromFileInfo(PFileInfo AFileInfo, TDiskObject*& Curdisk);
    void InitDiskList();
    void Restore(const vcl::TList* itemlist, const String& DestPath);

    // Bodies of the scan and of a restore list (also run by the worker threads).
    void DoScan(TDiskObject* disk);
    void DoRestore(const vcl::TList* list, const String& DestPath);

    // The full path of an item on the current drive.
    String FullFileName(PFileInfo AFileInfo);

    TTaskStatus Status() const { return FTaskStatus.load(std::memory_order_relaxed); }
    bool Threaded() const { return FThreaded.load(std::memory_order_relaxed); }
    void SetThreaded(bool Value) { FThreaded.store(Value, std::memory_order_relaxed); }
    bool DeepScan() const { return FDeepScan.load(std::memory_order_relaxed); }
    void SetDeepScan(bool Value) { FDeepScan.store(Value, std::memory_order_relaxed); }
    TDiskObject* CurDisk() const { return FCurDisk.load(); }
    const std::vector<TDiskObject*>& Volumes() const { return FDiskList; }
    int32_t RestoreSuccessCount() const { return FRestoreSuccessCount; }
    int64_t CurProcess() const { return FCurProcess; }
    const String& LastErrMsg() const { return FLastErrMsg; }
    // The shared fast NTFS restorer; nil until the first NTFS item is restored.
    TRecoveryNtfsStreamEx* RestoreStream() const { return FRestoreStreamRef.load(); }
    // The stop request of the current task.
    bool StopRequested() const { return FTerminated.load(std::memory_order_relaxed); }

    // Events; no export installs any.
    TNotifyEvent OnErrorEvent, OnScanBeginEvent, OnScanDoneEvent, OnRestoreBeginEvent,
        OnRestoreDoneEvent, OnShowErrorEvent, OnScanStop, OnRestoretop;
    TProgressEvent OnScanUpdateEvent;
    TRestoreProgressEvent OnRestoreUpdateEvent;
    TConfirmOverWriteEvent OnConfirmEvent;
    TErrorEvent OnScanError, OnRestoreError;
    TRestoreOverWriteEvent OnRestoreOverWriteEvent;

private:
    void SetStatus(TTaskStatus s) { FTaskStatus.store(s, std::memory_order_relaxed); }
    void Post(uint32_t msg);
    void DoScanBegin();
    void DoScanDone();
    void DoScanStop();
    void DoScanError(const String& text);
    void DoRestoreBegin();
    void DoRestoreUpdate();
    void DoRestoreDone();
    void DoRestoreStop();
    void DoRestoreError(const String& text);
    void DoRestoreLoss(const String& text);
    void DoError();
    void DoConfirm();
    void DoRestoreOverWriteNotify(const String& AFileName);
    void OnStreamRestoreSuccess(vcl::TObject* Sender, const String& AFileName);

    void DispatchItem(const String& folder, PFileInfo item);
    void RestoreFolderTo(const String& DestPath, PFileInfo item);
    void RestoreNtfsItem(const String& DestPath, PFileInfo item);
    void RestoreFileTo(String path, PFileInfo item);
    // Size: the length the file is set to; negative keeps the length it was written with.
    void FinishRestoredFile(const String& path, PFileInfo item, int64_t size);
    // Whether a scan thread has been started and has not ended.
    bool ScanRunning();
    // A ScanDisk that starts no scan: its error ends the caller's wait, and a scan that
    // still runs keeps its status, so that a Stop still reaches it.
    void RefuseScan(const String& text);
    // A new restore list starts without a stop request, the restorer's included. The only
    // place where a stop request is withdrawn.
    void ClearStopRequest();
    // An item of the list whose data could not all be restored: counted and reported.
    void ReportLoss(PFileInfo item);
    void RemoveDisk(char16_t letter);

    // Written by the caller's thread while an engine thread may read it.
    std::atomic<bool> FDeepScan{false};
    std::atomic<TTaskStatus> FTaskStatus{tsUndefine};
    String FCurFile;
    int64_t FCurProcess = 0;
    [[maybe_unused]] int64_t FTotalProcess = 0;  // no operation sets it
    std::atomic<TDiskObject*> FCurDisk{nullptr};
    std::vector<TDiskObject*> FDiskList;
    // The thread fields and the scanner a running scan uses are read by Stop on another
    // caller's thread: FThreadLock guards them (never held while waiting for a thread).
    // FStopLock is held through a whole Stop; a new scan or restore thread starts only
    // after a Stop under way has ended, so the stop reaches the task it was meant for.
    std::mutex FThreadLock;
    std::mutex FStopLock;
    std::shared_ptr<TScanThread> FScanThread;
    std::shared_ptr<TRestoreThread> FRestoreThread;
    std::atomic<bool> FThreaded{false};
    String FLastErrMsg;
    TConfirm Fcfmode = cfOver;
    bool FAlways = false;
    std::atomic<bool> FTerminated{false};
    std::unique_ptr<TRecoveryNtfsStreamEx> FRestoreStream;
    // FRestoreStream as Stop reads it from the caller's thread while a restore thread may
    // be creating it.
    std::atomic<TRecoveryNtfsStreamEx*> FRestoreStreamRef{nullptr};
    [[maybe_unused]] bool FRestoreOverWrite = false;  // no operation sets it
    int32_t FRestoreSuccessCount = 0;
    std::atomic<plat::THwnd> FNotifyWnd{0};
    int32_t FRestoreTotalCount = 0;
    int32_t FRestoreCurCount = 0;
    int32_t FRestoreLostCount = 0;  // items of the current list reported as not whole
};

}  // namespace delvora
