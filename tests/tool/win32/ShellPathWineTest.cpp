// Our shell path routines answer as the real shlwapi and msvcrt do, case by case.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlwapi.h>

#include <cwchar>

#include "platform/ShellPath.h"
#include "platform/Text.h"
#include "tool/ShellPathCases.h"

namespace {

using namespace shellcases;

// On Windows wchar_t and char16_t are both 16-bit units, so the cast changes only the type. The
// pointer still belongs to s and is good only while s lives unchanged.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
std::u16string U(const wchar_t* s) { return reinterpret_cast<const char16_t*>(s); }
std::string U8(const std::u16string& s) { return plat::ToUtf8(s); }
// Reduces a comparison result to -1, 0 or 1, because the C library promises only the sign: 32 from
// one side and 1 from the other must count as equal answers.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(ShellPathWine, AppendAndCombineAsShlwapi) {
    for (const Join& c : AppendCases()) {
        wchar_t real[MAX_PATH] = {};
        wcscpy(real, W(c.a));
        char16_t ours[plat::MAX_PATH_] = {};
        // The copy brings no terminator along; the zero fill of the array supplies it.
        std::copy(c.a.begin(), c.a.end(), ours);
        bool realOk = PathAppendW(real, W(c.b)) != FALSE;
        EXPECT_EQ(plat::PathAppendW(ours, c.b.c_str()), realOk) << U8(c.a) << " + " << U8(c.b);
        // The buffers are compared only after success, so what a failed call leaves behind is not
        // part of the contract.
        if (realOk) {
            EXPECT_EQ(std::u16string(ours), U(real)) << U8(c.a) << " + " << U8(c.b);
        }
        // Checks the shared table itself: a wrong expectation shows up here even when both
        // routines agree.
        EXPECT_EQ(realOk, c.ok) << "shlwapi: " << U8(c.a) << " + " << U8(c.b);
    }
    for (const Join& c : CombineCases()) {
        wchar_t real[MAX_PATH] = {};
        char16_t ours[plat::MAX_PATH_] = {};
        bool realOk = PathCombineW(real, W(c.a), W(c.b)) != nullptr;
        EXPECT_EQ(plat::PathCombineW(ours, c.a.c_str(), c.b.c_str()) != nullptr, realOk)
            << U8(c.a) << " + " << U8(c.b);
        if (realOk) {
            EXPECT_EQ(std::u16string(ours), U(real)) << U8(c.a) << " + " << U8(c.b);
        }
    }
}

TEST(ShellPathWine, ComponentsAsShlwapi) {
    for (const Edit& c : StripPathCases()) {
        // Both routines edit in place and leave the string's size as it was, so the results are
        // compared through c_str(), which ends at the first null.
        std::u16string real = c.in, ours = c.in;
        PathStripPathW(reinterpret_cast<wchar_t*>(real.data()));
        plat::PathStripPathW(ours.data());
        EXPECT_EQ(std::u16string(ours.c_str()), std::u16string(real.c_str())) << U8(c.in);
    }
    for (const Edit& c : ExtensionCases())
        EXPECT_EQ(std::u16string(plat::PathFindExtensionW(c.in.c_str())),
                  U(PathFindExtensionW(W(c.in))))
            << U8(c.in);
    for (const Edit& c : RemoveExtensionCases()) {
        std::u16string real = c.in, ours = c.in;
        PathRemoveExtensionW(reinterpret_cast<wchar_t*>(real.data()));
        plat::PathRemoveExtensionW(ours.data());
        EXPECT_EQ(std::u16string(ours.c_str()), std::u16string(real.c_str())) << U8(c.in);
    }
    for (const Spec& c : RemoveFileSpecCases()) {
        std::u16string real = c.in, ours = c.in;
        bool realRemoved = PathRemoveFileSpecW(reinterpret_cast<wchar_t*>(real.data())) != FALSE;
        EXPECT_EQ(plat::PathRemoveFileSpecW(ours.data()), realRemoved) << U8(c.in);
        EXPECT_EQ(std::u16string(ours.c_str()), std::u16string(real.c_str())) << U8(c.in);
    }
}

TEST(ShellPathWine, ComparisonsAsShlwapiAndMsvcrt) {
    for (const Find& c : StrStrICases()) {
        const wchar_t* real = StrStrIW(W(c.s), W(c.find));
        const char16_t* ours = plat::StrStrIW(c.s.c_str(), c.find.c_str());
        // Pointers become offsets so the two types can be compared; -1 means not found and stays
        // distinct from a match at 0.
        EXPECT_EQ(ours ? int(ours - c.s.c_str()) : -1, real ? int(real - W(c.s)) : -1)
            << U8(c.s) << " / " << U8(c.find);
    }
    for (const Compare& c : ICompareCases())
        EXPECT_EQ(Sign(plat::_wcsicmp(c.a.c_str(), c.b.c_str())), Sign(::_wcsicmp(W(c.a), W(c.b))))
            << U8(c.a) << " / " << U8(c.b);
    // Only equality is compared here, not the order of unequal names.
    EXPECT_EQ(plat::StrCmpW(u".", u".") == 0, StrCmpW(L".", L".") == 0);
    EXPECT_EQ(plat::StrCmpW(u"..", u".") == 0, StrCmpW(L"..", L".") == 0);
}

}  // namespace
