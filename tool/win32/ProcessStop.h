// Stopping the ransomware's decryptor processes at start-up: every other process whose image
// name contains "wanadecryptor" is terminated, preceded by the process that started it unless
// that is a Windows system process, and each stopped image is renamed with ".old" appended.
// Windows only; nothing is shown or reported.
#pragma once

#include <windows.h>

#include <vector>

// One process to stop, as the toolhelp snapshot saw it. The handle (full access) is opened right
// after the snapshot and checked against the process's creation time, so it refers to the process
// that the snapshot listed; while it is open, Windows gives the identifier to no other process.
// The entry owns the handle; StopRansomProcesses closes it.
struct RansomProcess {
    DWORD id = 0;
    HANDLE process = nullptr;
};

// Enables the privilege in the current process token; failures are silent.
void EnablePrivilege(const wchar_t* name);

// Appends to `list`, in snapshot order, for each decryptor process first its parent (when the
// parent is not a system process and was created no later than the decryptor) and then the
// decryptor itself. Creation times are read with the limited query right, so a parent is judged
// also when its decryptor cannot be opened with full access. The program's own process never
// enters the list. A decryptor that cannot be queried or was created after the snapshot was
// taken is left out with its parent; a process that cannot be opened with full access is left
// out alone. Answers true when the snapshot listed at least one decryptor process; false when
// the snapshot fails.
bool CollectRansomProcesses(std::vector<RansomProcess>& list);

// TRUE when the process may be stopped: it cannot be opened for querying, or its image name
// (from NtQueryInformationProcess class 27) is none of the seven protected system images.
// FALSE when it is a system image or its image name cannot be queried.
BOOL IsNotSystemProcess(DWORD id);

// Enables the take-ownership and debug privileges, then stops every process of the stop list in
// order: terminated twice one second apart, and its image renamed to ".old" once it has ended.
// Always answers 0.
int StopRansomProcesses();

// The steps of the above, open for tests.
namespace process_stop {

// The creation-time rule for an entry of the stop list: a decryptor must have been created no
// later than the moment just after the snapshot; a parent no later than its child.
// A process created later carries a reused identifier and is not the one the snapshot saw.
bool CreatedNoLaterThan(const FILETIME& created, const FILETIME& limit);

// Waits up to `waitMs` for the process to end; only when it has ended, clears the image's
// attributes and moves it to the image path with ".old" appended, replacing a file of that name.
// An image path that cannot take ".old" within MAX_PATH characters is left where it is.
// Answers true when the image was moved.
bool RenameEndedImage(HANDLE process, const wchar_t* imagePath, DWORD waitMs);

// How long a stopped process is given to end before its image is left in place.
constexpr DWORD kEndWaitMs = 5000;

// The OpenProcess through which every step here opens a process. A test puts one of its own in
// its place (one that refuses some opens, as Windows refuses them to a program without the
// rights) and puts the previous one back; null stands for the system's. Answers the previous.
using OpenProcessCall = HANDLE(WINAPI*)(DWORD access, BOOL inherit, DWORD id);
OpenProcessCall SetOpenProcessCall(OpenProcessCall call);

}  // namespace process_stop
