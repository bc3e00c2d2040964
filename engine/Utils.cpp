#include "engine/Utils.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/NtfsLayout.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"

namespace delvora {

namespace {

// The first sector of a handle can be read (the volume GUID path of some platforms opens
// but reads nothing).
bool CanReadFirstSector(THandle h) {
    unsigned char sector[kFirstSectorBytes];
    // INVALID_SET_FILE_POINTER_ can also be the low half of a real position, so only a nonzero
    // last error makes it a failure.
    if (plat::SetFilePointer(h, 0, nullptr, plat::FILE_BEGIN_) == plat::INVALID_SET_FILE_POINTER_ &&
        plat::GetLastError() != 0)
        return false;
    uint32_t read = 0;
    bool ok = plat::ReadFile(h, sector, sizeof sector, &read) && read >= 512;
    // The probe moved the file pointer; rewinding hands the handle back at offset 0.
    plat::SetFilePointer(h, 0, nullptr, plat::FILE_BEGIN_);
    return ok;
}

THandle OpenForRawRead(const String& path) {
    // Other programs keep a mounted volume open for writing, so the open must share write access
    // as well as read access.
    return plat::CreateFileW(path.c_str(), plat::GENERIC_READ_,
                             plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_,
                             plat::OPEN_EXISTING_, 0);
}

}  // namespace

// The caller owns the returned handle and must close it.
THandle OpenVolumeOfPath(const String& Path) {
    if (Path.empty()) return INVALID_HANDLE_VALUE;
    // The result is ignored: the open is tried with whatever rights the process has.
    EnablePrivilegeByName(u"SeDebugPrivilege");

    char16_t mount[512];
    std::memset(mount, 0, sizeof mount);
    if (!plat::GetVolumePathNameW(Path.c_str(), mount, 512)) return INVALID_HANDLE_VALUE;
    mount[511] = 0;
    String mountPoint = mount;
    // The volume name lookup accepts a mount point only with its trailing backslash.
    if (mountPoint.empty() || mountPoint.back() != u'\\') mountPoint += u'\\';

    char16_t volume[512];
    std::memset(volume, 0, sizeof volume);
    if (!plat::GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), volume, 512))
        return INVALID_HANDLE_VALUE;
    volume[511] = 0;
    String volumeName = volume;
    // With the trailing backslash the name would mean the root folder of the volume; without it,
    // the volume itself.
    if (!volumeName.empty() && volumeName.back() == u'\\') volumeName.pop_back();

    THandle h = OpenForRawRead(volumeName);
    // Platform accommodation: Wine opens the volume GUID path but serves raw reads only on
    // the device path "\\.\X:"; when the GUID handle reads nothing, use the drive's device.
    if (h != INVALID_HANDLE_VALUE && !CanReadFirstSector(h) && mountPoint.size() >= 2 &&
        mountPoint[1] == u':') {
        THandle device = OpenForRawRead(String(u"\\\\.\\") + mountPoint[0] + u":");
        // The first handle is closed only once its replacement is open, so one handle leaves the
        // function and none leaks.
        if (device != INVALID_HANDLE_VALUE) {
            plat::CloseHandle(h);
            h = device;
        }
    }
    return h;
}

bool EnablePrivilegeByName(const String& Name) {
    THandle token = INVALID_HANDLE_VALUE;
    if (!plat::OpenProcessToken(plat::TOKEN_ADJUST_PRIVILEGES_, &token)) return false;
    plat::TTokenPrivileges tp;
    bool result = false;
    // An unknown privilege name leaves result false, and the token is still closed below.
    if (plat::LookupPrivilegeValueW(Name.c_str(), &tp.Luid)) {
        tp.PrivilegeCount = 1;
        tp.Attributes = plat::SE_PRIVILEGE_ENABLED_;
        result = plat::AdjustTokenPrivileges(token, false, &tp, 0, nullptr, nullptr);
    }
    plat::CloseHandle(token);
    return result;
}

bool AdjustPrivilege(const String& Name) {
    if (Name.empty()) return false;
    THandle token = INVALID_HANDLE_VALUE;
    // Asking for the previous state needs TOKEN_QUERY_ besides the right to adjust.
    if (!plat::OpenProcessToken(plat::TOKEN_ADJUST_PRIVILEGES_ | plat::TOKEN_QUERY_, &token))
        return false;
    plat::TTokenPrivileges tp;
    plat::LookupPrivilegeValueW(Name.c_str(), &tp.Luid);  // a failed lookup leaves the zero LUID
    tp.PrivilegeCount = 1;
    tp.Attributes = plat::SE_PRIVILEGE_ENABLED_;
    plat::TTokenPrivileges previous;
    uint32_t returned = 0;
    bool result =
        plat::AdjustTokenPrivileges(token, false, &tp, sizeof previous, &previous, &returned);
    plat::CloseHandle(token);
    return result;
}

