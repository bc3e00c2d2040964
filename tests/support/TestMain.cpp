#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <memory>

#include "support/PosixDrive.h"

namespace {

// Holds a StandInScope around every test suite and every test, so that each leaves the
// stand-in's drive map and faults as it found them, whatever order the tests run in.
class StandInPerTest : public ::testing::EmptyTestEventListener {
    void OnTestSuiteStart(const ::testing::TestSuite&) override {
        suite_ = std::make_unique<testsupport::StandInScope>();
    }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { suite_.reset(); }
    void OnTestStart(const ::testing::TestInfo&) override {
        test_ = std::make_unique<testsupport::StandInScope>();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { test_.reset(); }

    std::unique_ptr<testsupport::StandInScope> suite_, test_;
};

}  // namespace
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#if !defined(_WIN32)
    ::testing::UnitTest::GetInstance()->listeners().Append(new StandInPerTest);
#endif
    return RUN_ALL_TESTS();
}
