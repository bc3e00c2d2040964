#include "engine/RecoveryHelper.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "engine/NTFSScaner.h"
#include "engine/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/vcl/SysUtils.h"

namespace delvora {

namespace {

const char16_t kDriveInvalid[] = u"磁盘分区已经无效。";
const char16_t kNoDiskInfo[] = u"获取磁盘信息时出错。";
const char16_t kRestoreErrorPrefix[] = u"恢复文件时发生错误：\r\n";

// Parent climbs stop after this many steps, so a cycle among parents cannot hang a walk.
constexpr int kMaxDepth = 1 << 16;
// Folders restored below each other: a Windows path holds at most 32,767 units and each
// level adds at least two, so no destination can hold a deeper chain.
constexpr size_t kMaxFolderDepth = 16384;

String ErrorText(const std::exception& e) { return plat::FromUtf8(e.what()); }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

// (num / den) rounded to the nearest integer, halves to the even neighbour.
int64_t RoundHalfEven(int64_t num, int64_t den) {
    int64_t q = num / den, r = num % den;
    if (2 * r > den || (2 * r == den && (q & 1))) ++q;
    return q;
}

}  // namespace

// ---- threads

TScanThread::TScanThread(TRecoveryHelper* owner, TDiskObject* disk)
    : vcl::TThread(true), fOwner(owner), fDisk(disk) {
    Start();
}

void TScanThread::Execute() {
    if (fOwner) fOwner->DoScan(fDisk);
}

TRestoreThread::TRestoreThread(TRecoveryHelper* owner, const vcl::TList* list,
                               const String& destPath)
    : vcl::TThread(true), fOwner(owner), DestPath(destPath) {
    if (list)
        for (int i = 0; i < list->Count(); ++i) fItemlist.Add(list->Get(i));
    Start();
}

TRestoreThread::~TRestoreThread() { EndThread(); }

void TRestoreThread::Execute() {
    if (fOwner) fOwner->DoRestore(&fItemlist, DestPath);
}

// ---- the engine object

TRecoveryHelper::TRecoveryHelper() { InitDiskList(); }

TRecoveryHelper::~TRecoveryHelper() {
    FScanThread.reset();
    FRestoreThread.reset();
    FRestoreStreamRef.store(nullptr);
    for (auto it = FDiskList.rbegin(); it != FDiskList.rend(); ++it) delete *it;
    FDiskList.clear();
    FRestoreStream.reset();
}

void TRecoveryHelper::RemoveDisk(char16_t letter) {
    for (size_t i = FDiskList.size(); i-- > 0;) {
        if (FDiskList[i]->DiskLetter() != letter) continue;
        if (FCurDisk.load() == FDiskList[i]) FCurDisk = nullptr;
        delete FDiskList[i];
        FDiskList.erase(FDiskList.begin() + std::ptrdiff_t(i));
        return;
    }
}

void TRecoveryHelper::InitDiskList() {
    for (char16_t letter = u'c'; letter <= u'z'; ++letter) {
        String root{letter, u':', u'\\'};
        if (!plat::PathFileExistsW(root.c_str())) {
            RemoveDisk(letter);
            continue;
        }
        if (GetDiskIndex(letter) >= 0) continue;
        uint32_t type = plat::GetDriveTypeW(root.c_str());
        if (type == plat::DRIVE_FIXED_ || type == plat::DRIVE_REMOVABLE_) {
            try {
                FDiskList.push_back(new TDiskObject(letter));
            } catch (...) {
                // A drive whose facts cannot be read (a garbage boot sector) is left out.
            }
        } else {
            RemoveDisk(letter);
        }
    }
}

int TRecoveryHelper::GetDiskIndex(char16_t cDisk) const {
    char16_t letter = Lower(cDisk);
    for (size_t i = 0; i < FDiskList.size(); ++i)
        if (Lower(FDiskList[i]->DiskLetter()) == letter) return int(i);
    return -1;
}

bool TRecoveryHelper::ScanRunning() {
    std::lock_guard<std::mutex> g(FThreadLock);
    return FScanThread && !FScanThread->Finished();
}

void TRecoveryHelper::RefuseScan(const String& text) {
    if (!ScanRunning()) {
        DoScanError(text);
        return;
    }
    Post(WM_ENGINE_SCAN_ERROR);
    if (OnScanError) OnScanError(this, text);
}

void TRecoveryHelper::Start(int Index) {
    if (Index < 0 || size_t(Index) >= FDiskList.size()) {
        // A letter the list does not hold: no current drive, and the caller's wait ends.
        FCurDisk = nullptr;
        RefuseScan(kDriveInvalid);
        return;
    }
    TDiskObject* disk = FDiskList[size_t(Index)];
    FCurDisk = disk;
    if (!disk->IsValidDrive()) {
        RefuseScan(kDriveInvalid);
        return;
    }
    if (!FThreaded) {
        FTerminated = false;
        DoScan(disk);
        return;
    }
    // The earlier scan ends on its own, or through a Stop, which is then let finish first.
    std::shared_ptr<TScanThread> earlier;
    {
        std::lock_guard<std::mutex> g(FThreadLock);
        earlier = FScanThread;
    }
    if (earlier) earlier->WaitFor();
    std::lock_guard<std::mutex> stop(FStopLock);
    FTerminated = false;
    std::shared_ptr<TScanThread> thread;
    try {
        thread = std::make_shared<TScanThread>(this, disk);
    } catch (...) {
        // No thread could be started: the caller's wait for the end of the scan still ends.
        DoScanError(kNoDiskInfo);
    }
    {
        std::lock_guard<std::mutex> g(FThreadLock);
        FScanThread = thread;
    }
    earlier.reset();  // ended already: this only releases it
}

void TRecoveryHelper::DoScan(TDiskObject* disk) {
    if (!disk) return;
    // Start made the drive current before the scan began; setting it again here would undo
    // the current drive of a ScanDisk that came meanwhile (another drive, or none).
    DoScanBegin();
    if (!disk->Scaner()) {
        TDiskScaner* made = nullptr;
        try {
            made = CreateScaner(disk, FDeepScan);
        } catch (const std::exception& e) {
            DoScanError(ErrorText(e));
            return;
        } catch (...) {
            DoScanError(kNoDiskInfo);
            return;
        }
        std::lock_guard<std::mutex> g(FThreadLock);
        disk->SetScaner(made);
    }
    TDiskScaner* scaner = disk->Scaner();
    if (!scaner) {
        DoScanError(kNoDiskInfo);
        return;
    }
    disk->OnUpdate = OnScanUpdateEvent;
    // The scan clears the scanner's own flag as it starts, which could undo a Stop that set
    // it just before: the scanner polls the engine's stop request as well.
    scaner->SetStopRequest(&FTerminated);
    // A stop that came before the scanner could be told ends the scan before it begins.
    if (StopRequested()) {
        DoScanStop();
        return;
    }
    try {
        scaner->ScanForFiles();
    } catch (const std::exception& e) {
        DoScanError(disk->IsValidDrive() ? ErrorText(e) : String(kDriveInvalid));
        return;
    } catch (...) {
        DoScanError(disk->IsValidDrive() ? String(kNoDiskInfo) : String(kDriveInvalid));
        return;
    }
    if (StopRequested())
        DoScanStop();
    else
        DoScanDone();
}

void TRecoveryHelper::Stop() {
    std::lock_guard<std::mutex> serial(FStopLock);
    FTerminated = true;
    TTaskStatus status = Status();
    if (status == tsRestoreAbort && FThreaded) {
        // A list that has lost an item says so in its status, and is under way all the same
        // while its thread runs: the Stop ends it as stopped.
        std::lock_guard<std::mutex> g(FThreadLock);
        if (FRestoreThread && !FRestoreThread->Finished()) status = tsRestoring;
    }
    if (status != tsScanning && status != tsRestoring) return;
    if (FThreaded) {
        if (status == tsScanning) {
            std::shared_ptr<TScanThread> thread;
            {
                std::lock_guard<std::mutex> g(FThreadLock);
                thread = FScanThread;
                // The drive the running scan was given: a ScanDisk since may have named
                // another drive, or none.
                TDiskObject* disk = thread ? thread->Disk() : FCurDisk.load();
                if (disk && disk->Scaner()) disk->Scaner()->SetTerminated(true);
            }
            if (thread) {
                thread->WaitFor();
                std::lock_guard<std::mutex> g(FThreadLock);
                if (FScanThread == thread) FScanThread.reset();
            }
            thread.reset();
            DoScanStop();
        } else {
            std::shared_ptr<TRestoreThread> thread;
            {
                std::lock_guard<std::mutex> g(FThreadLock);
                thread = FRestoreThread;
            }
            if (thread) {
                // The restore thread creates the restorer; read it through its mirror.
                if (TRecoveryNtfsStreamEx* restorer = FRestoreStreamRef.load())
                    restorer->SetTerminated(true);
                thread->WaitFor();
                std::lock_guard<std::mutex> g(FThreadLock);
                if (FRestoreThread == thread) FRestoreThread.reset();
            }
            thread.reset();
            DoRestoreStop();
        }
    }
    if (Status() != tsRestoreAbort) SetStatus(tsScanAbort);
}

namespace {

// Writes the first capacity units of an item's full path into out (no NUL) and answers the
// path's whole length. The path is "x:" for the drive's root; otherwise "x:\" and the names of
// the item's ancestors below the root and of the item, joined by "\" (at most kMaxDepth
// ancestors; without "x:\" when the chain ends before the root). It walks the chain twice and
// allocates nothing.
size_t WriteFullPath(PFileInfo item, TDiskObject* cur, char16_t* out, size_t capacity) {
    PFileInfo root = cur && cur->Scaner() ? cur->Scaner()->Root() : nullptr;
    const char16_t letter = cur ? cur->DiskLetter() : u'?';
    auto put = [&](size_t at, const char16_t* units, size_t n) {
        if (at < capacity) std::copy_n(units, std::min(n, capacity - at), out + at);
    };
    const char16_t drive[3] = {letter, u':', u'\\'};
    if (root && item == root) {
        put(0, drive, 2);
        return 2;
    }
    // The length first: the item's name and, up to the root, each ancestor's and a "\".
    size_t length = ItemNameLength(item);
    bool underRoot = false;
    int ancestors = 0;  // joined above the item
    PFileInfo p = item->Parent;
    for (int depth = 0; p && depth < kMaxDepth; ++depth, p = p->Parent) {
        if (p == root) {
            underRoot = true;
            break;
        }
        length += ItemNameLength(p) + 1;
        ++ancestors;
    }
    if (underRoot) {
        length += 3;
        put(0, drive, 3);
    }
    // Then the names from the item upwards, each at its place counted from the end.
    size_t end = length;
    PFileInfo q = item;
    for (int i = 0;; ++i, q = q->Parent) {
        const size_t n = ItemNameLength(q);
        end -= n;
        put(end, q->Name, n);
        if (i == ancestors) break;
        put(--end, drive + 2, 1);
    }
    return length;
}

}  // namespace

String TRecoveryHelper::FullFileName(PFileInfo AFileInfo) {
    TDiskObject* cur = FCurDisk.load();
    String text(WriteFullPath(AFileInfo, cur, nullptr, 0), u'\0');
    WriteFullPath(AFileInfo, cur, text.data(), text.size());
    return text;
}

void TRecoveryHelper::GetFullFileName(PFileInfo AFileInfo, char16_t* pFilePath, int nLen) {
    if (!AFileInfo || !pFilePath || nLen < 1) return;
    size_t length = WriteFullPath(AFileInfo, FCurDisk.load(), pFilePath, size_t(nLen));
    pFilePath[std::min(length, size_t(nLen))] = 0;
}

void TRecoveryHelper::GetDiskObjectFromFileInfo(PFileInfo AFileInfo, TDiskObject*& Curdisk) {
    if (!AFileInfo) return;
    PFileInfo top = AFileInfo;
    for (int depth = 0; top->Parent && depth < kMaxDepth; ++depth) top = top->Parent;
    // The drive whose scanner holds this tree's root.
    for (TDiskObject* disk : FDiskList) {
        if (disk->Scaner() && disk->Scaner()->Root() == top) {
            Curdisk = disk;
            return;
        }
    }
    // Otherwise the letter in the root's name: the character before its first colon.
    String name = ItemName(top);
    if (name.empty()) return;
    size_t colon = name.find(u':');
    char16_t letter = colon == String::npos || colon == 0 ? name[0] : name[colon - 1];
    letter = Lower(letter);
    for (size_t i = FDiskList.size(); i-- > 0;) {
        if (Lower(FDiskList[i]->DiskLetter()) == letter) {
            Curdisk = FDiskList[i];
            return;
        }
    }
}

// ---- notifiers: status first, then the message, then the event

void TRecoveryHelper::Post(uint32_t msg) {
    plat::THwnd wnd = FNotifyWnd.load();
    if (wnd) plat::PostMessageW(wnd, msg, 0, 0);
}

void TRecoveryHelper::DoScanBegin() {
    SetStatus(tsScanning);
    Post(WM_ENGINE_SCAN_BEGIN);
    if (OnScanBeginEvent) OnScanBeginEvent(this);
}

void TRecoveryHelper::DoScanDone() {
    SetStatus(tsReady);
    Post(WM_ENGINE_SCAN_DONE);
    if (OnScanDoneEvent) OnScanDoneEvent(this);
}

void TRecoveryHelper::DoScanStop() {
    SetStatus(tsScanAbort);
    Post(WM_ENGINE_SCAN_STOP);
    if (OnScanStop) OnScanStop(this);
}

void TRecoveryHelper::DoScanError(const String& text) {
    SetStatus(tsScanAbort);
    Post(WM_ENGINE_SCAN_ERROR);
    if (OnScanError) OnScanError(this, text);
}

void TRecoveryHelper::DoRestoreBegin() {
    SetStatus(tsRestoring);
    Post(WM_ENGINE_RESTORE_BEGIN);
    if (OnRestoreBeginEvent) OnRestoreBeginEvent(this);
}

void TRecoveryHelper::DoRestoreUpdate() {
    SetStatus(tsRestoring);
    if (OnRestoreUpdateEvent) OnRestoreUpdateEvent(this, FCurFile, int32_t(FCurProcess));
}

void TRecoveryHelper::DoRestoreDone() {
    SetStatus(tsReady);
    Post(WM_ENGINE_RESTORE_DONE);
    if (OnRestoreDoneEvent) OnRestoreDoneEvent(this);
}

void TRecoveryHelper::DoRestoreStop() {
    SetStatus(tsRestoreAbort);
    Post(WM_ENGINE_RESTORE_STOP);
    if (OnRestoretop) OnRestoretop(this);
}

void TRecoveryHelper::DoRestoreError(const String& text) {
    SetStatus(tsRestoreAbort);
    Post(WM_ENGINE_RESTORE_ERROR);
    Post(WM_ENGINE_RESTORE_DONE);
    if (OnRestoreError) OnRestoreError(this, text);
}

// An item that could not be restored whole: unlike DoRestoreError the list goes on, and its
// end still posts WM_ENGINE_RESTORE_DONE.
void TRecoveryHelper::DoRestoreLoss(const String& text) {
    SetStatus(tsRestoreAbort);
    Post(WM_ENGINE_RESTORE_ERROR);
    if (OnRestoreError) OnRestoreError(this, text);
}

void TRecoveryHelper::DoError() {
    if (OnErrorEvent) OnErrorEvent(this);
}

void TRecoveryHelper::DoConfirm() {
    if (OnConfirmEvent && !FAlways) OnConfirmEvent(this, Fcfmode, FAlways, FCurFile);
    if (FRestoreStream) {
        FRestoreStream->ProgressData.Always = FAlways;
        FRestoreStream->ProgressData.Confirm = Fcfmode;
    }
}

void TRecoveryHelper::DoRestoreOverWriteNotify(const String& AFileName) {
    FCurFile = AFileName;
    plat::THwnd wnd = FNotifyWnd.load();
    if (wnd) plat::SendMessageW(wnd, WM_ENGINE_RESTORE_OVERWRITE, 0, 0);
}

void TRecoveryHelper::OnStreamRestoreSuccess(vcl::TObject*, const String&) {
    ++FRestoreSuccessCount;
}

// ---- restore

void TRecoveryHelper::Restore(const vcl::TList* itemlist, const String& DestPath) {
    if (!FThreaded) {
        ClearStopRequest();
        DoRestore(itemlist, DestPath);
        return;
    }
    std::shared_ptr<TRestoreThread> earlier;
    {
        std::lock_guard<std::mutex> g(FThreadLock);
        earlier = FRestoreThread;
    }
    if (earlier) earlier->WaitFor();  // the earlier list ends first
    std::lock_guard<std::mutex> stop(FStopLock);
    ClearStopRequest();
    // The list is under way from here: a Stop that comes before the thread has begun waits
    // for it and ends the list as stopped.
    const TTaskStatus before = Status();
    SetStatus(tsRestoring);
    std::shared_ptr<TRestoreThread> thread;
    try {
        thread = std::make_shared<TRestoreThread>(this, itemlist, DestPath);
    } catch (...) {
        SetStatus(before);  // no list runs
        throw;
    }
    {
        std::lock_guard<std::mutex> g(FThreadLock);
        FRestoreThread = thread;
    }
    earlier.reset();
}

void TRecoveryHelper::DoRestore(const vcl::TList* list, const String& DestPath) {
    const int count = list ? list->Count() : 0;
    FRestoreSuccessCount = 0;
    FRestoreTotalCount = count;
    FRestoreCurCount = 0;
    FRestoreLostCount = 0;
    DoRestoreBegin();
    bool raised = false;
    try {
        for (int i = 0; i < count; ++i) {
            if (StopRequested()) break;
            auto* item = static_cast<PFileInfo>(list->Get(i));
            if (item) {
                FCurProcess = RoundHalfEven(int64_t(i + 1) * 100, count);
                FCurFile = ItemName(item);
                if (Status() != tsRestoreAbort) DoRestoreUpdate();
                DispatchItem(DestPath, item);
            }
            ++FRestoreCurCount;
        }
    } catch (const std::exception& e) {
        raised = true;
        DoRestoreError(String(kRestoreErrorPrefix) + ErrorText(e));
    } catch (...) {
        raised = true;
        DoRestoreError(kRestoreErrorPrefix);
    }
    FCurProcess = 0;
    FCurFile.clear();
    if (raised) return;  // DoRestoreError has ended the list
    if (FRestoreLostCount > 0) {
        // The list ends as usual, but its status says that something was lost.
        SetStatus(tsRestoreAbort);
        Post(WM_ENGINE_RESTORE_DONE);
        if (OnRestoreDoneEvent) OnRestoreDoneEvent(this);
    } else if (Status() != tsRestoreAbort) {
        DoRestoreDone();
    }
}

void TRecoveryHelper::ClearStopRequest() {
    FTerminated = false;
    // A Stop of an earlier list set the restorer's own flag as well.
    if (TRecoveryNtfsStreamEx* restorer = FRestoreStreamRef.load()) restorer->SetTerminated(false);
}

void TRecoveryHelper::ReportLoss(PFileInfo item) {
    ++FRestoreLostCount;
    DoRestoreLoss(String(kRestoreErrorPrefix) + ItemName(item));
}

void TRecoveryHelper::DispatchItem(const String& folder, PFileInfo item) {
    if (item->IsDir) {
        RestoreFolderTo(folder, item);
        return;
    }
    TDiskObject* disk = nullptr;
    GetDiskObjectFromFileInfo(item, disk);
    if (!disk) return;
    if (disk->FileSystem() == fsNtfs && !FDeepScan)
        RestoreNtfsItem(folder, item);
    else
        RestoreFileTo(vcl::IncludeTrailingPathDelimiter(folder) + CleanLeafName(ItemName(item)),
                      item);
}

namespace {

// The leaf name a restored folder takes in Parent (a drive's root renames the recycle bins).
String FolderLeafName(const String& Parent, PFileInfo Item) {
    String name = ItemName(Item);
    String dest = vcl::ExcludeTrailingPathDelimiter(Parent);
    if (!dest.empty() && dest.back() == u':') {
        String upper = vcl::UpperCase(name);
        if (upper == u"$RECYCLE.BIN" || upper == u"RECYCLED") name += u"_New";
    }
    return CleanLeafName(name);
}

}  // namespace

void TRecoveryHelper::RestoreFolderTo(const String& DestPath, PFileInfo item) {
    if (!item) return;
    String path = vcl::IncludeTrailingPathDelimiter(DestPath) + FolderLeafName(DestPath, item);
    if (FreeTargetName(path) != TFreeName::Free || !vcl::ForceDirectories(path)) {
        ReportLoss(item);
        return;
    }
    // The tree below is walked without recursion, along one path string: each folder is made
    // inside its parent, which exists, so a level costs one check and one creation however
    // deep it lies. Where a folder cannot be made (the path grew too long, the destination
    // is full) that folder is reported and not entered; the walk goes on beside it.
    struct Level {
        PFileInfo folder;
        size_t pathLength;  // of the path while this level's children are handled
        int next;           // the next child to handle
    };
    std::vector<Level> stack{{item, path.size(), 0}};
    std::unordered_set<PFileInfo> onPath{item};
    while (!stack.empty()) {
        Level& level = stack.back();
        path.resize(level.pathLength);
        TFileItems* children = level.folder->FileItemList;
        if (!children || level.next >= children->Count()) {
            onPath.erase(level.folder);
            stack.pop_back();
            continue;
        }
        PFileInfo child = children->Item(level.next++);
        if (!child) continue;
        if (!child->IsDir) {
            DispatchItem(path, child);
            continue;
        }
        if (onPath.count(child)) continue;  // a folder is not entered inside itself
        String sub = vcl::IncludeTrailingPathDelimiter(path) + FolderLeafName(path, child);
        if (stack.size() >= kMaxFolderDepth || FreeTargetName(sub) != TFreeName::Free ||
            !plat::CreateDirectoryW(sub.c_str())) {
            ReportLoss(child);
            continue;
        }
        onPath.insert(child);
        path = std::move(sub);
        stack.push_back({child, path.size(), 0});
    }
}

void TRecoveryHelper::RestoreNtfsItem(const String& DestPath, PFileInfo item) {
    TDiskObject* disk = nullptr;
    GetDiskObjectFromFileInfo(item, disk);
    if (!disk || FDeepScan) return;
    auto* scaner = dynamic_cast<TNtfsScaner*>(disk->Scaner());
    if (!scaner) return;
    THandle handle = scaner->MftReader() ? scaner->MftReader()->Handle() : scaner->Handle();
    if (!FRestoreStream) {
        FRestoreStream =
            std::make_unique<TRecoveryNtfsStreamEx>(scaner->VolInfo(), handle, scaner->MFTDataInfo());
        // The restorer polls the engine's stop request itself: no copy of it, made before each
        // item, can undo a Stop that lands meanwhile.
        FRestoreStream->SetStopRequest(&FTerminated);
        FRestoreStreamRef.store(FRestoreStream.get());
    } else {
        FRestoreStream->SetVolInfo(scaner->VolInfo());
        FRestoreStream->SetVolumeHandle(handle);
        FRestoreStream->SetMFTDataInfo(scaner->MFTDataInfo());
    }
    FRestoreStream->SetRecordMarks(&scaner->RecordMarks());
    FRestoreStream->OnRestoreSuccess = [this](vcl::TObject* s, const String& f) {
        OnStreamRestoreSuccess(s, f);
    };
    FRestoreStream->OnRestoreOverWrite = [this](const String& f) { DoRestoreOverWriteNotify(f); };
    FRestoreStream->ProcessItem(item, DestPath);
    if (FRestoreStream->DataLost()) ReportLoss(item);
}

void TRecoveryHelper::RestoreFileTo(String path, PFileInfo item) {
    TDiskObject* disk = nullptr;
    GetDiskObjectFromFileInfo(item, disk);
    if (!disk) return;
    size_t cut = path.find_last_of(u"\\:");
    String folder = cut == String::npos ? String() : path.substr(0, cut + 1);
    path = folder + CleanLeafName(cut == String::npos ? path : path.substr(cut + 1));

    if (StopRequested()) return;
    FCurFile = path;
    DoRestoreUpdate();

    // An encrypted NTFS item: re-created encrypted through the raw import when that is
    // wanted and the destination is NTFS, otherwise (and when the import fails) its raw
    // export goes into a file named with ".efs" appended, whole.
    bool rawExport = false;
    auto* ntfsInfo = disk->FileSystem() == fsNtfs ? static_cast<PNtfsFileInfo>(item->FSData) : nullptr;
    if (ntfsInfo && ntfsInfo->Encrypted) {
        if (StopRequested()) return;
        String fsName;
        if (UseEfsRawImport && !path.empty()) GetDriveFileSystemName(path[0], fsName);
        if (UseEfsRawImport && vcl::SameText(fsName, u"ntfs") && !PathTaken(path)) {
            std::unique_ptr<TRecoveryStream> stream(CreateRecoveryStream(disk, item, String()));
            if (!stream) return;
            if (WriteEncryptedFile(stream.get(), path)) {
                FinishRestoredFile(path, item, -1);
                return;
            }
        }
        path += u".efs";
        rawExport = true;
    }

    // Open the target. An existing file or folder is never overwritten: the item takes the
    // first free numbered name (or is skipped when a confirm handler says so).
    if (StopRequested()) return;
    auto confirm = [this] {
        if (!OnConfirmEvent) return true;
        DoConfirm();
        return Fcfmode != cfJump;
    };
    switch (FreeTargetName(path, confirm)) {
        case TFreeName::Free: break;
        case TFreeName::Declined: return;
        case TFreeName::NoneFree: ReportLoss(item); return;  // the file is not restored
    }
    std::unique_ptr<vcl::TFileStream> target;
    try {
        target = std::make_unique<vcl::TFileStream>(path, vcl::fmCreate | vcl::fmShareExclusive);
    } catch (...) {
        ReportLoss(item);
        return;
    }

    // Copy. An unreadable cluster comes as zeros from the stream; a read or write that
    // fails, or data that ends before the item's size, leaves the file to be finished at its
    // size below, and the item is reported. Data that ends at the volume's end ends the file
    // there: nothing is written for what lies past the volume.
    if (StopRequested()) return;
    target->SetPosition(0);
    std::unique_ptr<TRecoveryStream> stream(CreateRecoveryStream(disk, item, String()));
    if (!stream) {
        ReportLoss(item);
        return;
    }
    stream->SetPosition(0);
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(65536, 0);
    } catch (const std::bad_alloc&) {
    }
    int64_t copied = 0;
    bool failed = false;
    while (!buffer.empty() && !StopRequested()) {
        int32_t n = 0;
        try {
            n = stream->Read(buffer.data(), int32_t(buffer.size()));
            if (n > 0 && target->Write(buffer.data(), n) != n) failed = true;
        } catch (...) {
            failed = true;
        }
        if (failed) break;
        copied += n;
        FCurProcess = item->Size > 0 ? copied * 100 / item->Size : 100;
        DoRestoreUpdate();
        if (n <= 0) break;
    }
    // A raw export is longer than the item: it is whole only at the stream's own size.
    const int64_t whole = rawExport ? std::max(stream->Size(), item->Size) : item->Size;
    const bool lost = !StopRequested() && (failed || copied < whole || stream->Unreadable());
    const int64_t size = stream->DataEnd() >= 0 ? stream->DataEnd() : item->Size;
    stream.reset();
    target.reset();
    FinishRestoredFile(path, item, rawExport ? -1 : size);
    if (lost) ReportLoss(item);
}

