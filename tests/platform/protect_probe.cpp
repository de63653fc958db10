// Runs platform::protect or unprotect in its own process, so tests can give it another D-Bus session
// (another user's keyring, no Secret Service, a locked keyring).
//   protect_probe protect <in> <out> | unprotect <in> <out> [stop-after-ms]
// Prints "OK" or "ERROR <text>" and "MS <elapsed>". With a stop time the call runs on an owned thread that is
// stopped that long after it began (as a window stops its worker), and MS counts from the stop.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/owned_thread.h"
#include "platform/protect.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  std::string mode = argv[1];
  auto input = platform::fs::read_file(argv[2]);
  if (!input) return 2;
  auto call = [&] { return mode == "protect" ? platform::protect(*input) : platform::unprotect(*input); };
  auto start = std::chrono::steady_clock::now();
  std::optional<platform::Result<std::string>> outcome;
  if (argc == 5) {
    auto thread = platform::OwnedThread::start([&](std::stop_token) { outcome.emplace(call()); });
    if (!thread) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[4])));
    start = std::chrono::steady_clock::now();
    thread->join();
  } else {
    outcome.emplace(call());
  }
  auto& result = *outcome;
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
