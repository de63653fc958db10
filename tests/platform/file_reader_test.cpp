/*
 * Checks a file reader that reports what stands at a path and reads it in limited portions. Each
 * test builds its files in a temporary folder, opens them and compares type, size or bytes read.
 */
#include "platform/file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

using platform::fs::FileType;
using platform::fs::Reader;

TEST(FileReader, ReadsNoMoreThanTheLimit) {
  test_support::TempDir dir;
  std::string bytes(200000, 'x');
  bytes[0] = 'a';
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  auto r = Reader::open(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata()->type, FileType::Regular);
  EXPECT_EQ(r->metadata()->size, 200000u);
  // Several chunks in one call, stopping exactly at the limit; the rest stays for the next read.
  EXPECT_EQ(r->read_up_to(180003)->size(), 180003u);
  // The second read gets the remaining 19997 bytes although it asks for more, and at the end of
  // the file a read succeeds with nothing.
  EXPECT_EQ(r->read_up_to(1000000)->size(), 200000u - 180003u);
  EXPECT_EQ(r->read_up_to(10)->size(), 0u);
}

TEST(FileReader, TellsLinksFoldersAndFifosApartWithoutFollowingOrBlocking) {
  test_support::TempDir dir;
  std::ofstream(dir / "f") << "x";
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    FileType type;
  };
  // The link reports itself and not the regular file it points to, and opening the FIFO must
  // return although nobody has its other end.
  for (auto c : {Case{"d", FileType::Directory}, Case{"link", FileType::Link}, Case{"fifo", FileType::Other}}) {
    auto r = Reader::open(dir / c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->metadata()->type, c.type) << c.name;
  }
  auto missing = Reader::open(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), platform::ErrorKind::NotFound);
}

}  // namespace
