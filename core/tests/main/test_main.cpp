// The test programs' entry point: GoogleTest's own, plus one line for ctest. ctest runs a whole
// suite per process and must tell a suite whose every test skipped (no display outside CI, a child
// run only by its parent) from one that passed; it reads this line, printed only when nothing ran
// to the end and nothing failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class AllSkippedLine : public testing::EmptyTestEventListener {
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    if (unit.Passed() && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) {
      std::printf("[ ALL SKIPPED ]\n");
      std::fflush(stdout);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new AllSkippedLine);
  return RUN_ALL_TESTS();
}
