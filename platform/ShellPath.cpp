// Portable shell path and string routines (see ShellPath.h).
#include "platform/ShellPath.h"

#include <algorithm>

#include "platform/Text.h"

namespace plat {

namespace {

bool IsUnc(const char16_t* p) { return p[0] == u'\\' && p[1] == u'\\'; }

// A drive counts as absolute even with no backslash after it, so "c:x" is not relative. Testing
// p[0] first keeps an empty string from being read past its terminator.
bool IsRelative(const char16_t* p) { return !(p[0] == u'\\' || (p[0] && p[1] == u':')); }

// Length of the root of p: "c:\" (3), "c:" (2), "\\server\share" up to its next
// backslash, "\" (1), or 0 for a relative path.
size_t RootLength(const std::u16string& p) {
    if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
        // Stops at the second backslash after the leading pair: "\\srv\pub\a" gives 9. With fewer
        // than two, the whole string is the root.
        size_t slashes = 0, i = 2;
        for (; i < p.size(); ++i)
            if (p[i] == u'\\' && ++slashes == 2) break;
        return i;
    }
    if (!p.empty() && p[0] == u'\\') return 1;
    if (p.size() >= 2 && p[1] == u':') return p.size() >= 3 && p[2] == u'\\' ? 3 : 2;
    return 0;
}

// Whether some component of p is "." or "..".
bool HasDotComponent(const std::u16string& p) {
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] == u'.' && (i == 0 || p[i - 1] == u'\\')) {
            // end is the index after one or two dots; unless a backslash or the end of p follows,
            // as in "..a", this is an ordinary name.
            size_t end = i + 1 < p.size() && p[i + 1] == u'.' ? i + 2 : i + 1;
            if (end == p.size() || p[end] == u'\\') return true;
        }
    return false;
}

// Resolves "." and ".." components below the root; a trailing backslash stays.
std::u16string Canonicalize(const std::u16string& in) {
    if (!HasDotComponent(in)) return in;
    size_t root = RootLength(in);
    std::u16string out = in.substr(0, root);
    size_t i = root;
    // After a trailing backslash i equals in.size(); the empty last part then ends the loop.
    while (i <= in.size()) {
        size_t end = in.find(u'\\', i);
        bool last = end == std::u16string::npos;
        if (last) end = in.size();
        std::u16string part = in.substr(i, end - i);
        if (part == u".") {
            // dropped
        } else if (part == u"..") {
            // back to the previous component, never above the root
            if (out.size() > root) {
                // The trailing backslash goes first, so that rfind meets the one before the
                // component being removed. With "c:\a\..\b", out is "c:\a\" here; the cut at 2
                // lies below the root length 3, so out becomes "c:\" and ends as "c:\b".
                if (out.back() == u'\\') out.pop_back();
                size_t cut = out.rfind(u'\\');
                out.resize(cut == std::u16string::npos || cut < root ? root : cut + 1);
            }
        } else {
            out += part;
            if (!last) out += u'\\';
        }
        if (last) break;
        i = end + 1;
    }
    return out;
}

// Writes s into a MAX_PATH_ buffer; false (buffer empty) when it does not fit.
bool Store(char16_t* dest, const std::u16string& s) {
    // Equal length fails too: the terminator needs a unit, so 259 characters are the most that
    // fit.
    if (s.size() >= MAX_PATH_) {
        dest[0] = 0;
        return false;
    }
    std::copy(s.begin(), s.end(), dest);
    dest[s.size()] = 0;
    return true;
}

}  // namespace

