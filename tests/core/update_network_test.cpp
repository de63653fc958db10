#include "core/update_network.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/fs.h"
#include "platform/open_url.h"
#include "support/closed_port.h"
#include "support/drip_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

using test_support::EnvGuard;
using test_support::TempDir;
using update_release::CheckResult;

// Waits for the one result of a check, and for the queue to close after it.
CheckResult run_check() {
  auto check = update_network::start();
  auto& results = check.results;
  CheckResult out = platform::Error::other("no result");
  auto first = results.recv_for(out, std::chrono::seconds(60));
  EXPECT_EQ(first, platform::RecvResult::Received);
  CheckResult second = platform::Error::other("none");
  EXPECT_EQ(results.recv_for(second, std::chrono::seconds(30)), platform::RecvResult::Closed)
      << "a second result arrived";
  return out;
}

// A CheckResult has three states, tested from the outside in: a failure, a success holding no
// release, and a success holding one. Reading the inner value before the first test would touch a
// result that has none.
std::string outcome(const CheckResult& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  return "release " + (*r)->version + " " + (*r)->url;
}

class UpdateCheckTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.ready()); }

  void settings(const json::Value& s) { ASSERT_TRUE(service.control("/control/settings", s)); }
  // The route and action are set after the copy, so they win over anything the caller put there; a
  // test gives only the status, headers and body of the answer.
  void fault(const json::Value& f) {
    json::Value full = f;
    full["route"] = "/secure-tollvane-releases-v1.json";
    full["action"] = "respond";
    ASSERT_TRUE(service.fault(full));
  }
  std::string installer(const std::string& version) const {
    return "https://" + service.host() + "/SecureTollvaneSetup-" + version + ".exe";
  }
  // Keeps only requests for the feed's path, so other traffic in the service's log does not
  // disturb the counts.
  std::vector<json::Value> feed_requests() {
    std::vector<json::Value> out;
    for (const auto& r : service.requests()) {
      if (r["path"] == "/secure-tollvane-releases-v1.json") out.push_back(r);
    }
    return out;
  }
  // A valid feed for `version` on this service, padded with blanks to exactly `size` bytes.
  std::string padded_feed(const std::string& version, std::size_t size) const {
    json::Value f{{"schema", 1},
                  {"channel", "beta"},
                  {"releases", {{"windows-x86_64",
                                 {{"version", version}, {"url", installer(version)}, {"sha256", std::string(64, 'e')}}}}}};
    std::string body = json::compact(f);
    // Blanks after the closing brace are legal JSON, so the size changes while the content stays
    // valid. The size must be no smaller than the feed itself, or resize would cut it off.
    body.resize(size, ' ');
    return body;
  }

  // Must stay declared before the two guards: their initializers ask the service for its host and
  // CA file, and members are built in declaration order and destroyed in reverse.
  test_support::TestService service;
  EnvGuard host{"SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", service.host()};
  EnvGuard ca{"SECURE_TOLLVANE_CA_FILE", service.ca_file().string()};
};

TEST_F(UpdateCheckTest, ANewerPublishedVersionIsOffered) {
  // Compared as text, "0.6.10" would sort before the running "0.6.8" and give "none"; only a
  // numeric comparison offers it.
  settings(json::Value{{"feed_version", "0.6.10"}});
  EXPECT_EQ(outcome(run_check()), "release 0.6.10 " + installer("0.6.10"));
  auto requests = feed_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["headers"].value("Cache-Control", ""), "no-cache");
}

TEST_F(UpdateCheckTest, TheRunningOrAnOlderVersionGivesNone) {
  EXPECT_EQ(outcome(run_check()), "none");  // the service publishes 0.6.8 by default
  settings(json::Value{{"feed_version", "0.5.99"}});
  EXPECT_EQ(outcome(run_check()), "none");
}

TEST_F(UpdateCheckTest, AnInstallerOnAnotherHostIsRefused) {
  // The version is newer than the running one, so the foreign host in the published address is the
  // only thing left to refuse.
  settings(json::Value{{"feed_version", "0.7.0"}, {"release_host", "elsewhere.test"}});
  EXPECT_EQ(outcome(run_check()), "error: Unexpected download address");
}

TEST_F(UpdateCheckTest, AnyStatusBut200IsUnavailable) {
  struct Case {
    const char* name;
    json::Value fault;
  };
  // 204 shows that another success code is not enough. The 301 points back to the same route, so a
  // client that followed it would leave a second feed request in the log.
  std::vector<Case> cases = {
      {"503", json::Value{{"status", 503}, {"body", "{}"}}},
      {"204", json::Value{{"status", 204}, {"body", ""}}},
      {"moved", json::Value{{"status", 301}, {"body", "{}"},
                            {"headers", {{"Location", "https://" + service.host() + "/secure-tollvane-releases-v1.json"}}}}},
      // The status is judged before the size of the body.
      {"404 with a large body", json::Value{{"status", 404}, {"body_size", 200000}}},
  };
  for (const Case& c : cases) {
    // The log is emptied for each case, so the count of one below belongs to this check alone.
    ASSERT_TRUE(service.control("/control/log/clear"));
    fault(c.fault);
    EXPECT_EQ(outcome(run_check()), "error: Update service unavailable") << c.name;
    EXPECT_EQ(feed_requests().size(), 1u) << c.name << ": no redirect is followed";
  }
}

