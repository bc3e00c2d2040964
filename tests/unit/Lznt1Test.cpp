// LZNT1 decoding: the format's chunk kinds, tokens and ends, on hand-written sources.
#include <gtest/gtest.h>

#include <algorithm>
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

// A compressed chunk of exactly Total bytes that decodes to 4,096: literals of Pattern(n, 5),
// then back-references of displacement 1 (t = length - 3) that repeat the last literal.
struct Filling {
    Bytes chunk;
    Bytes text;  // the 4,096 bytes it stands for
};

Filling FillingChunk(size_t Total) {
    for (size_t literals = 1; literals < 4096; ++literals) {
        std::vector<Bytes> tokens;  // one literal byte, or a reference's two bytes
        const Bytes text = Pattern(literals, 5);
        for (uint8_t c : text) tokens.push_back({c});
        for (int u = int(literals); u < 4096;) {
            int k = 0;
            for (int v = u - 1; v >= 16; v >>= 1) ++k;
            const int room = 4096 - u;
            int len = std::min((0xFFF >> k) + 3, room);
            if (room - len > 0 && room - len < 3) len = room - 3;  // the last one needs 3
            tokens.push_back(Header(uint16_t(len - 3)));
            u += len;
        }
        Bytes chunk = Header(uint16_t(0xB000 | (Total - 3)));
        for (size_t g = 0; g < tokens.size(); g += 8) {
            uint8_t flag = 0;
            for (size_t i = g; i < std::min(tokens.size(), g + 8); ++i)
                if (tokens[i].size() == 2) flag |= uint8_t(1u << (i - g));
            chunk.push_back(flag);
            for (size_t i = g; i < std::min(tokens.size(), g + 8); ++i)
                chunk.insert(chunk.end(), tokens[i].begin(), tokens[i].end());
        }
        if (chunk.size() != Total) continue;
        Bytes full = text;
        full.resize(4096, text.back());
        return {chunk, full};
    }
    return {};
}

struct Case {
    const char* what;
    Bytes src;
    int destLen;
    int result;
    Bytes prefix;  // the first bytes of the output
};

// Decodes each case's source, held at its exact size so that ASan sees any read past it.
void ExpectDecodes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes src = c.src;
        std::vector<uint8_t> dest(size_t(std::max(c.destLen, 1)), 0xEE);
        int n = DecompressLznt1(dest.data(), c.destLen, src.data(), int(src.size()));
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            ASSERT_GE(size_t(n), c.prefix.size());
            EXPECT_EQ(Bytes(dest.begin(), dest.begin() + long(c.prefix.size())), c.prefix);
        }
    }
}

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
        {"a 5-byte chunk in 4 source bytes", Bytes{0x02, 0xB0, 0x00, 'a'}, 4096, -1, {}},
        {"a token cut by the chunk's end", Compressed({0x08, 'a', 'b', 'c', 0x03}), 4096, -1, {}},
        {"empty source", Bytes{}, 4096, 0, {}},
    };
    ExpectDecodes(cases);
}

TEST(Lznt1, ALastChunkThatEndsTheSourceIsDecoded) {
    // The last chunk of data 1 or 2 bytes past whole chunks is 4 or 5 bytes long; when the
    // stored clusters end right after it, nothing follows it in the source.
    const Filling full = FillingChunk(508);
    ASSERT_EQ(full.chunk.size(), 508u);
    const Bytes stored = Pattern(4096, 3);
    const Bytes one = {0x01, 0xB0, 0x00, 'z'};
    const Bytes two = {0x02, 0xB0, 0x00, 'y', 'z'};
    const std::vector<Case> cases = {
        {"a lone chunk of one literal", one, 4096, 4096, Cat({{'z'}, Bytes(4095, 0)})},
        {"a lone chunk of two literals", two, 4096, 4096, Cat({{'y', 'z'}, Bytes(4094, 0)})},
        {"a 508-byte chunk and a 4-byte one: 512 bytes", Cat({full.chunk, one}), 8192, 8192,
         Cat({full.text, {'z'}, Bytes(4095, 0)})},
        {"a stored chunk and a 5-byte one", Cat({Header(0x3FFF), stored, two}), 8192, 8192,
         Cat({stored, {'y', 'z'}, Bytes(4094, 0)})},
        {"the same chunks with two zero bytes after", Cat({full.chunk, one, Bytes(2, 0)}), 8192, 4097,
         Cat({full.text, {'z'}})},
        {"a 4-byte chunk in 3 source bytes", Bytes{0x01, 0xB0, 0x00}, 4096, -1, {}},
        {"a last chunk's header without its data", Cat({full.chunk, {0x01, 0xB0}}), 8192, -1, {}},
        {"a last byte that is no header", Cat({full.chunk, {0x01}}), 8192, -1, {}},
    };
    ExpectDecodes(cases);
}

TEST(Lznt1, AUnitWhoseChunksFillItsOneClusterDecodes) {
    // 512-byte clusters: a unit of 16 clusters stored in one, its two chunks ending exactly at
    // the cluster's end, is the file's 4,097 bytes.
    const uint32_t unit = 16 * 512;
    const Filling full = FillingChunk(508);
    Bytes cluster = Cat({full.chunk, {0x01, 0xB0, 0x00, 'z'}});
    ASSERT_EQ(cluster.size(), 512u);
    std::vector<uint8_t> out(unit, 0xEE);
    ASSERT_TRUE(DecodeCompressionUnit(out.data(), unit, cluster.data(), 512, 4097));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4097), Cat({full.text, {'z'}}));
    EXPECT_EQ(std::count(out.begin() + 4097, out.end(), 0), long(unit - 4097));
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

TEST(Lznt1, AUnitIsAtMostOneMebibyteOfUpToTwoHundredFiftySixClusters) {
    const struct {
        uint32_t exponent;
        uint64_t cluster;
        uint32_t clusters;
    } cases[] = {
        {4, 4096, 16}, {8, 4096, 256}, {1, 512, 2}, {4, 65536, 16},  // up to 1 MiB
        {0, 4096, 0},  {9, 4096, 0},   {20, 1, 0},                    // no unit
        {5, 65536, 0}, {8, 2u << 20, 0}, {8, uint64_t(1) << 60, 0},  // beyond 1 MiB
        {4, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompressionUnitClusters(c.exponent, c.cluster), c.clusters) << c.exponent << " " << c.cluster;
}
