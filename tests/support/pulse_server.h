#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

// A private sound server for one test process, run by scripts/pulse-fixture.sh: its own runtime folder, no
// system-wide configuration, null sinks "headset" (48 kHz float stereo, "Test Headset") and "ringer" (44.1 kHz
// 16-bit stereo, "Test Ringer"), and the microphone "microphone" ("Test Microphone", 44.1 kHz 16-bit mono) that
// records what is played to the sink "microphone_feed". PULSE_SERVER points at it while it runs.
class PulseServer {
 public:
  static std::string script();

  // Empty when the server did not start; the reason is in `failure`.
  static std::unique_ptr<PulseServer> start(std::string* failure = nullptr);

  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // One more output.
  bool add_sink(const std::string& name, const std::string& description, int rate, int channels,
                const std::string& format);

  // One more microphone: the source `name`, recording what is played to the sink `name` + "_feed".
  bool add_microphone(const std::string& name, const std::string& description, int rate = 44100, int channels = 1,
                      const std::string& format = "s16le");

  // Unplugs an output: its streams fail.
  bool remove_sink(const std::string& name);

  // Runs a client tool (pactl, pacat, ...) against this server.
  ProcessResult tool(std::vector<std::string> argv) const;

 private:
  PulseServer() = default;
  TempDir dir_;
  std::string address_;
  bool started_ = false;
};

// A test suite with one server for all its tests.
class PulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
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
