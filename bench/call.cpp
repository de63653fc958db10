// Call benchmark: two installations in two call-host processes (tests/e2e), each with its own microphone and
// headset on a private sound server, calling through the calling service for tests over a real WebRTC session
// on loopback (loopback STUN server), all inside a loopback-only network namespace with its own Secret Service.
//
//   call [--seconds N]      (default 30)
//
// Figures: set-up time (the Call command to audio arriving on both headsets) and its pieces (the command to B's
// incoming status, bounded by the idle poll; B's answer to audio arriving on both headsets; that to both Views
// showing "Connected"), mouth-to-ear latency (a click at A's microphone to its arrival at B's headset monitor,
// once a second: the median over the call, over its first and its last minute, and the largest, so that a drift
// shows) beside the floor of the design, CPU and peak memory of each host process over the call and its ratio
// to a thread that only wakes every 3 ms (the audio engine's pass loop, measured in the same window), the
// packets each side sent, received and concealed, and the resend requests (NACK) each side sent.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/sample_format.h"
#include "e2e/host_process.h"
#include "platform/audio_device.h"
#include "platform/fs.h"
#include "platform/owned_thread.h"
#include "support/files.h"
#include "support/pulse_server.h"
#include "support/sound_io.h"
#include "support/stun_server.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The times at which a device's signal rose above a level (after at least 200 ms below it).
struct Onsets {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::vector<Clock::time_point> copy() {
    std::lock_guard lock(mutex);
    return times;
  }
};

// Records a source until `stop`, noting each onset; a sample's time is its packet's arrival less what follows it.
void watch_onsets(const std::string& id, float level, Onsets& onsets, const std::stop_token& stop) {
  auto stream = test_support::open_stream(id, 200000);
  if (!stream) return;
  auto& client = stream->client;
  auto* mix = &stream->mix;
  auto* info = &stream->info;
  auto capture = client->capture_service();
  if (!capture || !client->start()) return;
  std::size_t quiet = mix->rate;
  std::vector<float> mono;
  while (!stop.stop_requested()) {
    for (;;) {
      auto n = (*capture)->next_packet_size();
      if (!n || *n == 0) break;
      auto p = (*capture)->get_buffer();
      if (!p) break;
      const auto arrived = Clock::now();
      mono.clear();
      (void)voice_audio::append_mono_f32(p->data, p->frames * info->frame_bytes, p->frames, *info, mono);
      (void)(*capture)->release_buffer(p->frames);
      for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) > level) {
          if (quiet >= mix->rate / 5) {
            const auto behind = std::chrono::duration<double>(static_cast<double>(mono.size() - i) / mix->rate);
            std::lock_guard lock(onsets.mutex);
            onsets.times.push_back(arrived - std::chrono::duration_cast<Clock::duration>(behind));
          }
          quiet = 0;
        } else {
          ++quiet;
        }
      }
    }
    std::this_thread::sleep_for(2ms);
  }
}