char16_t* PathCombineW(char16_t* dest, const char16_t* dir, const char16_t* file) {
    if (!dest) return nullptr;
    if (!dir && !file) {
        dest[0] = 0;
        return nullptr;
    }
    // Built apart from dest, because dest may be the buffer that dir points to.
    std::u16string temp;
    if ((!file || !*file) && dir) {
        temp = dir;
    } else if (!dir || !*dir || !IsRelative(file)) {
        // file is not null here: a null file with a dir took the first branch, and two nulls
        // returned earlier.
        if (!dir || !*dir || file[0] != u'\\' || IsUnc(file)) {
            temp = file;  // an absolute file replaces dir
        } else {
            temp = dir;  // "\x": below dir's root
            temp.resize(RootLength(temp));
            if (!temp.empty() && temp.back() != u'\\') temp += u'\\';
            temp += file + 1;
        }
    } else {
        temp = dir;
        if (!temp.empty() && temp.back() != u'\\') temp += u'\\';
        temp += file;
    }
    // Tested before the dots are resolved, so a joined path of 260 units or more fails even if
    // resolving would shorten it.
    if (temp.size() >= MAX_PATH_) {
        dest[0] = 0;
        return nullptr;
    }
    return Store(dest, Canonicalize(temp)) ? dest : nullptr;
}

bool PathAppendW(char16_t* path, const char16_t* more) {
    if (!path || !more) return false;
    // PathCombineW would take a leading backslash as a path from the root; without it, "\x" added
    // to "c:\a" gives "c:\a\x".
    if (!IsUnc(more))
        while (*more == u'\\') ++more;
    return PathCombineW(path, path, more) != nullptr;
}

void PathStripPathW(char16_t* path) {
    if (!path) return;
    char16_t* name = path;
    for (char16_t* p = path; *p; ++p)
        if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] && p[1] != u'\\' && p[1] != u'/')
            name = p + 1;
    if (name != path) std::copy(name, name + StrLen16(name) + 1, path);
}

const char16_t* PathFindExtensionW(const char16_t* path) {
    if (!path) return nullptr;
    const char16_t* dot = nullptr;
    for (; *path; ++path) {
        if (*path == u'\\' || *path == u' ')
            dot = nullptr;
        else if (*path == u'.')
            dot = path;
    }
    return dot ? dot : path;
}

char16_t* PathFindExtensionW(char16_t* path) {
    return const_cast<char16_t*>(PathFindExtensionW(static_cast<const char16_t*>(path)));
}

void PathRemoveExtensionW(char16_t* path) {
    if (path) *PathFindExtensionW(path) = 0;
}

bool PathRemoveFileSpecW(char16_t* path) {
    if (!path) return false;
    char16_t* p = path;
    char16_t* spec = path;
    if (*p == u'\\') spec = ++p;
    if (*p == u'\\') spec = ++p;
    while (*p) {
        if (*p == u'\\') {
            spec = p;
        } else if (*p == u':') {
            // For "c:\a" spec moves past the backslash to index 3, and the cut leaves "c:\".
            spec = ++p;  // past the drive
            if (*p == u'\\') ++spec;
            // For "c:" alone, p is at the terminator and the step below would move past it.
            if (!*p) break;
        }
        ++p;
    }
    if (!*spec) return false;
    *spec = 0;
    return true;
}

const char16_t* StrStrIW(const char16_t* s, const char16_t* find) {
    if (!s || !find || !*find) return nullptr;
    for (; *s; ++s) {
        size_t i = 0;
        while (find[i] && s[i] && ToLowerAZ(s[i]) == ToLowerAZ(find[i])) ++i;
        if (!find[i]) return s;
    }
    return nullptr;
}

int StrCmpW(const char16_t* a, const char16_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return int(*a) - int(*b);
}

int _wcsicmp(const char16_t* a, const char16_t* b) {
    while (*a && ToLowerAZ(*a) == ToLowerAZ(*b)) ++a, ++b;
    // Folding to lower case decides the order against characters between Z and a: "_" (95) against
    // "A" (folded to 97) gives -2.
    return int(ToLowerAZ(*a)) - int(ToLowerAZ(*b));
}

void CharLowerAZ(char16_t* s) {
    for (; s && *s; ++s) *s = ToLowerAZ(*s);
}

std::u16string LowerAZ(std::u16string s) {
    for (char16_t& c : s) c = ToLowerAZ(c);
    return s;
}

}  // namespace plat
