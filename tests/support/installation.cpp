/*
 * Composes the path only, without creating or checking anything.
 */
#include "support/installation.h"

namespace test_support {

std::filesystem::path installation_id_file(const std::filesystem::path& app) {
  return app / "Beta" / "installation-id.txt";
}

}  // namespace test_support
