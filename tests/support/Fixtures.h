// Where the built test images are, and small helpers over them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// Folder of the images that tests/fixtures/build.sh made.
inline std::string FixtureDir() {
    const char* dir = std::getenv("DELVORA_FIXTURES");
    return dir ? dir : "build/fixtures";
}

inline std::string FixturePath(const std::string& name) { return FixtureDir() + "/" + name; }

inline bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

inline std::vector<unsigned char> ReadBytes(const std::string& path, size_t offset, size_t size) {
    std::vector<unsigned char> out(size);
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(size));
    out.resize(size_t(f.gcount()));
    return out;
}

}  // namespace testsupport
