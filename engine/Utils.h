// Volume handles and token privileges.
#pragma once

#include <functional>

#include "engine/TypesDefine.h"
#include "platform/WinApi.h"
#include "platform/vcl/RegExpr.h"
#include "platform/vcl/Streams.h"

namespace delvora {

using plat::THandle;
constexpr THandle INVALID_HANDLE_VALUE = plat::INVALID_HANDLE;

// Opens the volume that holds Path for raw reading; INVALID_HANDLE_VALUE on failure.
THandle OpenVolumeOfPath(const String& Path);
// Enables one privilege in the process token (lean form: no previous state).
bool EnablePrivilegeByName(const String& Name);
// Enables one privilege in the process token, asking for the previous state.
bool AdjustPrivilege(const String& Name);

// Reads MFT record RecordNo through the runs of the $MFT's data (mapped by VCN) into Buffer
// and applies the update-sequence fixup. False for missing arguments, a buffer smaller than a
// record, a record outside the runs or inside a sparse run, a failed or short read, or a
// failed fixup.
bool ReadMftRecordByIndex(THandle Handle, const TNtfsVolumeInfo& VolInfo,
                          PFileSegmentListData MftSegments, int64_t RecordNo, void* Buffer,
                          uint32_t BufferSize);

// ---- file names of restored items

// The characters that make a name invalid, as one character class.
extern const char16_t* const kInvalidFileNameExpression;
// True when Name holds no character of the check set (always true without the matcher).
bool IsValidFileName(const String& Name);
// Name as one leaf name: each of \ / : * ? " % < > | and each control character 0x00-0x1F
// becomes "_"; an empty name, "." and ".." become "_". Applied to every name read from a
// volume before it is joined to a folder.
String ReplaceInvalidFileNameChars(const String& Name, String& Result);
// The first free path base(n).extension, n = 1, 2, ... for a Path that is taken; any existing
// entry, file or folder, counts as taken. False (Result empty) when no n up to
// kMaxUniqueNameNumber is free.
constexpr int kMaxUniqueNameNumber = 100000;
bool MakeUniqueFileName(const String& Path, String& Result);

// Whether anything, file or folder, exists at a path (such a restore target is taken).
bool PathTaken(const String& Path);
// A name read from a volume as one leaf name in the destination (see
// ReplaceInvalidFileNameChars): it never names a path outside the folder it is joined to.
String CleanLeafName(const String& Name);
// An item's name up to its first NUL, at most 256 units, and its length.
String ItemName(const TFileInfo* Item);
size_t ItemNameLength(const TFileInfo* Item);

// What FreeTargetName did with a restore target.
enum class TFreeName {
    Free,      // Path was free, or now holds the first free numbered name
    Declined,  // Path is taken and OnTaken declined the numbering; Path unchanged
    NoneFree,  // Path is taken and no numbered name is free; Path unchanged
};
// Makes Path a target that overwrites and merges into nothing: a taken Path (PathTaken) is
// first reported to OnTaken, when given, which answers whether to go on, then replaced by the
// first free numbered name (MakeUniqueFileName). A free Path is left as it is, unreported.
TFreeName FreeTargetName(String& Path, const std::function<bool()>& OnTaken = nullptr);

// ---- load-time state

// The file-name matcher (nil before the initialisation and after the finalisation).
vcl::TRegExpr* FileNameRegExpr();
// The two EFS header templates, both or neither (nil).
vcl::TMemoryStream* Efs01Template();
vcl::TMemoryStream* Efs02Template();

// The raw encrypted-file functions of advapi32.dll.
struct TEfsRawApi {
    void* OpenEncryptedFileRawA = nullptr;
    void* WriteEncryptedFileRaw = nullptr;
    void* ReadEncryptedFileRaw = nullptr;
    void* CloseEncryptedFileRaw = nullptr;
    bool Ready = false;  // all four were found
};
const TEfsRawApi& EfsRawApi();

// Looks up the raw encrypted-file functions (after enabling the backup privilege).
void LoadEfsRawApi();
// Loads the resources "EFS01" and "EFS02" (type 20) as the templates; both or neither.
void LoadEfsTemplates();
// The unit's work when the library is loaded and unloaded (each once per process).
void UtilsInitialize();
void UtilsFinalize();

}  // namespace delvora
