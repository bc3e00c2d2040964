// A small regular-expression matcher in the shape the engine uses: an expression of literal
// characters and bracketed character classes ("[...]", with "\" escaping the next character
// and "a-z" ranges), searched for anywhere in the input.
#pragma once

#include "platform/vcl/Classes.h"

namespace vcl {

class TRegExpr : public TObject {
public:
    String Expression;
    String InputString;
    // Searches AInputString (it becomes InputString) for the expression; true on a match.
    bool Exec(const String& AInputString);
    bool Exec() { return Exec(InputString); }
    int MatchPos() const { return matchPos_; }  // 1-based position of the last match, else -1

private:
    struct TItem {
        bool isClass = false;
        bool negated = false;
        std::vector<std::pair<char16_t, char16_t>> ranges;  // a literal is one range
    };
    bool Compile(std::vector<TItem>& items) const;
    int matchPos_ = -1;
};

}  // namespace vcl
