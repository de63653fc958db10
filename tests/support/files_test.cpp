#include "support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::slurp;

TEST(TestFiles, ReadBackWholeOrNotAtAll) {
  test_support::TempDir dir;
  std::string big(10000, 'x');
  big[4095] = '\0';
  big[4096] = '\n';
  std::ofstream(dir.path() / "big", std::ios::binary) << big;
  std::ofstream(dir.path() / "empty", std::ios::binary);

  EXPECT_EQ(read_file(dir.path() / "big"), big) << "more than one chunk, with a NUL byte";
  EXPECT_EQ(read_file(dir.path() / "empty"), std::string());
  EXPECT_EQ(read_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(slurp(dir.path() / "missing"), "<unreadable>");
  // Opens, then fails to read (its first page is not mapped), as a /proc file of a process that has just ended
  // does: no text, and no exception out of the test.
  EXPECT_EQ(read_file("/proc/self/mem"), std::nullopt);
  EXPECT_EQ(slurp("/proc/self/mem"), "<unreadable>");
}

}  // namespace
