/*
 * Drives a shell script that starts, changes and stops a sound server, identified in each call by
 * the temporary folder. A successful start() also exports the address to this process, so later
 * clients and child processes can find it. PulseTest shares one server across a suite through a
 * static pointer.
 */
#include "support/pulse_server.h"

#include <cstdio>
#include <cstdlib>

#ifndef TOLLVANE_SOURCE_DIR
#error "tests are built with TOLLVANE_SOURCE_DIR"
#endif

namespace test_support {

std::string PulseServer::script() { return std::string(TOLLVANE_SOURCE_DIR) + "/scripts/pulse-fixture.sh"; }

std::unique_ptr<PulseServer> PulseServer::start(std::string* failure) {
  auto s = std::unique_ptr<PulseServer>(new PulseServer());
  auto r = run_process({"/bin/bash", script(), "start", s->dir_.path().string()});
  // started_ is still false here, so destroying s on this return does not run the stop command.
  if (r.status != 0) {
    if (failure != nullptr) *failure = r.out + r.err;
    return nullptr;
  }
  s->started_ = true;
  s->address_ = "unix:" + (s->dir_.path() / "run" / "pa.sock").string();
  ::setenv("PULSE_SERVER", s->address_.c_str(), 1);
  return s;
}

PulseServer::~PulseServer() {
  // dir_ is destroyed after this body, so the folder still exists while the script stops the
  // server.
  if (started_) (void)run_process({"/bin/bash", script(), "stop", dir_.path().string()});
}

bool PulseServer::add_sink(const std::string& name, const std::string& description, int rate, int channels,
                           const std::string& format) {
  return run_process({"/bin/bash", script(), "add-sink", dir_.path().string(), name, description,
                      std::to_string(rate), std::to_string(channels), format})
             .status == 0;
}

bool PulseServer::add_microphone(const std::string& name, const std::string& description, int rate, int channels,
                                 const std::string& format) {
  return run_process({"/bin/bash", script(), "add-microphone", dir_.path().string(), name, description,
                      std::to_string(rate), std::to_string(channels), format})
             .status == 0;
}

bool PulseServer::remove_sink(const std::string& name) {
  return run_process({"/bin/bash", script(), "remove-sink", dir_.path().string(), name}).status == 0;
}

ProcessResult PulseServer::tool(std::vector<std::string> argv) const {
  // Passing the address explicitly ties the tool to this server even if PULSE_SERVER has changed
  // since.
  return run_process(argv, {{"PULSE_SERVER", address_}});
}

void PulseTest::SetUpTestSuite() {
  std::string why;
  // The static pointer takes ownership until TearDownTestSuite deletes it. After a failed start it
  // is null, and SetUp fails each test.
  server_ = PulseServer::start(&why).release();
  if (server_ == nullptr) std::fprintf(stderr, "sound server did not start: %s\n", why.c_str());
}

}  // namespace test_support
