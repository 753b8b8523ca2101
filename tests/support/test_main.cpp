// The main of every GoogleTest binary. GoogleTest exits 0 when tests were
// skipped, so CTest would show "Passed"; this main prints one marker line
// when some tests were skipped and none failed, which CTest's
// SKIP_REGULAR_EXPRESSION turns into "Skipped". A failing binary never
// prints it, so a skip cannot hide a failure. The reason of each skip is in
// the output above the marker (GTEST_SKIP() << reason).
// A run that selects no test at all (a filter or shard that matches
// nothing) fails, so that a split of a binary into several runs cannot
// leave a test out unseen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::printf("keywarden-test: no test selected\n");
    return 1;
  }
  const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
  if (result == 0 && skipped > 0) {
    std::printf("keywarden-test: %d test(s) skipped, none failed\n", skipped);
  }
  return result;
}
