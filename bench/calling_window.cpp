// Calling window benchmark: the real executable on a display of its own with 200 contacts, 200 local names and 25
// pending invitations, its call worker polling the calling service for tests.
//
//   scripts/with-test-services.sh build/bench/calling_window [--seconds N]   (default 30)
//
// Figures: start to first paint (process start to the window's first paint pass), idle CPU of the whole
// process over N seconds (share of one core), peak memory of the process, and the tick's time (p50, p99) of the
// same window opened inside this program on the same data.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "contacts/contact_names.h"
#include "contacts/inbound_introduction_relationship.h"
#include "contacts/inbound_introduction.h"
#include "contacts/pending_contacts.h"
#include "core/local_settings.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "ui/voice_desktop.h"
// Xlib's macros come after every header that uses their words.
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/app_window.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  auto text = platform::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return -1;
  std::istringstream in(text->substr(text->rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long peak_kib(pid_t pid) {
  auto text = platform::fs::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  auto at = text->find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(text->substr(at + 6));
}

bool fail(const std::string& what) {
  std::fprintf(stderr, "calling_window: %s\n", what.c_str());
  return false;
}

// 200 contacts by introduction with a local name each, and 25 pending pairing codes.
bool fill(const std::string& own) {
  auto dir = inbound_introduction::contacts_directory();
  if (!dir) return fail("no contacts folder");
  std::filesystem::create_directories(*dir);
  for (int i = 0; i < 200; ++i) {
    char seat[64];
    std::snprintf(seat, sizeof seat, "install-bench-%04d", i);
    inbound_introduction::ContactRelationship r;
    r.schema = std::string(inbound_introduction::kRelationshipSchema);
    r.contact_id = inbound_introduction::contact_id(own, seat);
    r.seat_a_id = own;
    r.seat_b_id = seat;
    r.introducing_seat_id = seat;
    r.accepted_by_seat_id = own;
    r.introducing_seat_entitlement_id = "ent-bench";
    r.source_introduction_id = "intro-" + std::to_string(i);
    r.source_introduction_sha256 = std::string(64, 'a');
    r.accepted_at_unix = 1767225600;
    if (!local_settings::write(*dir / (r.contact_id + ".json"),
                                  inbound_introduction::relationship_file_text(r)))
      return fail("relationship file");
    if (!contact_names::set(seat, "Bench Person " + std::to_string(i))) return fail("name");
  }
  for (int i = 0; i < 25; ++i) {
    char code[32];
    std::snprintf(code, sizeof code, "BNCH-%04d-ABCD", i);
    if (!pending_contacts::add("Invitee " + std::to_string(i), code, 1900000000, "inv-" + std::to_string(i)))
      return fail("pending invitation");
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);

  test_support::XDisplay x;
  if (!x) return fail("no display (Xvfb)"), 1;
  test_support::TempDir data, runtime;
  test_support::EnvGuard local("LOCALAPPDATA", data.path().string());
  test_support::TestService service({data.path()});
  if (!service.ready()) return fail("the test service did not start"), 1;
  const test_support::AppWindow::Env env = service.environment();

  // A first start prepares the identity; the measured start is the second, as every start after installing.
  {
    test_support::AppWindow first(x, {}, env, data.path(), runtime.path());
    test_support::wait_until([] { return static_cast<bool>(local_settings::load_installation_id()); }, 30s);
    std::this_thread::sleep_for(1s);
  }
  auto own = local_settings::load_installation_id();
  if (!own) return fail("no identity was prepared"), 1;
  if (!fill(*own)) return 1;

  const std::int64_t started = monotonic_ns();
  test_support::AppWindow window(x, {}, env, data.path(), runtime.path());
  json::Value shown = window.wait_report(
      [](const json::Value& r) {
        return test_support::AppWindow::painted(r) &&
               test_support::AppWindow::control(r, voice_desktop::id::contact_list)["rows"].size() == 200;
      },
      30s);
  if (!shown.is_object()) return fail("the window did not show the contacts: " + window.log()), 1;
  std::printf("start_to_first_paint: %.1f ms\n", static_cast<double>(shown["first_paint_ns"].get<std::int64_t>() - started) / 1e6);

  window.stop();

  // Idle, as a user runs it (no window report): nothing happening but the worker's polls and the ticks.
  test_support::AppWindow::Env quiet = env;
  quiet["SECURE_TOLLVANE_WINDOW_REPORT_DIR"] = "";
  test_support::AppWindow idle(x, {}, quiet, data.path(), runtime.path());
  if (!x.wait_window("Secure Tollvane", idle.pid(), 30s)) return fail("no idle window: " + idle.log()), 1;
  std::this_thread::sleep_for(5s);
  long before = cpu_ticks(idle.pid());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long after = cpu_ticks(idle.pid());
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("idle_cpu: %.2f %% of one core\n", 100.0 * static_cast<double>(after - before) /
                                                     static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall);
  std::printf("peak_memory: %.1f MB\n", static_cast<double>(peak_kib(idle.pid())) / 1024.0);
  idle.stop();

  // The tick of the same window on the same data, timed inside this program.
  voice_desktop::Options o;
  o.start_worker = false;
  auto open = voice_desktop::Window::open(o);
  if (!open) return fail("window: " + open.error().text()), 1;
  auto& state = (*open)->state();
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    auto a = Clock::now();
    state.tick();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::printf("tick_p50: %.3f ms\n", percentile(ms, 0.50));
  std::printf("tick_p99: %.3f ms\n", percentile(ms, 0.99));
  // The tick when another process changed a contact file every time (the worst case: everything re-read).
  ms.clear();
  for (int i = 0; i < 100; ++i) {
    (void)contact_names::set("install-bench-0000", "Bench Person " + std::to_string(i % 2));
    auto a = Clock::now();
    state.tick();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::printf("tick_after_change_p50: %.3f ms\n", percentile(ms, 0.50));
  return 0;
}
