#include "support/files.h"

#include <fstream>
#include <iterator>

namespace test_support {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or("<unreadable>"); }

}  // namespace test_support
