#include "platform/vcl/SysUtils.h"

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
    if (dir.size() <= 2 && dir.back() == u':') return DirectoryExists(dir + u'\\');
    if (DirectoryExists(dir)) return true;
    String parent = ExtractFilePath(dir);
    if (parent.size() < dir.size() && !parent.empty() && !ForceDirectories(parent)) return false;
    return plat::CreateDirectoryW(dir.c_str()) || DirectoryExists(dir);
}

String IncludeTrailingPathDelimiter(const String& S) {
    return !S.empty() && S.back() == u'\\' ? S : S + u'\\';
}

String ExcludeTrailingPathDelimiter(const String& S) {
    String r = S;
    if (!r.empty() && r.back() == u'\\') r.pop_back();
    return r;
}

String ExtractFileName(const String& FileName) {
    size_t p = LastDelimiter(FileName);
    return p == String::npos ? FileName : FileName.substr(p + 1);
}

String ExtractFilePath(const String& FileName) {
    size_t p = LastDelimiter(FileName);
    return p == String::npos ? String() : FileName.substr(0, p + 1);
}

String ExtractFileExt(const String& FileName) {
    size_t p = FileName.find_last_of(u".\\:");
    return p != String::npos && FileName[p] == u'.' ? FileName.substr(p) : String();
}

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

}  // namespace vcl
