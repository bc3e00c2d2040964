# Writes OUT, a C++ source holding the MD5 digest of the engine library file IN as the
# program's expected digest. Called with -DIN=... -DOUT=...
file(MD5 "${IN}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
string(REGEX REPLACE ", $" "" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from the built engine library by cmake/EngineDigest.cmake: md5 ${hex}\n#include \"tool/EngineDigest.h\"\n\nextern const uint8_t kEngineLibraryDigest[16] = {${bytes}};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
