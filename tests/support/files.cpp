/*
 * Reduces the platform layer's result to plain test values: a failure becomes nullopt, or a marker
 * text in slurp.
 */
#include "support/files.h"

#include "platform/fs.h"

namespace test_support {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  auto bytes = platform::fs::read_file(p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or("<unreadable>"); }

}  // namespace test_support
