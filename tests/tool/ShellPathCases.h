// Cases of the shell path routines with the answers Windows gives, shared by the portable
// test (our routines) and the Wine test (the real shlwapi and msvcrt).
#pragma once

#include <string>
#include <vector>

namespace shellcases {

inline std::u16string Long(size_t n) { return u"c:\\" + std::u16string(n - 3, u'a'); }

struct Join {
    std::u16string a, b;
    bool ok;
    std::u16string result;  // empty on failure
};

// PathAppendW(a, b): the folder walk's pattern and entry paths.
inline std::vector<Join> AppendCases() {
    return {
        {u"c:\\", u"*", true, u"c:\\*"},
        {u"c:\\$recycle", u"*", true, u"c:\\$recycle\\*"},
        {u"c:\\temp\\", u"a.wncryt", true, u"c:\\temp\\a.wncryt"},
        {u"c:\\a", u"\\b", true, u"c:\\a\\b"},
        {u"c:\\a\\b", u"..\\c", true, u"c:\\a\\c"},
        {u"c:\\a", u".\\b", true, u"c:\\a\\b"},
        {u"c:\\a", u"b c.d", true, u"c:\\a\\b c.d"},
        {Long(257), u"b", true, Long(257) + u"\\b"},  // 259: fits
        {Long(257), u"bc", false, u""},               // 260: does not
        {Long(259), u"*", false, u""},
    };
}

// PathCombineW(a, b): the restore's targets.
inline std::vector<Join> CombineCases() {
    return {
        {u"f:\\dest", u"report.docx", true, u"f:\\dest\\report.docx"},
        {u"f:\\dest\\", u"0_report.docx", true, u"f:\\dest\\0_report.docx"},
        {u"f:\\", u"a", true, u"f:\\a"},
        {u"f:\\dest", u"d:\\x", true, u"d:\\x"},
        {u"f:\\dest\\sub", u"\\x", true, u"f:\\x"},
        {Long(250), u"123456789", false, u""},
        {Long(250), u"12345678", true, Long(250) + u"\\12345678"},
    };
}

struct Edit {
    std::u16string in, out;
};

inline std::vector<Edit> StripPathCases() {
    return {{u"c:\\a\\b.wncry", u"b.wncry"}, {u"c:\\a\\b\\", u"b\\"}, {u"name", u"name"},
            {u"c:name", u"name"},          {u"c:\\", u"c:\\"},       {u"a/b", u"b"}};
}

// PathFindExtensionW: in, the extension found.
inline std::vector<Edit> ExtensionCases() {
    return {{u"c:\\a\\report.docx.WNCRY", u".WNCRY"}, {u"c:\\old.wncry\\file", u""},
            {u"c:\\a\\b", u""},                       {u"a.b c", u""},
            {u".wncry", u".wncry"},                   {u"a.", u"."},
            {u"c:\\a\\x.Wncryt", u".Wncryt"}};
}

inline std::vector<Edit> RemoveExtensionCases() {
    return {{u"c:\\a\\report.docx.wncry", u"c:\\a\\report.docx"}, {u"notes.wncry", u"notes"},
            {u"c:\\a.b\\c", u"c:\\a.b\\c"}};
}

struct Spec {
    std::u16string in;
    bool removed;
    std::u16string out;
};

inline std::vector<Spec> RemoveFileSpecCases() {
    return {{u"c:\\a\\b", true, u"c:\\a"}, {u"c:\\a", true, u"c:\\"},
            {u"c:\\", false, u"c:\\"},     {u"\\\\server\\share", true, u"\\\\server"},
            {u"a", true, u""},             {u"c:\\a\\b\\", true, u"c:\\a\\b"}};
}

struct Find {
    std::u16string s, find;
    int offset;  // -1: not found
};

inline std::vector<Find> StrStrICases() {
    return {{u"C:\\x\\WanaDecryptor@.exe", u"wanadecryptor", 5},
            {u"@WANADECRYPTOR@", u"wanadecryptor", 1},
            {u"abc", u"", -1},
            {u"abc", u"abcd", -1},
            {u"taskhost.exe", u"wanadecryptor", -1}};
}

struct Compare {
    std::u16string a, b;
    int sign;
};

// _wcsicmp: only A to Z fold.
inline std::vector<Compare> ICompareCases() {
    return {{u".WNCRY", u".wncry", 0}, {u".wncryt", u".wncry", 1}, {u"", u".wncry", -1},
            {u"Report.DOCX", u"report.docx", 0}, {u"a", u"B", -1}, {u"[", u"a", -1}};
}

}  // namespace shellcases
