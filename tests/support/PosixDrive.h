// A POSIX drive for a test: a fresh root folder, optionally backed by an image.
#pragma once

#include <filesystem>
#include <string>

#include "platform/posix/PosixDrives.h"

namespace testsupport {

class TestDrive {
public:
    TestDrive(char16_t letter, const std::string& image, plat::posix::DriveSpec spec = {})
        : letter_(letter) {
        root_ = std::filesystem::temp_directory_path() /
                ("delvora-drive-" + std::to_string(::getpid()) + "-" + char(letter));
        std::filesystem::create_directories(root_);
        spec.root = root_.string();
        spec.image = image;
        plat::posix::SetDrive(letter, spec);
    }
    ~TestDrive() {
        plat::posix::RemoveDrive(letter_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& Root() const { return root_; }

private:
    char16_t letter_;
    std::filesystem::path root_;
};

// Clears the stand-in's injected faults when a test ends, however it ends.
struct FaultScope {
    FaultScope() { plat::posix::ResetFaults(); }
    ~FaultScope() { plat::posix::ResetFaults(); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

}  // namespace testsupport
