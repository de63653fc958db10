#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

#ifndef TOLLVANE_SOURCE_DIR
#error "tests are built with TOLLVANE_SOURCE_DIR"
#endif

namespace test_support {

// A private sound server for one test process, run by scripts/pulse-fixture.sh: its own runtime folder, no
// system-wide configuration, null sinks "headset" (48 kHz float stereo, "Test Headset") and "ringer" (44.1 kHz
// 16-bit stereo, "Test Ringer"), and the microphone "microphone" ("Test Microphone", 44.1 kHz 16-bit mono) that
// records what is played to the sink "microphone_feed". PULSE_SERVER points at it while it runs.
class PulseServer {
 public:
  static std::string script() { return std::string(TOLLVANE_SOURCE_DIR) + "/scripts/pulse-fixture.sh"; }

  // Empty when the server did not start; the reason is in `failure`.
  static std::unique_ptr<PulseServer> start(std::string* failure = nullptr) {
    auto s = std::unique_ptr<PulseServer>(new PulseServer());
    auto r = run_process({"/bin/bash", script(), "start", s->dir_.path().string()});
    if (r.status != 0) {
      if (failure != nullptr) *failure = r.out + r.err;
      return nullptr;
    }
    s->started_ = true;
    s->address_ = "unix:" + (s->dir_.path() / "run" / "pa.sock").string();
    ::setenv("PULSE_SERVER", s->address_.c_str(), 1);
    return s;
  }

  ~PulseServer() {
    if (started_) (void)run_process({"/bin/bash", script(), "stop", dir_.path().string()});
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // One more output.
  bool add_sink(const std::string& name, const std::string& description, int rate, int channels,
                const std::string& format) {
    return run_process({"/bin/bash", script(), "add-sink", dir_.path().string(), name, description,
                        std::to_string(rate), std::to_string(channels), format})
               .status == 0;
  }

  // One more microphone: the source `name`, recording what is played to the sink `name` + "_feed".
  bool add_microphone(const std::string& name, const std::string& description, int rate = 44100, int channels = 1,
                      const std::string& format = "s16le") {
    return run_process({"/bin/bash", script(), "add-microphone", dir_.path().string(), name, description,
                        std::to_string(rate), std::to_string(channels), format})
               .status == 0;
  }

  // Unplugs an output: its streams fail.
  bool remove_sink(const std::string& name) {
    return run_process({"/bin/bash", script(), "remove-sink", dir_.path().string(), name}).status == 0;
  }

  // Runs a client tool (pactl, pacat, ...) against this server.
  ProcessResult tool(std::vector<std::string> argv) const { return run_process(argv, {{"PULSE_SERVER", address_}}); }

 private:
  PulseServer() = default;
  TempDir dir_;
  std::string address_;
  bool started_ = false;
};

// A test suite with one server for all its tests.
class PulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = PulseServer::start(&why).release();
    if (server_ == nullptr) std::fprintf(stderr, "sound server did not start: %s\n", why.c_str());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the sound server did not start"; }

  static PulseServer& server() { return *server_; }

 private:
  static inline PulseServer* server_ = nullptr;
};

}  // namespace test_support