void TRecoveryHelper::FinishRestoredFile(const String& path, PFileInfo item, int64_t size) {
    // The exact size (a raw export keeps its whole length), then the times (a time of 0 is
    // left alone), then the attributes, so that a read-only attribute cannot block the
    // steps before it.
    THandle h = size >= 0 ? plat::CreateFileW(path.c_str(), plat::GENERIC_WRITE_, 0,
                                              plat::OPEN_EXISTING_, 0)
                          : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) {
        int32_t high = int32_t(uint64_t(size) >> 32);
        plat::SetFilePointer(h, int32_t(uint32_t(uint64_t(size))), &high, plat::FILE_BEGIN_);
        plat::SetEndOfFile(h);
        plat::CloseHandle(h);
    }
    auto isSet = [](const TFileTime& t) { return t.dwLowDateTime || t.dwHighDateTime; };
    h = plat::CreateFileW(path.c_str(), plat::FILE_WRITE_ATTRIBUTES_,
                          plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_, plat::OPEN_EXISTING_, 0);
    if (h != INVALID_HANDLE_VALUE) {
        plat::SetFileTime(h, isSet(item->CreationTime) ? &item->CreationTime : nullptr, nullptr,
                          isSet(item->LastWriteTime) ? &item->LastWriteTime : nullptr);
        plat::CloseHandle(h);
    }
    plat::SetFileAttributesW(path.c_str(), item->Attributes & 0x27);
}

}  // namespace delvora