TEST_F(UpdateCheckTest, AFeedOfTheLimitIsReadAndOneByteMoreIsRefused) {
  // Both transfer forms are tried because a declared length can be judged before reading, while a
  // chunked body shows its size only as it arrives.
  for (bool chunked : {false, true}) {
    fault(json::Value{{"status", 200}, {"body", padded_feed("0.6.9", 65'536)}, {"chunked", chunked}});
    EXPECT_EQ(outcome(run_check()), "release 0.6.9 " + installer("0.6.9")) << "chunked " << chunked;
    // Declared (refused from the head) or undeclared (refused while reading).
    fault(json::Value{{"status", 200}, {"body", padded_feed("0.6.9", 65'537)}, {"chunked", chunked}});
    EXPECT_EQ(outcome(run_check()), "error: Release information is too large") << "chunked " << chunked;
  }
}

TEST_F(UpdateCheckTest, ABodyThatIsNotAFeedIsInvalid) {
  fault(json::Value{{"status", 200}, {"body", "<html>moved</html>"}, {"content_type", "text/html"}});
  EXPECT_EQ(outcome(run_check()), "error: Invalid release information");
}

TEST(UpdateCheck, AServiceThatIsNotRunningGivesTheClientsError) {
  test_support::ClosedPort nothing_listens;
  const std::string host = nothing_listens.host();
  EnvGuard release_host("SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", host);
  EnvGuard no_ca("SECURE_TOLLVANE_CA_FILE", std::nullopt);

  auto r = run_check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::ConnectionRefused);
  EXPECT_TRUE(r.error().message().starts_with("HTTPS request to https://" + host +
                                              "/secure-tollvane-releases-v1.json failed: "))
      << r.error().message();
}

TEST(UpdateCheck, AResultNobodyWaitsForIsDropped) {
  test_support::ClosedPort nothing_listens;
  EnvGuard release_host("SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", nothing_listens.host());
  {
    auto dropped = update_network::start();
    dropped.results.reset();
  }
  // The next check still reports normally.
  EXPECT_FALSE(run_check());
}

TEST(UpdateCheck, DroppingACheckUnderWayAbortsItsTransfer) {
  // A server that takes the connection and never says a word: the check waits in its TLS handshake.
  test_support::DripServer silent(std::chrono::milliseconds(100));
  ASSERT_TRUE(silent.ready());
  EnvGuard release_host("SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", silent.host());
  auto check = update_network::start();
  (void)test_support::wait_until([&] { return silent.accepted() != 0; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(10));
  ASSERT_EQ(silent.accepted(), 1);
  check.thread.join();
  // Its one result is already there: the stop, not the 15 s time limit, ended it.
  CheckResult r = platform::Error::other("no result");
  ASSERT_EQ(check.results.try_recv(r), platform::RecvResult::Received);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::Interrupted) << r.error().text();
}

// ---- Opening the installer address ----------------------------------------------------------------------------

// A stand-in for the desktop's launcher, first on PATH: each run leaves one file with its argument count and
// its arguments, one a line, after two that say what it got from its parent: its open descriptors (number and
// target, one a line; written by find itself, so the shell opens nothing for them) and its /proc status (read by
// the shell itself: while it starts a command it blocks every signal for a moment, which a child reading it
// could see).
class OpenTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin / "calls");
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n"
              "out=\"$TOLLVANE_FAKE_OPEN_DIR/$$\"\n"
              "/usr/bin/find /proc/$$/fd -mindepth 1 -fprintf \"$out.fds\" '%f %l\\n'\n"
              "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < /proc/$$/status > \"$out.status\"\n"
              "printf '%s\\n' \"$#\" \"$@\" > \"$out.part\" && /bin/mv \"$out.part\" \"$out.call\"\n";
    script.close();
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  }

  std::vector<std::vector<std::string>> wait_for_calls(std::size_t count) {
    std::vector<std::vector<std::string>> calls;
    (void)test_support::wait_until([&] {
      calls.clear();
      for (const auto& e : std::filesystem::directory_iterator(bin / "calls")) {
        if (e.path().extension() != ".call") continue;
        std::ifstream in(e.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        calls.push_back(lines);
      }
      return calls.size() >= count;
    }, std::chrono::seconds(30), std::chrono::milliseconds(20));
    return calls;
  }

  TempDir bin;
  // Replaces PATH entirely, so an xdg-open installed on the machine can't be found and started by
  // mistake.
  EnvGuard path{"PATH", bin.path().string()};
  EnvGuard record{"TOLLVANE_FAKE_OPEN_DIR", (bin / "calls").string()};
};

TEST_F(OpenTest, HandsTheAddressOverAsExactlyOneArgument) {
  // The blank, "&", "$(id)", ";" and "*" would each be split or expanded by a shell. The expected
  // record is the count "1" and the unchanged address.
  const std::string url = "https://127.0.0.1:8443/SecureTollvaneSetup-0.6.9.exe?a=1&b=$(id) ;x*";
  EXPECT_TRUE(update_network::open(update_release::Release{"0.6.9", url}));
  auto calls = wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"1", url}));
}

TEST_F(OpenTest, RefusesEverythingButAnHttpsAddress) {
  for (const char* text : {"", "https://", "http://127.0.0.1/setup.exe", "HTTPS://127.0.0.1/setup.exe",
                           "--help", "-h https://127.0.0.1/", "/etc/passwd", "file:///etc/passwd",
                           "setup.exe", " https://127.0.0.1/", "https://127.0.0.1/\n--help",
                           "https://127.0.0.1/\x7f"}) {
    // Both layers are tested: open gives only a yes or no, while platform::open_url also tells why
    // it refused.
    EXPECT_FALSE(update_network::open(update_release::Release{"0.6.9", text})) << text;
    auto status = platform::open_url(text);
    ASSERT_FALSE(status) << text;
    // Refused before any process was started.
    EXPECT_EQ(status.error().kind(), platform::ErrorKind::InvalidInput) << text;
  }
  // Nothing of the above reached the launcher; an address does.
  ASSERT_TRUE(update_network::open(update_release::Release{"0.6.9", "https://127.0.0.1/ok"}));
  auto calls = wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"1", "https://127.0.0.1/ok"}));
}

