#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"

namespace {

namespace fs = platform::fs;
using platform::ErrorKind;

// A sparse file of `size` bytes: large without using the disk.
void make_sparse(const std::filesystem::path& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(size)), 0);
  std::fclose(f);
}

// Whatever stands at the path, the whole-file reader answers at once: the bytes of a regular file up to the
// bound, a clear error for anything else.
TEST(ReadFile, RegularFilesUpToTheBoundAndAClearErrorForAnythingElse) {
  test_support::TempDir dir;
  std::ofstream(dir / "small", std::ios::binary) << "state";
  ASSERT_NO_FATAL_FAILURE(make_sparse(dir / "at-bound", fs::kMaxReadBytes));
  ASSERT_NO_FATAL_FAILURE(make_sparse(dir / "over-bound", fs::kMaxReadBytes + 1));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");

  auto small = fs::read_file(dir / "small");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(*small, "state");
  auto at_bound = fs::read_file(dir / "at-bound");
  ASSERT_TRUE(at_bound) << at_bound.error().text();
  EXPECT_EQ(at_bound->size(), fs::kMaxReadBytes);

  struct Case {
    const char* what;
    std::filesystem::path path;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"one byte over", dir / "over-bound", ErrorKind::FileTooLarge, "File too large: more than 67108864 bytes"},
      {"a FIFO nobody writes to", dir / "fifo", ErrorKind::InvalidInput, "Not a regular file"},
      {"an endless device", "/dev/zero", ErrorKind::InvalidInput, "Not a regular file"},
      {"a folder", dir / "folder", ErrorKind::IsADirectory, "Is a directory (0x00000015)"},
      {"nothing", dir / "missing", ErrorKind::NotFound, "No such file or directory (0x00000002)"},
  };
  for (const auto& c : cases) {
    auto r = fs::read_file(c.path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  auto none = fs::read_file_if_exists(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::read_file_if_exists(dir / "fifo"));
}

// A plain overwrite lands in the named file only: a link keeps its target, a FIFO does not block it.
TEST(OverwriteFile, WritesARegularFileAndNothingThatStandsInItsPlace) {
  test_support::TempDir dir;
  ASSERT_TRUE(fs::overwrite_file(dir / "f", "first, longer"));
  ASSERT_TRUE(fs::overwrite_file(dir / "f", "second"));
  EXPECT_EQ(*fs::read_file(dir / "f"), "second");

  std::ofstream(dir / "target") << "keep";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto link = fs::overwrite_file(dir / "link", "x");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "Too many levels of symbolic links (0x00000028)");
  EXPECT_FALSE(fs::overwrite_file(dir / "fifo", "x"));
  EXPECT_EQ(*fs::read_file(dir / "target"), "keep");
}

// Every folder made on the way is private from the start, whatever the umask lets through; a folder that was
// there keeps its mode, and a file in the way is an error.
TEST(CreateDirectories, MakesEachMissingFolderPrivate) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0755);
  std::ofstream(dir / "file") << "x";
  const mode_t old_mask = ::umask(022);
  auto made = fs::create_directories(dir / "kept" / "a" / "b" / "c");
  auto again = fs::create_directories(dir / "kept" / "a" / "b" / "c");
  auto relative_end = fs::create_directories(dir / "kept" / "d" / "");
  auto under_file = fs::create_directories(dir / "file" / "x");
  auto is_file = fs::create_directories(dir / "file");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_TRUE(relative_end) << relative_end.error().text();
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
  };
  EXPECT_EQ(mode(dir / "kept"), 0755u);
  for (const char* rel : {"kept/a", "kept/a/b", "kept/a/b/c", "kept/d"}) EXPECT_EQ(mode(dir / rel), 0700u) << rel;
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), ErrorKind::NotADirectory);
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().kind(), ErrorKind::NotADirectory);
}

}  // namespace
