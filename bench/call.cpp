// Call benchmark, first form: two call sessions in one process, inside a loopback-only network namespace,
// through the loopback STUN server and an in-memory relay in place of the calling service. The audio
// engines are device-less (a click every second as microphone, a collector as speaker), so the latency
// printed here is the media path without device buffers; the worker, the service and PulseAudio join later.
//
//   call [--seconds N]      (default 30)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calling/fake_service.h"
#include "calling/session.h"
#include "platform/fs.h"
#include "support/stun_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const voice_audio::Selection kSelection{{"mic", "Bench microphone"}, {"out", "Bench speaker"}};

// Clicks sent by one side and their arrival at the other, on one clock.
struct ClickLog {
  std::mutex mutex;
  std::vector<Clock::time_point> sent;
  std::vector<Clock::time_point> heard;
  std::atomic<int> audio_starts{0};
  Clock::time_point first_start{}, second_start{};
};

class ClickAudio : public voice_call::CallAudio {
 public:
  ClickAudio(ClickLog& mine, ClickLog& theirs) : mine_(mine), theirs_(theirs) {
    auto [cs, cr] = platform::channel<std::vector<float>>(8);
    auto [ps, pr] = platform::channel<std::vector<float>>(12);
    capture_ = std::move(cr);
    playback_ = std::move(ps);
    microphone_ = std::thread([this, cs = std::move(cs)]() mutable {
      auto next = Clock::now();
      for (long f = 0; !stop_; ++f) {
        std::vector<float> frame(960, 0.0f);
        const bool click = f % 50 == 25;
        if (click)
          for (int i = 0; i < 96; ++i) frame[i] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / 48000.0));
        if (cs.try_send(std::move(frame)) == platform::SendResult::Sent && click) {
          std::lock_guard lock(mine_.mutex);
          mine_.sent.push_back(Clock::now());
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
    speaker_ = std::thread([this, pr = std::move(pr)]() mutable {
      std::vector<float> frame;
      bool loud = false;
      while (!stop_) {
        if (pr.recv_for(frame, 50ms) != platform::RecvResult::Received) continue;
        float peak = 0;
        for (float x : frame) peak = std::max(peak, std::fabs(x));
        if (peak > 0.2f && !loud) {
          std::lock_guard lock(theirs_.mutex);
          theirs_.heard.push_back(Clock::now());
        }
        loud = peak > 0.2f;
      }
    });
    if (mine_.audio_starts.fetch_add(1) == 0) mine_.first_start = Clock::now();
  }
  ~ClickAudio() override {
    stop_ = true;
    microphone_.join();
    speaker_.join();
  }
  std::optional<platform::Receiver<std::vector<float>>> take_capture() override {
    auto out = std::move(capture_);
    capture_.reset();
    return out;
  }
  platform::Sender<std::vector<float>> playback() override { return playback_; }
  std::shared_ptr<std::atomic<bool>> mute() override { return mute_; }
  std::optional<std::string> error() override { return std::nullopt; }

 private:
  ClickLog& mine_;
  ClickLog& theirs_;
  std::optional<platform::Receiver<std::vector<float>>> capture_;
  platform::Sender<std::vector<float>> playback_;
  std::shared_ptr<std::atomic<bool>> mute_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stop_{false};
  std::thread microphone_, speaker_;
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Median delay from each click sent by one side to the next arrival at the other.
double median_click_ms(ClickLog& log) {
  std::lock_guard lock(log.mutex);
  std::vector<double> delays;
  std::size_t h = 0;
  for (auto sent : log.sent) {
    while (h < log.heard.size() && log.heard[h] < sent) ++h;
    if (h == log.heard.size()) break;
    delays.push_back(std::chrono::duration<double, std::milli>(log.heard[h] - sent).count());
  }
  if (delays.empty()) return -1;
  std::sort(delays.begin(), delays.end());
  return delays[delays.size() / 2];
}

json::Value counters(const std::string& text) {
  try {
    return json::Value::parse(text)["counters"];
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));

  if (!test_support::only_loopback_interfaces()) {
    // Traffic stays on loopback: run again inside a namespace that has nothing else.
    std::vector<char*> args = {const_cast<char*>(TOLLVANE_NETNS_RUN), const_cast<char*>("/proc/self/exe")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args[1] = self.data();
    execv(args[0], args.data());
    std::perror("netns-run");
    return 1;
  }

  std::printf("Two call sessions over loopback (STUN on 127.0.0.1:19302, relay in memory, device-less audio),\n"
              "%d s of call. Figures cover both sides in one process.\n", seconds);
  test_support::StunServer stun;
  if (!stun.ready()) {
    std::printf("STUN server did not start\n");
    return 1;
  }
  test_support::TempDir data;
  test_support::EnvGuard local("LOCALAPPDATA", data.path().string());
  test_support::EnvGuard loopback("SECURE_TOLLVANE_ICE_LOOPBACK", "1");
  test_support::EnvGuard stun_host("SECURE_TOLLVANE_STUN_HOST_OVERRIDE", "127.0.0.1");

  calls_test::Relay relay;
  calls_test::RelayClient client_a(relay, "install-a"), client_b(relay, "install-b");
  ClickLog log_a, log_b;  // clicks sent by A (heard by B), and by B (heard by A)
  auto save = [](const voice_audio::Selection&) -> std::optional<std::string> { return std::nullopt; };
  voice_call::CallServices services_a{client_a, save,
                                      [&](const voice_audio::Selection&) -> platform::Result<std::unique_ptr<voice_call::CallAudio>> {
                                        return std::unique_ptr<voice_call::CallAudio>(std::make_unique<ClickAudio>(log_a, log_b));
                                      }};
  voice_call::CallServices services_b{client_b, save,
                                      [&](const voice_audio::Selection&) -> platform::Result<std::unique_ptr<voice_call::CallAudio>> {
                                        return std::unique_ptr<voice_call::CallAudio>(std::make_unique<ClickAudio>(log_b, log_a));
                                      }};
  std::string a_counters;
  client_a.before_each([&](const std::string& route) {
    if (route == "/v2/hangup") {
      auto text = platform::fs::read_file(data / "SecureTollvane" / "Voice" / "Diagnostics" / "call-1.json");
      if (text) a_counters = *text;
    }
  });

  auto [a_tx, a_rx] = platform::channel<voice_call::Command>();
  auto [b_tx, b_rx] = platform::channel<voice_call::Command>();
  voice_call::View view_a, view_b;
  const auto call_pressed = Clock::now();
  auto session_a = std::async(std::launch::async, [&] {
    return voice_call::session(kSelection, std::nullopt, services_a, a_rx, view_a, "install-b");
  });
  // B's worker polls every 0.6 s and answers as soon as it sees the call.
  std::optional<json::Value> incoming;
  while (!incoming && Clock::now() - call_pressed < 20s) {
    std::this_thread::sleep_for(600ms);
    auto reply = client_b.send("/v2/poll", json::Value::object());
    if (reply && (*reply)["calls"].is_array() && !(*reply)["calls"].empty()) incoming = (*reply)["calls"][0];
  }
  if (!incoming) {
    std::printf("the call never reached B\n");
    a_tx.try_send(voice_call::Command{voice_call::Command::Quit{}});
    session_a.wait();
    return 1;
  }
  auto session_b = std::async(std::launch::async, [&] {
    return voice_call::session(kSelection, incoming, services_b, b_rx, view_b, "install-a");
  });
  while ((log_a.audio_starts == 0 || log_b.audio_starts == 0) && Clock::now() - call_pressed < 70s)
    std::this_thread::sleep_for(1ms);
  const auto both_running = Clock::now();

  const double cpu_start = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_used = cpu_seconds() - cpu_start;

  a_tx.try_send(voice_call::Command{voice_call::Command::Hangup{}});
  auto result_a = session_a.get();
  auto result_b = session_b.get();
  std::printf("A ended: %s; B ended: %s\n", result_a ? view_a.copy().status.c_str() : result_a.error().text().c_str(),
              result_b ? view_b.copy().status.c_str() : result_b.error().text().c_str());
  const json::Value ca = counters(a_counters);
  auto b_counters = platform::fs::read_file(data / "SecureTollvane" / "Voice" / "Diagnostics" / "call-1.json");
  const json::Value cb = counters(b_counters ? *b_counters : "");

  std::printf("call_setup: %.0f ms\n", std::chrono::duration<double, std::milli>(both_running - call_pressed).count());
  std::printf("mouth_to_ear_a_to_b_without_devices: %.1f ms\n", median_click_ms(log_a));
  std::printf("mouth_to_ear_b_to_a_without_devices: %.1f ms\n", median_click_ms(log_b));
  std::printf("cpu_both_sides: %.2f %%\n", 100.0 * cpu_used / seconds);
  std::printf("peak_memory_both_sides: %.1f MB\n", peak_rss_mb());
  for (const auto& [side, c] : {std::pair{"a", ca}, std::pair{"b", cb}}) {
    std::printf("packets_sent_%s: %lld packets\n", side, c.value("sent", -1LL));
    std::printf("packets_received_%s: %lld packets\n", side, c.value("received", -1LL));
    std::printf("frames_concealed_%s: %lld frames\n", side, c.value("concealed", -1LL));
  }
  return 0;
}
