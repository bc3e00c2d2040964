// LZNT1 decoding: the format's chunk kinds, tokens and ends, on hand-written sources.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/RecoveryStream.h"

using namespace delvora;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint16_t h) { return {uint8_t(h), uint8_t(h >> 8)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A compressed chunk of the given token bytes (flag bytes included).
Bytes Compressed(const Bytes& tokens) {
    return Cat({Header(uint16_t(0xB000 | (tokens.size() + 2 - 3))), tokens});
}

// Literal bytes only, grouped behind zero flag bytes.
Bytes Literals(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 8 == 0) out.push_back(0);
        out.push_back(uint8_t(text[i]));
    }
    return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

struct Case {
    const char* what;
    Bytes src;
    int destLen;
    int result;
    Bytes prefix;  // the first bytes of the output
};

}  // namespace

TEST(Lznt1, DecodesTheChunkKinds) {
    const Bytes stored = Pattern(4096, 3);
    const Bytes abc = {0x08, 'a', 'b', 'c', 0x03, 0x20};  // 3 literals, then (disp 3, len 6)
    const std::string text(228, 'x');
    // k = 1 at U = 17: 11 length bits; displacement 17 and length 20 is t = (16 << 11) | 17.
    const std::string seventeen = "abcdefghijklmnopq";
    Bytes farRef = Literals(seventeen.substr(0, 16));
    farRef.push_back(0x02);
    farRef.push_back('q');
    farRef.push_back(uint8_t((16 << 11 | 17) & 0xFF));
    farRef.push_back(uint8_t((16 << 11 | 17) >> 8));
    std::string farText = seventeen + seventeen.substr(0, 17) + "abc";

    const std::vector<Case> cases = {
        {"stored chunk $3FFF", Cat({Header(0x3FFF), stored}), 4096, 4096, stored},
        {"stored chunk of the wrong length", Cat({Header(0x3FFE), Pattern(4095, 1)}), 4096, -1, {}},
        {"a back-reference repeats the pattern, then zeros to 4096", Compressed(abc), 4096, 4096,
         Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 0, 0, 0}},
        {"header $B100 is a chunk, not the end", Compressed(Literals(text)), 4096, 4096,
         Bytes(text.begin(), text.end())},
        {"back-reference as the first token", Cat({Compressed({0x01, 0x00, 0x00}), Bytes(3, 0)}), 4096,
         -1, {}},
        {"displacement bits grow with the position", Compressed(farRef), 4096, 4096,
         Bytes(farText.begin(), farText.end())},
        {"displacement past the chunk's start", Compressed({0x08, 'a', 'b', 'c', 0x00, 0x30}), 4096, -1,
         {}},
        {"a short chunk followed by more data ends the decoding",
         Cat({Compressed(abc), Compressed(abc)}), 8192, 9, Bytes{'a', 'b', 'c', 'a'}},
        {"two chunks", Cat({Header(0x3FFF), stored, Compressed(abc)}), 8192, 8192, stored},
        {"header 0 ends the source", Cat({Header(0x3FFF), stored, Bytes(4, 0)}), 8192, 4096, stored},
        {"a single last byte of 0 ends it too", Cat({Header(0x3FFF), stored, Bytes(1, 0)}), 8192, 4096,
         stored},
        {"a full destination ends it", Cat({Header(0x3FFF), stored, Header(0x3FFF), stored}), 4096,
         4096, stored},
        {"less than a chunk of room", Cat({Header(0x3FFF), stored}), 4095, -1, {}},
        {"a chunk that runs past the source", Cat({Header(0x3FFF), Pattern(100, 0)}), 4096, -1, {}},
        {"fewer than 6 source bytes", Bytes{0x02, 0xB0, 0x00, 'a'}, 4096, -1, {}},
        {"a token cut by the chunk's end", Compressed({0x08, 'a', 'b', 'c', 0x03}), 4096, -1, {}},
        {"empty source", Bytes{}, 4096, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes src = c.src;  // exact size: ASan sees any read past it
        std::vector<uint8_t> dest(size_t(std::max(c.destLen, 1)), 0xEE);
        int n = DecompressLznt1(dest.data(), c.destLen, src.data(), int(src.size()));
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            ASSERT_GE(size_t(n), c.prefix.size());
            EXPECT_EQ(Bytes(dest.begin(), dest.begin() + long(c.prefix.size())), c.prefix);
        }
    }
}

TEST(Lznt1, ChunkHeaderBit15MarksACompressedChunk) {
    EXPECT_TRUE(IsCompressedChunk(Header(0xB005).data()));
    EXPECT_TRUE(IsCompressedChunk(Header(0x8000).data()));
    EXPECT_FALSE(IsCompressedChunk(Header(0x3FFF).data()));
}

TEST(Lznt1, UnitDecodesOnlyWhenStoredShortAndCompressed) {
    const uint32_t unit = 16 * 4096;
    std::vector<uint8_t> out(unit, 0xEE);
    Bytes stored = Compressed({0x08, 'a', 'b', 'c', 0x03, 0x20});
    stored.resize(4096, 0);  // one cluster of the unit on disk
    EXPECT_TRUE(DecodeCompressionUnit(out.data(), unit, stored.data(), 4096, 9));
    EXPECT_EQ(out[8], 'c');
    EXPECT_EQ(std::count(out.begin() + 9, out.end(), 0), long(unit - 9));
    // A unit stored whole, or data that is no LZNT1, is served as stored.
    std::vector<uint8_t> whole(unit, 0x80);
    EXPECT_FALSE(DecodeCompressionUnit(out.data(), unit, whole.data(), unit, unit));
    EXPECT_FALSE(DecodeCompressionUnit(out.data(), unit, whole.data(), 4096, unit));
    // A unit whose first chunk did not compress begins with a stored chunk.
    Bytes storedFirst = Cat({Header(0x3FFF), Pattern(4096, 9), stored});
    storedFirst.resize(2 * 4096, 0);
    EXPECT_TRUE(DecodeCompressionUnit(out.data(), unit, storedFirst.data(), 2 * 4096, 4096 + 9));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4096), Pattern(4096, 9));
    EXPECT_EQ(out[4096 + 8], 'c');
}

TEST(Lznt1, ARawLastUnitThatLooksLikeAShortChunkIsServedAsStored) {
    // The last unit of a file that did not compress is kept as its raw clusters followed by
    // a sparse tail (13 of 16 clusters for 50,000 bytes). Raw bytes that happen to begin
    // like a short compressed chunk ("a", then more data) decode to a few bytes: that is
    // not the unit's data, and serving it would write a corrupt file.
    const uint32_t unit = 16 * 4096, fileBytes = 50000;
    Bytes raw = Cat({Header(0xB002), {0x00, 'a', 'b'}, Pattern(13 * 4096 - 5, 0x41)});
    ASSERT_GT(DecompressLznt1(std::vector<uint8_t>(unit).data(), int(unit), raw.data(), int(raw.size())), 0);
    std::vector<uint8_t> out(unit, 0xEE);
    EXPECT_FALSE(DecodeCompressionUnit(out.data(), unit, raw.data(), uint32_t(raw.size()), fileBytes));
    // The same unit with the file's data wholly compressed in it decodes.
    Bytes text = Compressed(Literals(std::string(100, 'z')));
    text.resize(4096, 0);
    EXPECT_TRUE(DecodeCompressionUnit(out.data(), unit, text.data(), 4096, 100));
    EXPECT_EQ(out[99], 'z');
}
