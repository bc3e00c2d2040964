// MD5 against the test suite of RFC 1321 and messages around the padding boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool/Md5.h"

namespace {

std::string Hex(const uint8_t digest[16]) {
    std::string out;
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

std::string Md5Hex(const std::string& message) {
    uint8_t digest[16];
    EXPECT_TRUE(ComputeMd5(reinterpret_cast<const uint8_t*>(message.data()),
                           uint32_t(message.size()), digest));
    return Hex(digest);
}

struct Md5Case {
    std::string message;
    const char* digest;
};

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
    const Md5Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.message), c.digest) << '"' << c.message << '"';
}

// 55 bytes leave room for the bit count in the last block, 56 do not; 64 fill a block exactly.
// Expected digests from md5sum.
TEST(Md5, MessagesAroundThePaddingBoundary) {
    const std::pair<size_t, const char*> cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"}, {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& [length, digest] : cases)
        EXPECT_EQ(Md5Hex(std::string(length, 'a')), digest) << length << " bytes";
}

// Updates in pieces of every size from 1 to 130 give the one-shot digest: the buffered tail and
// whole blocks are joined right whatever the split.
TEST(Md5, PiecewiseUpdatesEqualOneShot) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    uint8_t expected[16];
    ComputeMd5(data.data(), uint32_t(data.size()), expected);
    for (uint32_t piece = 1; piece <= 130; ++piece) {
        Md5Context context;
        Md5Init(&context);
        for (uint32_t at = 0; at < data.size(); at += piece)
            Md5Update(&context, data.data() + at, std::min<uint32_t>(piece, uint32_t(data.size()) - at));
        Md5Final(&context);
        EXPECT_EQ(Hex(context.digest), Hex(expected)) << "pieces of " << piece;
    }
}