bool ReadMftRecordByIndex(THandle Handle, const TNtfsVolumeInfo& VolInfo,
                          PFileSegmentListData MftSegments, int64_t RecordNo, void* Buffer,
                          uint32_t BufferSize) {
    if (!MftSegments || !Buffer || BufferSize == 0) return false;
    const uint64_t recSize = VolInfo.BytesPerMftRecord;
    // Since a record fits BufferSize, a 32-bit value, the piece lengths cast to uint32_t below
    // lose nothing.
    if (recSize == 0 || recSize > BufferSize || RecordNo < 0) return false;
    const uint64_t cluster = VolInfo.BytesPerSector * VolInfo.SectorsPerCluster;
    if (cluster == 0) return false;

    // The record's bytes in the $MFT's data, found by VCN; a record may continue in the next
    // run, and every piece must lie in a run that has clusters.
    auto* out = static_cast<uint8_t*>(Buffer);
    uint64_t pos = uint64_t(RecordNo) * recSize;
    // Catches a product that wrapped: record 2^54 of 1024 bytes gives 2^64, stored as 0, and 0 /
    // 1024 is not 2^54.
    if (pos / recSize != uint64_t(RecordNo)) return false;
    uint64_t done = 0;
    TRunWalker runs(MftSegments);
    // The runs are walked once, so they must come in ascending VCN order for a split record to be
    // completed.
    for (TSegmentRun r; done < recSize && runs.Next(r);) {
        if (r.Length == 0) continue;  // a segment that covers nothing
        uint64_t vcn = (pos + done) / cluster;
        if (vcn >= r.Vcn && vcn - r.Vcn < r.Length) {
            if (r.Lcn == SPARSE_LCN) return false;
            // With 512-byte clusters and 1024-byte records, record 3 starts at byte 3072, VCN 6.
            // In a run of VCN 0 to 6, inRun is 3072 and avail 512, so the first half is read here
            // and the second, at VCN 7, from the next run.
            uint64_t inRun = pos + done - r.Vcn * cluster;
            uint64_t avail = r.Length * cluster - inRun;
            uint64_t piece = recSize - done < avail ? recSize - done : avail;
            uint32_t read = 0;
            if (!plat::ReadFileAt(Handle, out + done, uint32_t(piece),
                                  int64_t(r.Lcn * cluster + inRun), &read) ||
                read != piece)
                return false;
            done += piece;
        }
    }
    // The runs ended before the record did. Buffer may already hold some of its bytes, so its
    // content counts only after a true result.
    if (done < recSize) return false;
    return ApplyMftFixup(VolInfo, Buffer, recSize);
}

}  // namespace delvora

// ---- file names and load-time state

