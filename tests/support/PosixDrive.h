// A POSIX drive for a test: a fresh root folder, optionally backed by an image.
#pragma once

#include <filesystem>
#include <memory>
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

// Leaves the stand-in's drive map and injected faults as the scope found them: whatever is
// mapped, removed or injected inside it is put back when it ends, however it ends. The test
// program holds one around every test; a test holds one around a part of its own.
class StandInScope {
public:
    StandInScope() : saved_(plat::posix::SaveDrivesAndFaults()) {}
    ~StandInScope() { plat::posix::RestoreDrivesAndFaults(*saved_); }
    StandInScope(const StandInScope&) = delete;
    StandInScope& operator=(const StandInScope&) = delete;

private:
    std::shared_ptr<const plat::posix::SavedDrivesAndFaults> saved_;
};

}  // namespace testsupport
