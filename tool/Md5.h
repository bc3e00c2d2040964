// MD5 message digest exactly as RFC 1321 defines it, for verifying the engine library file.
#pragma once

#include <cstdint>

struct Md5Context {
    uint32_t count[2];   // message length in bits, low word first
    uint32_t state[4];   // the four chaining words A, B, C, D
    uint8_t buffer[64];  // input not yet transformed
    uint8_t digest[16];  // set by Md5Final
};

// Starts a computation: bit count 0, the standard initial chaining words.
void Md5Init(Md5Context* context);
// Adds length bytes of data; every completed 64-byte block is transformed.
void Md5Update(Md5Context* context, const uint8_t* data, uint32_t length);
// Pads, appends the bit count and stores the chaining words into digest (little-endian).
void Md5Final(Md5Context* context);
// One compression step: state updated by one block of sixteen words.
void Md5Transform(uint32_t state[4], const uint32_t block[16]);
// The digest of a whole buffer into output; always true.
bool ComputeMd5(const uint8_t* data, uint32_t length, uint8_t output[16]);
