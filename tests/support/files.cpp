#include "support/files.h"

#include <fstream>

namespace test_support {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // istream::read turns a failing read into badbit; a stream buffer iterator would throw instead, as it does for
  // a /proc file whose process ends between the open and the read.
  std::string out;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) out.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return out;
}

std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or("<unreadable>"); }

}  // namespace test_support
