// The MD5 digest of the engine library file as built: the build computes it from the same
// file that the program carries as its resource "DLL" 131 (on POSIX, from the stand-in library
// file bin/Delvora.dll), so a rebuilt engine never leaves a stale digest.
#pragma once

#include <cstdint>

extern const uint8_t kEngineLibraryDigest[16];