// CPU seconds of the calling thread.
double this_thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of a process in seconds.
double cpu_seconds(pid_t pid) {
  const std::string text = test_support::slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peak_memory_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

struct Delay {
  Clock::time_point at;
  double ms;
};

// The delay from each onset at `from` to the next one at `to` within half a second.
std::vector<Delay> delays(const std::vector<Clock::time_point>& from, const std::vector<Clock::time_point>& to) {
  std::vector<Delay> out;
  for (auto t : from) {
    auto next = std::lower_bound(to.begin(), to.end(), t);
    if (next != to.end() && *next - t < 500ms) out.push_back({t, std::chrono::duration<double, std::milli>(*next - t).count()});
  }
  return out;
}

// The median of the delays of onsets in [from, to); -1 when there are none.
double median_ms(const std::vector<Delay>& all, Clock::time_point from, Clock::time_point to) {
  std::vector<double> ms;
  for (const Delay& d : all)
    if (d.at >= from && d.at < to) ms.push_back(d.ms);
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

json::Value counters(const std::filesystem::path& file) {
  auto text = platform::fs::read_file(file);
  if (!text) return json::Value::object();
  try {
    return json::Value::parse(*text)["counters"];
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

// Starts `body` on a thread of the run into `into`; false, said, when the system refuses one.
template <class Body>
bool run_on(platform::OwnedThread& into, Body body) {
  auto thread = platform::OwnedThread::start(std::move(body));
  if (!thread) {
    std::printf("no thread for the run: %s\n", thread.error().text().c_str());
    return false;
  }
  into = std::move(*thread);
  return true;
}

int reexec(const char* wrapper, int argc, char** argv) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> args = {const_cast<char*>(wrapper), self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(args[0], args.data());
  std::perror(wrapper);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  // Its own Secret Service for the identities, then a namespace with nothing but loopback.
  if (std::getenv("TOLLVANE_SECRET_SERVICE_READY") == nullptr) return reexec(TOLLVANE_SECRET_SERVICE, argc, argv);
  if (!test_support::only_loopback_interfaces()) return reexec(TOLLVANE_NETNS_RUN, argc, argv);

  std::printf("Two installations in two processes calling over loopback (test service, STUN on 127.0.0.1:19302,\n"
              "one private sound server with a microphone and a headset for each), %d s of call.\n", seconds);
  std::fflush(stdout);
  test_support::StunServer stun;
  std::string why;
  auto pulse = test_support::PulseServer::start(&why);
  if (!stun.ready() || !pulse || !pulse->add_microphone("microphone_b", "Test Microphone B") ||
      !pulse->add_sink("headset_b", "Test Headset B", 48000, 2, "float32le")) {
    std::printf("the STUN server or the sound server did not start %s\n", why.c_str());
    return 1;
  }
  test_support::TempDir data_a, data_b;
  test_support::TestService service({data_a.path(), data_b.path()});
  if (!service.ready()) {
    std::printf("the test service did not start\n");
    return 1;
  }
  std::unique_ptr<e2e::HostProcess> hosts[2];
  std::string ids[2];
  const test_support::TempDir* data[2] = {&data_a, &data_b};
  const char* devices[2][2] = {{"source:microphone", "sink:headset"}, {"source:microphone_b", "sink:headset_b"}};
  for (int i = 0; i < 2; ++i) {
    hosts[i] = std::make_unique<e2e::HostProcess>(
        std::vector<std::string>{CALL_HOST_EXE, "--microphone", devices[i][0], "--output", devices[i][1]},
        e2e::call_host_environment(data[i]->path(), pulse->address(), service.environment()));
    auto id = hosts[i]->wait_word("id", 20s);
    if (!id) {
      std::printf("installation %d did not start:\n%s", i, hosts[i]->transcript().c_str());
      return 1;
    }
    ids[i] = *id;
  }
  (void)service.control("/control/pair", {{"a", ids[0]}, {"a_name", "Alice"}, {"b", ids[1]}, {"b_name", "Bob"}});
  for (int i = 0; i < 2; ++i) {
    if (!hosts[i]->wait_word("contacts", 20s, [&](const std::string& l) { return l == ids[1 - i]; })) {
      std::printf("the installations did not become contacts\n");
      return 1;
    }
  }

  // Steady tones into both microphones until the audio runs; the onsets on the headsets mark it.
  Onsets at_a, at_b, clicks_in, clicks_out;
  platform::OwnedThread listeners[2], tones[2];
  if (!run_on(listeners[0], [&](std::stop_token stop) { watch_onsets("source:headset.monitor", 0.05f, at_a, stop); }) ||
      !run_on(listeners[1], [&](std::stop_token stop) { watch_onsets("source:headset_b.monitor", 0.05f, at_b, stop); }) ||
      !run_on(tones[0], [](std::stop_token stop) { test_support::play_tone("sink:microphone_feed", 440.0, 0.5, stop); }) ||
      !run_on(tones[1], [](std::stop_token stop) { test_support::play_tone("sink:microphone_b_feed", 660.0, 0.5, stop); }))
    return 1;
  std::this_thread::sleep_for(300ms);
  const auto call_pressed = Clock::now();
  hosts[0]->send("call " + ids[1]);
  if (!hosts[1]->wait_status("Incoming call — Answer or Decline", 30s)) {
    std::printf("the call never reached B:\n%s", hosts[0]->transcript().c_str());
    return 1;
  }
  const auto answered = Clock::now();
  hosts[1]->send("answer");
  // Both Views "Connected", watched beside the audio.
  std::atomic<std::int64_t> connected_ns{-1};
  platform::OwnedThread connected_watch;
  if (!run_on(connected_watch, [&](std::stop_token) {
        for (auto& h : hosts)
          if (!h->wait_status("Connected", 70s)) return;
        connected_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - answered).count();
      }))
    return 1;
  const auto deadline = Clock::now() + 70s;
  while (Clock::now() < deadline) {
    auto a = at_a.copy(), b = at_b.copy();
    const bool heard_a = std::any_of(a.begin(), a.end(), [&](auto t) { return t > call_pressed; });
    const bool heard_b = std::any_of(b.begin(), b.end(), [&](auto t) { return t > call_pressed; });
    if (heard_a && heard_b) break;
    std::this_thread::sleep_for(5ms);
  }
  double setup_ms = -1, media_ms = -1;
  {
    auto a = at_a.copy(), b = at_b.copy();
    auto first = [&](const std::vector<Clock::time_point>& v) {
      for (auto t : v)
        if (t > call_pressed) return t;
      return Clock::time_point::max();
    };
    const auto both = std::max(first(a), first(b));
    if (both != Clock::time_point::max()) {
      setup_ms = std::chrono::duration<double, std::milli>(both - call_pressed).count();
      media_ms = std::chrono::duration<double, std::milli>(both - answered).count();
    }
  }
  // The watch ends by itself, within its waits' limits.
  connected_watch.wait();
  const double incoming_ms = std::chrono::duration<double, std::milli>(answered - call_pressed).count();
  const double connected_ms = connected_ns < 0 ? -1 : static_cast<double>(connected_ns.load()) / 1e6;
  for (auto& t : tones) t.join();
  for (auto& t : listeners) t.join();

  // Clicks at A's microphone, heard at B's headset.
  platform::OwnedThread click_listeners[2], clicker;
  if (!run_on(click_listeners[0], [&](std::stop_token stop) { watch_onsets("source:microphone", 0.1f, clicks_in, stop); }) ||
      !run_on(click_listeners[1],
              [&](std::stop_token stop) { watch_onsets("source:headset_b.monitor", 0.05f, clicks_out, stop); }))
    return 1;
  std::this_thread::sleep_for(200ms);
  if (!run_on(clicker, [](std::stop_token stop) { test_support::play_bursts("sink:microphone_feed", 1000.0, 0.5, stop); }))
    return 1;
  // The floor: a thread that only sleeps 3 ms between passes, as the audio engine's loop does, over the same
  // window on the same machine.
  std::atomic<double> floor_cpu{0};
  platform::OwnedThread floor_loop;
  if (!run_on(floor_loop, [&](std::stop_token stop) {
        const double from = this_thread_cpu();
        while (!stop.stop_requested()) std::this_thread::sleep_for(3ms);
        floor_cpu = this_thread_cpu() - from;
      }))
    return 1;
  const auto window_start = Clock::now();
  const double cpu_start[2] = {cpu_seconds(hosts[0]->pid()), cpu_seconds(hosts[1]->pid())};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_used[2] = {cpu_seconds(hosts[0]->pid()) - cpu_start[0], cpu_seconds(hosts[1]->pid()) - cpu_start[1]};
  floor_loop.join();
  const auto window_end = Clock::now();
  const double window = std::chrono::duration<double>(window_end - window_start).count();
  const double memory[2] = {peak_memory_mb(hosts[0]->pid()), peak_memory_mb(hosts[1]->pid())};
  clicker.join();
  for (auto& t : click_listeners) t.join();

  hosts[0]->send("hangup");
  hosts[0]->wait_status("Ended", 10s);
  hosts[1]->wait_view(
      [](const json::Value& v) { return v["status"].is_string() && v["status"].get<std::string>().rfind("ended: ", 0) == 0; },
      10s);
  // The worker ends only after its session's teardown, so the diagnostics files are there by then.
  for (auto& h : hosts) {
    h->send("quit");
    h->wait_word("ended", 10s);
  }

  std::printf("A ended: %s; B ended: %s\n", hosts[0]->view()["status"].dump().c_str(),
              hosts[1]->view()["status"].dump().c_str());
  std::printf("call_setup: %.0f ms\n", setup_ms);
  std::printf("setup_call_to_incoming: %.0f ms\n", incoming_ms);
  std::printf("setup_answer_to_media: %.0f ms\n", media_ms);
  std::printf("setup_media_to_connected: %.0f ms\n", connected_ms < 0 || media_ms < 0 ? -1 : connected_ms - media_ms);
  const std::vector<Delay> mouth_to_ear = delays(clicks_in.copy(), clicks_out.copy());
  std::printf("mouth_to_ear: %.1f ms\n", median_ms(mouth_to_ear, Clock::time_point::min(), Clock::time_point::max()));
  std::printf("mouth_to_ear_first_minute: %.1f ms\n", median_ms(mouth_to_ear, window_start, window_start + 60s));
  std::printf("mouth_to_ear_last_minute: %.1f ms\n", median_ms(mouth_to_ear, window_end - 60s, window_end));
  double largest = -1;
  for (const Delay& d : mouth_to_ear) largest = std::max(largest, d.ms);
  std::printf("mouth_to_ear_largest: %.1f ms\n", largest);
  // The device buffer the engine keeps full, one frame, the jitter buffer.
  std::printf("mouth_to_ear_floor: %.0f ms\n", 100.0 + 20.0 + 20.0);
  std::printf("floor_3ms_loop_cpu: %.2f %%\n", 100.0 * floor_cpu / window);
  for (int i = 0; i < 2; ++i) {
    const char* side = i == 0 ? "a" : "b";
    std::printf("cpu_%s: %.2f %%\n", side, 100.0 * cpu_used[i] / window);
    std::printf("cpu_ratio_to_floor_%s: %.1f x\n", side, floor_cpu > 0 ? cpu_used[i] / floor_cpu : -1.0);
    std::printf("peak_memory_%s: %.1f MB\n", side, memory[i]);
  }
  for (int i = 0; i < 2; ++i) {
    const char* side = i == 0 ? "a" : "b";
    json::Value c = json::Value::object();
    const auto folder = data[i]->path() / "SecureTollvane" / "Voice" / "Diagnostics";
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = f.path().filename().string();
      if (name.ends_with(".json") && !name.ends_with("-exit.json") && !name.ends_with("-result.json"))
        c = counters(f.path());
    }
    std::printf("packets_sent_%s: %lld packets\n", side, c.value("sent", -1LL));
    std::printf("packets_received_%s: %lld packets\n", side, c.value("received", -1LL));
    std::printf("frames_concealed_%s: %lld frames\n", side, c.value("concealed", -1LL));
    long long nack_sent = -1;
    if (auto feedback = hosts[i]->wait_word("feedback", 1s)) nack_sent = std::atoll(feedback->c_str());
    std::printf("nack_sent_%s: %lld requests\n", side, nack_sent);
  }
  return 0;
}
