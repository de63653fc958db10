// Runs platform::protect or unprotect in its own process, so tests can give it another D-Bus session
// (another user's keyring, no Secret Service, a locked keyring).
//   protect_probe protect <in> <out> | unprotect <in> <out>
// Prints "OK" or "ERROR <text>" and "MS <elapsed>".
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/protect.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string mode = argv[1];
  auto input = platform::fs::read_file(argv[2]);
  if (!input) return 2;
  auto start = std::chrono::steady_clock::now();
  auto result = mode == "protect" ? platform::protect(*input) : platform::unprotect(*input);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (result) {
    if (!platform::fs::write_new_file(argv[3], *result)) return 2;
    std::printf("OK\n");
  } else {
    std::printf("ERROR %s\n", result.error().text().c_str());
  }
  std::printf("MS %lld\n", static_cast<long long>(ms));
  return 0;
}
