/*
 * Provides file checks, path splitting, simple text helpers and a date conversion. The path
 * functions work purely on the string, cutting at the last backslash or colon; a forward slash is
 * an ordinary character to them. ForceDirectories combines these with the file checks to create
 * missing parents from the top down. Case conversion covers only a to z.
 */
#include "platform/vcl/SysUtils.h"

#include <string>

#include "platform/FileSystem.h"

namespace vcl {

namespace {
size_t LastDelimiter(const String& s) {
    size_t p = s.find_last_of(u"\\:");
    return p;
}
}  // namespace

bool FileExists(const String& FileName) {
    uint32_t a = plat::GetFileAttributesW(FileName.c_str());
    return a != plat::INVALID_FILE_ATTRIBUTES_ && !(a & plat::FILE_ATTRIBUTE_DIRECTORY_);
}

bool DirectoryExists(const String& Directory) {
    uint32_t a = plat::GetFileAttributesW(Directory.c_str());
    return a != plat::INVALID_FILE_ATTRIBUTES_ && (a & plat::FILE_ATTRIBUTE_DIRECTORY_);
}

bool ForceDirectories(const String& Dir) {
    String dir = ExcludeTrailingPathDelimiter(Dir);
    if (dir.empty()) return false;
    // A bare drive cannot be created, only tested, and needs its backslash to mean the root.
    // Recursion for "C:\a\b" goes through "C:\a" and ends here with "C:".
    if (dir.size() <= 2 && dir.back() == u':') return DirectoryExists(dir + u'\\');
    if (DirectoryExists(dir)) return true;
    String parent = ExtractFilePath(dir);
    // The size test stops endless recursion: a path still ending in a backslash, such as "a\", is
    // its own parent.
    if (parent.size() < dir.size() && !parent.empty() && !ForceDirectories(parent)) return false;
    // The second check accepts a directory that appeared between the earlier test and the create
    // call.
    return plat::CreateDirectoryW(dir.c_str()) || DirectoryExists(dir);
}

String IncludeTrailingPathDelimiter(const String& S) {
    return !S.empty() && S.back() == u'\\' ? S : S + u'\\';
}

String ExcludeTrailingPathDelimiter(const String& S) {
    String r = S;
    // Strips one backslash at most, and turns the root "C:\" into "C:".
    if (!r.empty() && r.back() == u'\\') r.pop_back();
    return r;
}

String ExtractFileName(const String& FileName) {
    size_t p = LastDelimiter(FileName);
    return p == String::npos ? FileName : FileName.substr(p + 1);
}

String ExtractFilePath(const String& FileName) {
    size_t p = LastDelimiter(FileName);
    // The delimiter stays on the result: "C:\a\b.txt" gives "C:\a\".
    return p == String::npos ? String() : FileName.substr(0, p + 1);
}

String ExtractFileExt(const String& FileName) {
    // Delimiters are searched along with the dot so that a dot in a folder name does not count:
    // "C:\v1.2\file" stops at the backslash and has no extension.
    size_t p = FileName.find_last_of(u".\\:");
    return p != String::npos && FileName[p] == u'.' ? FileName.substr(p) : String();
}

// Extension must bring its own dot; an empty one strips the old extension.
String ChangeFileExt(const String& FileName, const String& Extension) {
    size_t p = FileName.find_last_of(u".\\:");
    String base = p != String::npos && FileName[p] == u'.' ? FileName.substr(0, p) : FileName;
    return base + Extension;
}

String UpperCase(const String& S) {
    String r = S;
    for (char16_t& c : r)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return r;
}

bool SameText(const String& A, const String& B) { return UpperCase(A) == UpperCase(B); }

String IntToStr(int64_t Value) {
    const std::string digits = std::to_string(Value);
    return String(digits.begin(), digits.end());
}

void DateTimeToSystemTime(TDateTime DateTime, plat::TSystemTime& SystemTime) {
    // Whole milliseconds since 1899-12-30, rounded as the class library does.
    double msTotal = DateTime * 86400000.0;
    // The cast truncates toward zero, so half is added away from zero to round to nearest.
    int64_t ms = int64_t(msTotal < 0 ? msTotal - 0.5 : msTotal + 0.5);
    int64_t days = ms / 86400000, msOfDay = ms % 86400000;
    if (msOfDay < 0) {  // times before 1899-12-30 count back in days, forward in the day
        // For -1.25 the division gives day -1 and a remainder of -21600000, which becomes 06:00 on
        // 1899-12-29.
        msOfDay = -msOfDay;
    }
    // Civil date from days since 1970-01-01 (1899-12-30 is day -25569).
    int64_t z = days - 25569 + 719468;
    // Days are now counted from 0000-03-01 and split into 400-year eras of 146097 days; the offset
    // for negative z makes the division round down. Years starting in March put the leap day last.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index from March as 0. For DateTime 2.0, doy is 306, giving mp 10 and d 1: January
    // 1st.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a March-based year, so they belong to the next civil year; here
    // 1899 becomes 1900.
    if (m <= 2) ++y;
    SystemTime.wYear = uint16_t(y);
    SystemTime.wMonth = uint16_t(m);
    SystemTime.wDay = uint16_t(d);
    int64_t wd = (days - 25569 + 4) % 7;  // 1970-01-01 was a Thursday
    // The remainder is negative for dates before 1970, so 7 is added to stay in 0 to 6, with
    // Sunday as 0. DateTime 2.0 gives -6, hence 1, a Monday.
    SystemTime.wDayOfWeek = uint16_t(wd < 0 ? wd + 7 : wd);
    SystemTime.wHour = uint16_t(msOfDay / 3600000);
    SystemTime.wMinute = uint16_t(msOfDay / 60000 % 60);
    SystemTime.wSecond = uint16_t(msOfDay / 1000 % 60);
    SystemTime.wMilliseconds = uint16_t(msOfDay % 1000);
}

}  // namespace vcl
