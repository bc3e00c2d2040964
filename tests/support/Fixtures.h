// Where the built test images are, and small helpers over them.
#pragma once

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// The NTFS images that tests/fixtures/build.sh makes.
inline const char* const kNtfsImages[] = {"ntfs-basic.img", "ntfs-attrlist.img", "ntfs-4k.img",
                                          "ntfs-64k.img", "ntfs-compressed.img"};

// The standard output of a shell command; its error output is discarded.
inline std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

inline std::vector<unsigned char> ReadBytes(const std::string& path, size_t offset, size_t size) {
    std::vector<unsigned char> out(size);
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(size));
    out.resize(size_t(f.gcount()));
    return out;
}

// The first offset, a multiple of Align, at which Bytes lie in the file at Path; -1 when they
// lie nowhere. The test files' contents are random, so a cluster of them is found only at its
// own place: an oracle for where a file's clusters are that does not ask the engine.
inline int64_t FindInImage(const std::string& Path, const std::vector<unsigned char>& Bytes,
                           size_t Align = 512) {
    std::ifstream f(Path, std::ios::binary | std::ios::ate);
    std::vector<unsigned char> image(size_t(std::max<std::streamoff>(f.tellg(), 0)));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
    if (Bytes.empty()) return -1;
    for (size_t at = 0; at + Bytes.size() <= image.size(); at += Align)
        if (std::memcmp(image.data() + at, Bytes.data(), Bytes.size()) == 0) return int64_t(at);
    return -1;
}

}  // namespace testsupport
