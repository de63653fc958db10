#include "core/entry.h"

namespace {

entry::Outcome run_role(const entry::Invocation& invocation) {
  // Each role is wired here when its subsystem lands; until then it says so instead of pretending to work.
  return platform::Error::other("ROLE_NOT_AVAILABLE: the role " + std::string(entry::role_word(invocation.role)) +
                                " is not available in this build");
}

}  // namespace

int main(int argc, char** argv) { return entry::run(argc, argv, run_role); }
