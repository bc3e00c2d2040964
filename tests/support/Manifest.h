// What the image manifests say the engine must find and restore.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

// Whether a deleted file of a manifest (of a FAT image when `fat`) can come back byte for
// byte through the exports. A file whose name went with an extension record has none; FAT chains of fragmented or overwritten files
// are gone (NTFS keeps a fragmented file's runs in its record); files of size 0 are not
// offered at all.
inline bool Recoverable(const nlohmann::json& e, bool fat) {
    return !e.value("is_dir", false) && !e.value("name_lost", false) && !e.value("overwritten", false) &&
           !(fat && e.value("fragmented", false)) && e.value("size", 0) > 0 && e.contains("file");
}

// The full path ("x:\a\b") the engine gives a manifest entry on drive `letter`.
inline std::u16string EnginePath(char16_t letter, const nlohmann::json& entry,
                                 std::u16string (*fromUtf8)(const std::string&)) {
    std::string path = entry["path"];
    if (entry.value("parent_reused", false)) {
        // The parent record now belongs to another file: a placeholder folder stands in.
        path = "/Directory" + std::to_string(entry["parent_record"].get<int>()) +
               path.substr(path.find_last_of('/'));
    }
    std::u16string out{letter, u':'};
    for (char16_t c : fromUtf8(path)) out += c == u'/' ? u'\\' : c;
    return out;
}

// A deleted FAT short name has lost its first letter and shows in upper case: the rest
// compares without regard to case.
inline bool SameButFirstLetter(const std::u16string& a, const std::u16string& b) {
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    size_t cut = a.find_last_of(u'\\') + 1;
    if (a.size() != b.size() || cut >= a.size() || a.compare(0, cut, b, 0, cut) != 0) return false;
    for (size_t i = cut + 1; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The item of a path in a walked tree; on FAT also under its damaged short name.
template <class Item>
Item* FindItem(const std::map<std::u16string, Item*>& items, const std::u16string& path,
               bool fat) {
    auto it = items.find(path);
    if (it != items.end()) return it->second;
    if (fat)
        for (const auto& [p, item] : items)
            if (SameButFirstLetter(p, path)) return item;
    return nullptr;
}

}  // namespace testsupport
