// Resident memory of the benchmark drivers on Linux, from /proc/self/status.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// The value in KiB of a line such as "VmRSS:" or "VmHWM:"; 0 when absent.
inline long StatusKiB(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    return 0;
}