namespace delvora {

namespace {

vcl::TRegExpr* gFileNameRegExpr = nullptr;
vcl::TMemoryStream* gEfs01 = nullptr;
vcl::TMemoryStream* gEfs02 = nullptr;
TEfsRawApi gEfsRawApi;

void ReplaceAll(String& s, char16_t from, char16_t to) {
    for (char16_t& c : s)
        if (c == from) c = to;
}

// Returns a new stream that the caller owns, and throws when the resource is missing.
vcl::TMemoryStream* LoadTemplate(const char16_t* name) {
    std::vector<uint8_t> bytes;
    if (!plat::LoadModuleResource(name, 20, bytes)) throw vcl::EFOpenError("resource not found");
    auto* stream = new vcl::TMemoryStream;
    if (!bytes.empty()) stream->WriteBuffer(bytes.data(), int32_t(bytes.size()));
    // Writing left the position at the end; readers expect to start at the first byte.
    stream->Seek(0, vcl::TSeekOrigin::soBeginning);
    return stream;
}

void FreeTemplate(vcl::TMemoryStream*& stream) {
    try {
        delete stream;
    } catch (...) {
    }
    stream = nullptr;
}

}  // namespace

const char16_t* const kInvalidFileNameExpression = u"[\\/\\*\\?\"\"<>\\|\\%\\^\\,\\;]";

// A match anywhere in Name makes it invalid. Each call overwrites the input and expression of the
// shared matcher, which FileNameRegExpr also hands out.
bool IsValidFileName(const String& Name) {
    if (!gFileNameRegExpr) return true;
    gFileNameRegExpr->InputString = Name;
    gFileNameRegExpr->Expression = kInvalidFileNameExpression;
    return !gFileNameRegExpr->Exec(Name);
}

String ReplaceInvalidFileNameChars(const String& Name, String& Result) {
    // Working on a copy lets Name and Result be the same string.
    String s = Name;
    for (char16_t c : {u'\\', u'/', u':', u'*', u'?', u'"', u'%', u'<', u'>', u'|'})
        ReplaceAll(s, c, u'_');
    for (char16_t& c : s)
        if (c < 0x20) c = u'_';
    // Joined to a folder, "." would mean that folder and ".." its parent.
    if (s.empty() || s == u"." || s == u"..") s.assign(1, u'_');
    Result = s;
    return Result;
}

bool MakeUniqueFileName(const String& Path, String& Result) {
    // Path must be a different string from Result, which is emptied before Path is read.
    Result.clear();
    size_t dot = Path.find_last_of(u'.');
    size_t sep = Path.find_last_of(u"\\:");
    // A dot counts only after the last separator: "C:\x\report.txt" gives "C:\x\report(1).txt",
    // while "C:\a.b\file" has no extension and gives "C:\a.b\file(1)".
    bool hasExt = dot != String::npos && (sep == String::npos || sep < dot);
    String base = hasExt ? Path.substr(0, dot) : Path;
    String ext = hasExt ? Path.substr(dot) : String();
    for (int n = 1; n <= kMaxUniqueNameNumber; ++n) {
        String candidate = base + u"(";
        for (char c : std::to_string(n)) candidate += char16_t(c);
        candidate += u")" + ext;
        // Nothing is created here, so the name is known to be free only at the moment of this
        // check.
        if (plat::GetFileAttributesW(candidate.c_str()) == plat::INVALID_FILE_ATTRIBUTES_) {
            Result = candidate;
            return true;
        }
    }
    return false;
}

bool PathTaken(const String& Path) {
    return plat::GetFileAttributesW(Path.c_str()) != plat::INVALID_FILE_ATTRIBUTES_;
}

String CleanLeafName(const String& Name) {
    // The repair changes nothing of a name the check accepts but separators, drive colons,
    // control characters and the names "", "." and "..", which never stay as they are.
    String result;
    return ReplaceInvalidFileNameChars(Name, result);
}

size_t ItemNameLength(const TFileInfo* Item) {
    size_t n = 0;
    while (n < 256 && Item->Name[n]) ++n;
    return n;
}

String ItemName(const TFileInfo* Item) { return String(Item->Name, ItemNameLength(Item)); }

TFreeName FreeTargetName(String& Path, const std::function<bool()>& OnTaken) {
    if (!PathTaken(Path)) return TFreeName::Free;
    if (OnTaken && !OnTaken()) return TFreeName::Declined;
    String unique;
    if (!MakeUniqueFileName(Path, unique) || unique.empty()) return TFreeName::NoneFree;
    Path = unique;
    return TFreeName::Free;
}

vcl::TRegExpr* FileNameRegExpr() { return gFileNameRegExpr; }
vcl::TMemoryStream* Efs01Template() { return gEfs01; }
vcl::TMemoryStream* Efs02Template() { return gEfs02; }
const TEfsRawApi& EfsRawApi() { return gEfsRawApi; }

void LoadEfsRawApi() {
    if (!EnablePrivilegeByName(u"SeBackupPrivilege")) {
        gEfsRawApi.Ready = false;
        return;
    }
    plat::THModule lib = plat::LoadLibraryW(u"advapi32.dll");
    if (!lib) return;
    gEfsRawApi.OpenEncryptedFileRawA = plat::GetProcAddress(lib, "OpenEncryptedFileRawA");
    gEfsRawApi.WriteEncryptedFileRaw = plat::GetProcAddress(lib, "WriteEncryptedFileRaw");
    gEfsRawApi.ReadEncryptedFileRaw = plat::GetProcAddress(lib, "ReadEncryptedFileRaw");
    gEfsRawApi.CloseEncryptedFileRaw = plat::GetProcAddress(lib, "CloseEncryptedFileRaw");
    // One missing function is enough to keep Ready false, so callers can test this flag instead of
    // four pointers.
    gEfsRawApi.Ready = gEfsRawApi.OpenEncryptedFileRawA && gEfsRawApi.WriteEncryptedFileRaw &&
                       gEfsRawApi.ReadEncryptedFileRaw && gEfsRawApi.CloseEncryptedFileRaw;
    // advapi32.dll stays loaded: the library imports other functions of it.
    plat::FreeLibrary(lib);
}

void LoadEfsTemplates() {
    gEfs01 = nullptr;
    gEfs02 = nullptr;
    try {
        gEfs01 = LoadTemplate(u"EFS01");
    } catch (...) {
        gEfs01 = nullptr;
        return;
    }
    try {
        gEfs02 = LoadTemplate(u"EFS02");
    } catch (...) {
        // The first template did load, so it is released to keep the pair both set or both null.
        FreeTemplate(gEfs01);
        gEfs02 = nullptr;
    }
}

void UtilsInitialize() {
    gFileNameRegExpr = new vcl::TRegExpr;
    if (plat::GetVersionPlatformId() == plat::VER_PLATFORM_WIN32_NT_) LoadEfsRawApi();
    LoadEfsTemplates();
}

void UtilsFinalize() {
    delete gFileNameRegExpr;
    gFileNameRegExpr = nullptr;
    FreeTemplate(gEfs01);
    FreeTemplate(gEfs02);
}

}  // namespace delvora
