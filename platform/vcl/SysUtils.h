// File and path routines of the small class library.
#pragma once

#include "platform/WinApi.h"
#include "platform/vcl/Classes.h"

namespace vcl {

bool FileExists(const String& FileName);        // a file, not a folder
bool DirectoryExists(const String& Directory);  // a folder
// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectories(const String& Dir);
String IncludeTrailingPathDelimiter(const String& S);
String ExcludeTrailingPathDelimiter(const String& S);
// The part after the last "\" or ":"; the part up to and including it.
String ExtractFileName(const String& FileName);
String ExtractFilePath(const String& FileName);
// The extension with its dot ("" when none), and the name without it.
String ExtractFileExt(const String& FileName);
String ChangeFileExt(const String& FileName, const String& Extension);
// Letters a to z folded to upper case; other characters unchanged.
String UpperCase(const String& S);
bool SameText(const String& A, const String& B);
// The decimal text of a number.
String IntToStr(int64_t Value);

// Days since 1899-12-30 00:00, the fraction the time of day.
using TDateTime = double;
// The calendar date and time of a TDateTime (day of week 0 = Sunday), to the millisecond.
void DateTimeToSystemTime(TDateTime DateTime, plat::TSystemTime& SystemTime);

}  // namespace vcl
