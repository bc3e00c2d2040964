// The shell's path and string routines the program uses, on UTF-16 buffers, with the
// behaviour of shlwapi and msvcrt that the program relies on. Portable: the same code runs
// in both builds (the Windows build's tests compare it with the real functions).
//
// Buffers that receive a path hold MAX_PATH_ (260) units including the terminator. Where
// Windows would cut a path to fit, these routines fail instead and leave an empty string, so
// a path that does not fit is never used cut short.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

constexpr size_t MAX_PATH_ = 260;

// Joins path and more with one backslash (leading backslashes of more dropped unless it is
// a UNC path), "." and ".." segments resolved. False, and path empty, when the result would
// not fit MAX_PATH_ or an argument is null.
bool PathAppendW(char16_t* path, const char16_t* more);
// dest = dir joined with file as PathAppendW does; a file that is absolute ("\x" keeps only
// dir's root, "c:..." and "\\server" replace dir). Answers dest, or null (dest empty) when
// the result would not fit MAX_PATH_. dest may be dir.
char16_t* PathCombineW(char16_t* dest, const char16_t* dir, const char16_t* file);
// Keeps the last component: what follows the last '\', '/' or ':' that is followed by a
// character other than a separator ("c:\a\b\" gives "b\").
void PathStripPathW(char16_t* path);
// The extension: from the last '.' of the last component (dot included) unless a space or
// backslash follows it; else the terminator. Never null for a non-null path.
const char16_t* PathFindExtensionW(const char16_t* path);
char16_t* PathFindExtensionW(char16_t* path);
// Cuts the path at PathFindExtensionW.
void PathRemoveExtensionW(char16_t* path);
// Removes the last component and its backslash (a root "c:\" or "\" stays); true when
// something was removed.
bool PathRemoveFileSpecW(char16_t* path);

// First occurrence of find in s, letters A to Z folded; null when find is empty or absent.
const char16_t* StrStrIW(const char16_t* s, const char16_t* find);
// Ordinal comparison: negative, 0 or positive.
int StrCmpW(const char16_t* a, const char16_t* b);
// _wcsicmp in the C locale: comparison with only the letters A to Z folded (to lower case).
int _wcsicmp(const char16_t* a, const char16_t* b);

// Lower-casing of the letters A to Z only.
inline char16_t ToLowerAZ(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }
void CharLowerAZ(char16_t* s);
std::u16string LowerAZ(std::u16string s);

}  // namespace plat
