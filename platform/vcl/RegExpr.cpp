/*
 * Searches text for a pattern in which each element consumes exactly one character. Exec compiles
 * the expression anew on every call into a list of items, each a set of character ranges, then
 * slides that list along the input until all items match side by side. There are no repeats,
 * anchors or alternatives; characters such as * and . stand for themselves.
 */
#include "platform/vcl/RegExpr.h"

namespace vcl {

// Returns false on an unclosed class or a trailing backslash, which Exec turns into an exception.
// As an example, "[a-c]x" yields two items, a..c and x..x.
bool TRegExpr::Compile(std::vector<TItem>& items) const {
    const String& e = Expression;
    size_t i = 0;
    while (i < e.size()) {
        TItem item;
        if (e[i] == u'[') {
            item.isClass = true;
            ++i;
            if (i < e.size() && e[i] == u'^') {
                item.negated = true;
                ++i;
            }
            bool closed = false;
            while (i < e.size()) {
                char16_t c = e[i];
                // A bracket right after the opening closes the class: "[]" has no ranges and
                // matches nothing, while "[^]" matches any character.
                if (c == u']') {
                    closed = true;
                    ++i;
                    break;
                }
                if (c == u'\\') {
                    if (++i >= e.size()) return false;
                    c = e[i];
                }
                ++i;
                char16_t hi = c;
                // A hyphen makes a range only when something other than the closing bracket
                // follows. In "[a-]" it is left for the next pass, which adds it as a literal.
                if (i + 1 < e.size() && e[i] == u'-' && e[i + 1] != u']') {
                    hi = e[i + 1];
                    i += 2;
                    if (hi == u'\\') {
                        if (i >= e.size()) return false;
                        hi = e[i++];
                    }
                }
                item.ranges.emplace_back(c, hi);
            }
            if (!closed) return false;
        } else {
            char16_t c = e[i++];
            if (c == u'\\') {
                if (i >= e.size()) return false;
                c = e[i++];
            }
            item.ranges.emplace_back(c, c);
        }
        items.push_back(std::move(item));
    }
    return true;
}

bool TRegExpr::Exec(const String& AInputString) {
    InputString = AInputString;
    // Reset before compiling, so a bad expression or a failed search leaves no earlier position
    // behind.
    matchPos_ = -1;
    std::vector<TItem> items;
    if (!Compile(items)) throw Exception("TRegExpr: invalid expression");
    auto matches = [](const TItem& item, char16_t c) {
        bool in = false;
        for (const auto& r : item.ranges)
            if (c >= r.first && c <= r.second) in = true;
        return item.negated ? !in : in;
    };
    const String& s = InputString;
    if (items.empty()) {
        matchPos_ = 1;
        return true;
    }
    // Adding on the left avoids the unsigned wrap that s.size() - items.size() would give for an
    // input shorter than the pattern.
    for (size_t start = 0; start + items.size() <= s.size(); ++start) {
        size_t k = 0;
        while (k < items.size() && matches(items[k], s[start + k])) ++k;
        if (k == items.size()) {
            matchPos_ = int(start) + 1;
            return true;
        }
    }
    return false;
}

}  // namespace vcl
