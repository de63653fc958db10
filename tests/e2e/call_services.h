#pragma once

// What a call between two installations needs around them inside the loopback-only namespace: the STUN
// server, a private sound server for each installation (B's devices carry their own names), and the calling
// service for tests serving both data folders with timeouts long enough that the caller's own time-out ends an
// unanswered call.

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
    // One sound server each, as two machines have: a process killed mid-call must not take the other's audio
    // with it, as a shared server can (it has aborted freeing such a client's memory).
    std::string why;
    for (auto* server : {&pulse_a_, &pulse_b_}) {
      *server = test_support::PulseServer::start(&why);
      if (!*server) return "sound server: " + why;
    }
    a_ = a;
    if (!pulse_b_->add_microphone("microphone_b", "Test Microphone B") ||
        !pulse_b_->add_sink("headset_b", "Test Headset B", 48000, 2, "float32le"))
      return "B's devices";
    b_devices_ = {"microphone_b", "microphone_b_feed", "headset_b"};
    for (const auto& [name, description] : extra_sinks) {
      if (!pulse_b_->add_sink(name, description, 44100, 2, "s16le")) return "sink " + name;
      b_devices_.push_back(name);
    }
    service_ = std::make_unique<test_support::TestService>(std::vector<std::filesystem::path>{a, b});
    if (!service_->ready()) return "the test service did not start";
    if (!service_->control("/control/settings", {{"ring_timeout_s", 300}, {"connect_timeout_s", 300}}))
      return "service settings";
    return {};
  }
  // The environment of an installation's process.
  std::map<std::string, std::string> environment(const std::filesystem::path& data_folder) const {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : environment(data_folder, {{"LOCALAPPDATA", data_folder.string()}}))
      if (v) env[k] = *v;
    return env;
  }
  // The same for the installation started with `data_folder` whose folder other variables name (`variables`;
  // a nullopt value unsets one).
  std::map<std::string, std::optional<std::string>> environment(
      const std::filesystem::path& data_folder,
      const std::map<std::string, std::optional<std::string>>& variables) const {
    const auto& sound = data_folder == a_ ? pulse_a_ : pulse_b_;
    return call_host_environment(variables, sound->address(), service_->environment());
  }
  // The address of the sound server that has the device (a sink or source name).
  std::string server_of(const std::string& device) const {
    for (const auto& d : b_devices_)
      if (device == d || device == d + ".monitor") return pulse_b_->address();
    return pulse_a_->address();
  }
  test_support::TestService& service() { return *service_; }
  // The service goes away, as when it stops during a call.
  void stop_service() { service_.reset(); }

 private:
  test_support::StunServer stun_;
  std::unique_ptr<test_support::PulseServer> pulse_a_, pulse_b_;
  std::filesystem::path a_;
  std::vector<std::string> b_devices_;
  std::unique_ptr<test_support::TestService> service_;
};

// What the headset plays while `frequency` is played into the feed of the other side's microphone, after a
// moment to settle.
inline std::vector<float> heard(const CallServices& services, const std::string& feed, const std::string& headset,
                                double frequency, std::uint32_t* rate) {
  using namespace std::chrono_literals;
  auto tone = platform::OwnedThread::start([server = services.server_of(feed), sink = "sink:" + feed,
                                            frequency](std::stop_token stop) {
    test_support::play_tone_on(server, sink, frequency, 0.3, stop);
  });
  if (!tone) return {};
  std::this_thread::sleep_for(600ms);
  auto recorded =
      test_support::record("source:" + headset + ".monitor", 1500ms, rate, nullptr, services.server_of(headset));
  tone->join();
  return recorded;
}

}  // namespace e2e