// The launcher, and the browser after it, get nothing of this process but its standard streams: no other
// descriptor (the calling service's TLS connection is one while a window runs) and no ignored or blocked signal.
TEST_F(OpenTest, TheLauncherInheritsNoDescriptorAndNoSignalSetting) {
  int connection[2], pipe_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);  // inheritable, as a toolkit may leave one
  ASSERT_EQ(::pipe(pipe_ends), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_action), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  const bool opened = update_network::open(update_release::Release{"0.6.9", "https://127.0.0.1/ok"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_action, nullptr);
  for (int fd : {connection[0], connection[1], pipe_ends[0], pipe_ends[1]}) ::close(fd);
  ASSERT_TRUE(opened);
  ASSERT_EQ(wait_for_calls(1).size(), 1u);

  std::filesystem::path fds, status;
  for (const auto& e : std::filesystem::directory_iterator(bin / "calls")) {
    if (e.path().extension() == ".fds") fds = e.path();
    if (e.path().extension() == ".status") status = e.path();
  }
  ASSERT_FALSE(fds.empty());
  ASSERT_FALSE(status.empty());
  // Beyond 0 to 2 the shell holds only its own script open.
  const auto script = std::filesystem::canonical(bin / "xdg-open").string();
  std::ifstream listed(fds);
  int beyond_stdio = 0;
  for (std::string line; std::getline(listed, line);) {
    std::istringstream words(line);
    int fd = -1;
    std::string target;
    words >> fd >> target;
    if (fd <= 2) continue;
    ++beyond_stdio;
    EXPECT_EQ(target, script) << "descriptor " << fd << " was inherited";
  }
  EXPECT_LE(beyond_stdio, 1);
  // Signal n is bit n - 1. The C library's spawn leaves its own two internal signals (32 and 33, which no program
  // can set) ignored in every child; every other signal starts at its default, unblocked.
  constexpr std::uint64_t kLibcInternal = (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
  std::ifstream proc(status);
  std::map<std::string, std::uint64_t> masks;
  for (std::string line; std::getline(proc, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "SigBlk:" || key == "SigIgn:") masks[key] = std::stoull(value, nullptr, 16) & ~kLibcInternal;
  }
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks["SigBlk:"], 0u) << "blocked signals were inherited";
  EXPECT_EQ(masks["SigIgn:"], 0u) << "ignored signals were inherited";
}

TEST(Open, IsFalseWhenNoLauncherCanStart) {
  TempDir empty;
  EnvGuard path("PATH", empty.path().string());
  // The address is a good one, so false can only come from the launcher failing to start.
  EXPECT_FALSE(update_network::open(update_release::Release{"0.6.9", "https://127.0.0.1/ok"}));
}

}  // namespace
