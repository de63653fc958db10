#pragma once

// Reading a whole file, as tests look at what the product wrote (a /proc file too).

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Its bytes (a regular file, /proc files included, read by the platform layer); none when it cannot be opened or
// read.
std::optional<std::string> read_file(const std::filesystem::path& p);

// Its bytes, or "<unreadable>" when it cannot be opened or read, so that a missing file never equals an expected
// text.
std::string slurp(const std::filesystem::path& p);

}  // namespace test_support
