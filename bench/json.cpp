// Measures what a large outside document costs the JSON layer: a typed read that skips one 100 MB unknown
// member, a dynamic parse of the same 100 MB array, and one of the largest reply the service may send. Heap figures are the peak bytes held by operator new
// during the step, above what was held before it.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/json.h"

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void note_allocation(void* p) {
  if (p == nullptr) return;
  const std::size_t now = held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

struct Small {
  std::uint8_t level = 0;
  bool on = false;
  static constexpr std::string_view json_name = "Small";
  static auto json_fields() { return std::tuple{json::field("level", &Small::level), json::field("on", &Small::on)}; }
};

template <class Step>
void measure(const char* name, Step step) {
  const std::size_t before = held.load();
  peak.store(before);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = step();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s_ms: %.0f ms\n", name, ms);
  std::printf("%s_heap: %.1f MB\n", name, static_cast<double>(peak.load() - before) / 1e6);
  if (!ok) std::printf("%s_failed: 1 count\n", name);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

int main() {
  constexpr std::size_t kBytes = 100'000'000;
  // An array of small numbers: the densest way to ask for many values.
  std::string array;
  array.reserve(kBytes + 2);
  array += '[';
  while (array.size() < kBytes) array += "1,";
  array.back() = ']';
  const std::string record = R"({"unknown":)" + array + R"(,"level":3,"on":true})";
  // One long string member: what a skipped text costs.
  const std::string text = R"({"unknown":")" + std::string(kBytes, 'a') + R"(","level":3,"on":true})";

  measure("json_skip_array_100mb", [&] { return static_cast<bool>(json::read<Small>(record)); });
  measure("json_skip_string_100mb", [&] { return static_cast<bool>(json::read<Small>(text)); });
  measure("json_parse_array_100mb", [&] { return static_cast<bool>(json::parse(array)); });
  // A signed request's reply is refused past 2,000,000 bytes.
  std::string reply = array.substr(0, 1'999'999);
  reply.back() = ']';
  measure("json_parse_array_2mb", [&] { return static_cast<bool>(json::parse(reply)); });
  return 0;
}
