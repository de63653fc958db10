#pragma once

// What a call between two installations needs around them inside the loopback-only namespace: the STUN
// server, one private sound server with a second microphone and headset for B, and the calling service for
// tests serving both data folders with timeouts long enough that the caller's own time-out ends an unanswered
// call.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "support/pulse_server.h"
#include "support/sound_io.h"
#include "support/stun_server.h"
#include "support/test_service.h"

namespace e2e {

class CallServices {
 public:
  // Empty when everything runs, else what did not start. `extra_sinks`: more outputs (name, description).
  std::string start(const std::filesystem::path& a, const std::filesystem::path& b,
                    const std::vector<std::pair<std::string, std::string>>& extra_sinks = {}) {
    if (!test_support::only_loopback_interfaces()) return "run inside scripts/netns-run.sh";
    if (!stun_.ready()) return "the STUN server did not start";
    std::string why;
    pulse_ = test_support::PulseServer::start(&why);
    if (!pulse_) return "sound server: " + why;
    if (!pulse_->add_microphone("microphone_b", "Test Microphone B") ||
        !pulse_->add_sink("headset_b", "Test Headset B", 48000, 2, "float32le"))
      return "B's devices";
    for (const auto& [name, description] : extra_sinks)
      if (!pulse_->add_sink(name, description, 44100, 2, "s16le")) return "sink " + name;
    service_ = std::make_unique<test_support::TestService>(std::vector<std::filesystem::path>{a, b});
    if (!service_->ready()) return "the test service did not start";
    if (!service_->control("/control/settings", {{"ring_timeout_s", 300}, {"connect_timeout_s", 300}}))
      return "service settings";
    return {};
  }
  // The environment of an installation's process.
  std::map<std::string, std::string> environment(const std::filesystem::path& data_folder) const {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : call_host_environment(data_folder, pulse_->address(), service_->environment()))
      if (v) env[k] = *v;
    return env;
  }
  // The same for an installation whose data folder other variables name (a nullopt value unsets one).
  std::map<std::string, std::optional<std::string>> environment(
      const std::map<std::string, std::optional<std::string>>& data_folder) const {
    return call_host_environment(data_folder, pulse_->address(), service_->environment());
  }
  test_support::PulseServer& pulse() { return *pulse_; }
  test_support::TestService& service() { return *service_; }
  // The service goes away, as when it stops during a call.
  void stop_service() { service_.reset(); }

 private:
  test_support::StunServer stun_;
  std::unique_ptr<test_support::PulseServer> pulse_;
  std::unique_ptr<test_support::TestService> service_;
};

// What the headset plays while `frequency` is played into the feed of the other side's microphone, after a
// moment to settle.
inline std::vector<float> heard(const std::string& feed, const std::string& headset, double frequency,
                                std::uint32_t* rate) {
  using namespace std::chrono_literals;
  std::atomic<bool> stop{false};
  std::thread tone(test_support::play_tone, "sink:" + feed, frequency, 0.3, std::cref(stop));
  std::this_thread::sleep_for(600ms);
  auto recorded = test_support::record("source:" + headset + ".monitor", 1500ms, rate);
  stop = true;
  tone.join();
  return recorded;
}

}  // namespace e2e
