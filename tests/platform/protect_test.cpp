#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>
#include <string>

#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/owned_thread.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using test_support::run_process;
using test_support::TempDir;

std::string probe() { return PROTECT_PROBE_EXE; }

TEST(Protect, RoundTripsBytesAndNeverRepeatsABlob) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once: 2 control bytes, 6 letters, 0xff and " bytes" make 1 + 1 + 6 + 1 + 6 = 15.
  std::string plain("\x00\x01secret\xff bytes", 15);
  auto a = platform::protect(plain);
  ASSERT_TRUE(a) << a.error().text();
  auto b = platform::protect(plain);
  ASSERT_TRUE(b) << b.error().text();
  // Equal blobs would show an onlooker that the same secret was stored twice.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("secret"), std::string::npos);
  auto back = platform::unprotect(*a);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, plain);
  // Empty input is a valid secret, so it must give a blob that opens to "" and not an error.
  auto empty = platform::protect("");
  ASSERT_TRUE(empty);
  auto empty_back = platform::unprotect(*empty);
  ASSERT_TRUE(empty_back);
  EXPECT_EQ(*empty_back, "");
}

TEST(Protect, ManyThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<platform::OwnedThread> threads;
  for (int t = 0; t < 8; ++t) {
    auto thread = platform::OwnedThread::start([&good, t](std::stop_token) {
      for (int i = 0; i < 5; ++i) {
        std::string plain = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto blob = platform::protect(plain);
        if (!blob) continue;
        auto back = platform::unprotect(*blob);
        if (back && *back == plain) ++good;
      }
    });
    ASSERT_TRUE(thread) << thread.error().text();
    threads.push_back(std::move(*thread));
  }
  // Each runs its rounds to the end: a stop would end a keyring wait early.
  for (auto& th : threads) ASSERT_TRUE(th.wait_for(std::chrono::minutes(1)));
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

TEST(Protect, DamagedBlobsFailWithASystemError) {
  auto blob = platform::protect("thirty-two bytes of device key..");
  ASSERT_TRUE(blob);
  std::string flipped = *blob;
  // Flips a single bit and keeps the length, so only a check over the content can notice it.
  flipped[flipped.size() - 20] ^= 0x01;
  std::string other_version = *blob;
  other_version[4] = 2;
  // One changed bit, a cut to 30 bytes, a changed fifth byte, foreign text and no bytes must all
  // end in the same error, so a caller cannot tell them apart.
  for (const std::string& bad : {flipped, blob->substr(0, 30), other_version, std::string("not a blob"), std::string()}) {
    auto r = platform::unprotect(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::System);
    EXPECT_EQ(r.error().text(), "The data is invalid. (0x0000000D)");
  }
}

TEST(Protect, InputsOfFourGibibytesAreRefusedBeforeAnyWork) {
  // The view claims 2^32 = 4294967296 bytes but only this one exists, so an implementation that
  // read on before checking the size would leave valid memory.
  static const char byte = 0;
  // Never read: the size alone is refused.
  std::string_view huge(&byte, std::size_t{1} << 32);
  auto start = std::chrono::steady_clock::now();
  auto r = platform::protect(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A second user: a fresh D-Bus session with its own keyring, hence another wrapping key.
TEST(Protect, ABlobOfAnotherWrappingKeyIsRefused) {
  TempDir dir;
  ASSERT_TRUE(platform::fs::write_new_file(dir / "plain", "another user's key"));
  // In the script $1 is the temporary folder and $2 the probe. The daemon takes the keyring
  // password from standard input, and gdbus waits until the service owns its name, since the probe
  // could otherwise run too early.
  std::string script =
      "printf other | XDG_DATA_HOME=\"$1\" gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "gdbus wait --session --timeout 10 org.freedesktop.secrets && \"$2\" protect \"$1/plain\" \"$1/blob\"";
  auto r = run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, "sh", dir.path().string(), probe()});
  // The probe also exits with 0 after printing ERROR, so its status would not show a failed
  // protect.
  ASSERT_NE(r.out.find("OK"), std::string::npos) << r.out << r.err;
  auto blob = platform::fs::read_file(dir / "blob");
  ASSERT_TRUE(blob);
  auto back = platform::unprotect(*blob);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), platform::ErrorKind::System);
  // The blob is intact here, and the error differs from that of a damaged one, which lets callers
  // tell a wrong key from broken data.
  EXPECT_EQ(back.error().text(), "Key not valid for use in specified state. (0x8009000B)");
}

// Making the first key takes a lock in the folder all named locks share; that folder must stay private, or every
// named lock after it refuses to work.
TEST(Protect, CreatingTheKeyKeepsTheLockFolderPrivate) {
  TempDir dir;
  // An empty runtime folder forces the child to create the lock folder itself instead of finding
  // one with good permissions.
  const auto runtime = dir / "run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_TRUE(platform::fs::write_new_file(dir / "plain", "first key"));
  std::string script =
      "printf other | XDG_DATA_HOME=\"$1\" gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "gdbus wait --session --timeout 10 org.freedesktop.secrets && \"$2\" protect \"$1/plain\" \"$1/blob\"";
  auto r = run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, "sh", dir.path().string(), probe()},
                       {{"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_NE(r.out.find("OK"), std::string::npos) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((runtime / "secure-tollvane").c_str(), &st), 0);
  // 077 selects the group and other bits: mode 0700 leaves 0, while 0755 would leave 055.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // From here this process uses the child's runtime folder, so the lock below has to accept the
  // folder the child made.
  test_support::EnvGuard same_runtime("XDG_RUNTIME_DIR", runtime.string());
  auto lock = platform::NamedMutex::try_acquire("Local\\AnyOtherLock");
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(*lock);
}

// Another process that holds the creation lock and never lets go (stopped, say, in front of a password prompt)
// must not hold up this one for good: creating the key gives up after a bounded wait, and works once the lock is
// free again.
TEST(Protect, AHeldCreationLockFailsTheKeyCreationAfterItsTimeOut) {
  TempDir dir;
  const auto runtime = dir / "run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_TRUE(platform::fs::write_new_file(dir / "plain", "first key"));
  test_support::EnvGuard same_runtime("XDG_RUNTIME_DIR", runtime.string());
  auto held = platform::NamedMutex::try_acquire("Local\\SecureTollvaneProtectionKey");
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(*held);
  std::string script =
      "printf other | XDG_DATA_HOME=\"$1\" gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "gdbus wait --session --timeout 10 org.freedesktop.secrets && timeout 40 \"$2\" protect \"$1/plain\" "
      "\"$1/blob\"";
  auto run = [&] {
    // A fresh keyring each time, so each attempt has a key to create.
    return run_process(
        {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, "sh", dir.path().string(), probe()},
        {{"XDG_RUNTIME_DIR", runtime.string()}});
  };
  auto r = run();
  EXPECT_NE(r.out.find("ERROR Another process has been creating the data protection key for 20 seconds without "
                       "finishing (0x000005B4)\n"),
            std::string::npos)
      << r.out << r.err;
  auto ms_at = r.out.find("MS ");
  ASSERT_NE(ms_at, std::string::npos) << r.out << r.err;
  auto ms = std::stol(r.out.substr(ms_at + 3));
  EXPECT_GE(ms, 20000);
  EXPECT_LT(ms, 30000);
  EXPECT_FALSE(platform::fs::read_file(dir / "blob"));

  held->reset();
  r = run();
  EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(platform::fs::read_file(dir / "blob"));
}

struct Unreachable {
  const char* name;
  std::string script;  // runs the probe as "$2" protect "$1/plain" "$1/blob"
  // Matched as the start of the text after "ERROR ", so "Secret Service" alone accepts any message
  // beginning that way.
  std::string error;
};

class ProtectWithoutService : public testing::TestWithParam<Unreachable> {};

TEST_P(ProtectWithoutService, FailsClearlyWithinAFewSecondsAndWritesNoBlob) {
  TempDir dir;
  ASSERT_TRUE(platform::fs::write_new_file(dir / "plain", "device key"));
  // A runtime folder of its own: a keyring daemon started here must not meet the run's own daemon's control
  // socket, or another case's, in a shared one.
  const auto runtime = dir / "run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  auto r = run_process({"/bin/sh", "-c", GetParam().script, "sh", dir.path().string(), probe(), SILENT_SERVICE_EXE},
                       {{"DISPLAY", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"XDG_RUNTIME_DIR", runtime.string()}});
  EXPECT_NE(r.out.find("ERROR " + GetParam().error), std::string::npos) << r.out << r.err;
  auto ms_at = r.out.find("MS ");
  ASSERT_NE(ms_at, std::string::npos) << r.out << r.err;
  EXPECT_LT(std::stol(r.out.substr(ms_at + 3)), 7000);
  EXPECT_FALSE(platform::fs::read_file(dir / "blob"));
}

// The inner scripts stand in single quotes, so the outer shell leaves $1 to $3 alone and hands
// them on as arguments after the inner "sh". LockedKeyring protects once before locking, with that
// output discarded, so the only result lines seen are those of the second call.
// ServiceNeverAnswers has to kill its background process, which does not end by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectWithoutService,
    testing::Values(
        Unreachable{"NoSessionBus",
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=$1/no-bus \"$2\" protect \"$1/plain\" \"$1/blob\"",
                    "Secret Service unavailable"},
        Unreachable{"KeyringNeverUnlocked",
                    "exec dbus-run-session -- sh -c 'XDG_DATA_HOME=\"$1\" gnome-keyring-daemon --start "
                    "--components=secrets >/dev/null; \"$2\" protect \"$1/plain\" \"$1/blob\"' sh \"$1\" \"$2\"",
                    "Secret Service"},
        // The key is stored, then the keyring is locked: its secret would need a password prompt.
        Unreachable{"LockedKeyring",
                    "exec dbus-run-session -- sh -c 'printf pw | XDG_DATA_HOME=\"$1\" gnome-keyring-daemon --unlock "
                    "--components=secrets >/dev/null; gdbus wait --session --timeout 10 org.freedesktop.secrets; "
                    "\"$2\" protect \"$1/plain\" \"$1/first\" >/dev/null; gdbus call --session --dest "
                    "org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
                    "org.freedesktop.Secret.Service.Lock \"[objectpath \\\"/org/freedesktop/secrets/collection/login\\\"]\" "
                    ">/dev/null; \"$2\" protect \"$1/plain\" \"$1/blob\"' sh \"$1\" \"$2\"",
                    "The keyring that holds the data protection key is locked (0x80090016)"},
        Unreachable{"ServiceNeverAnswers",
                    "exec dbus-run-session -- sh -c '\"$3\" & gdbus wait --session --timeout 10 "
                    "org.freedesktop.secrets; \"$2\" protect \"$1/plain\" \"$1/blob\"; kill $!' sh \"$1\" \"$2\" \"$3\"",
                    "Secret Service did not answer within 5 seconds"}),
    [](const auto& p) { return std::string(p.param.name); });

// The owner of the thread that protects stops it (a window that closes): whatever the call waits for, it ends at
// once, far inside its own time limits (5 s for a Secret Service call, 20 s for the creation lock).
struct StoppedWait {
  const char* name;
  std::string script;  // runs the probe as "$2" protect "$1/plain" "$1/blob" 500 (stopped 500 ms after its start)
  bool hold_creation_lock;
  std::string error;
};

class ProtectStopped : public testing::TestWithParam<StoppedWait> {};

TEST_P(ProtectStopped, EndsAtOnceWithInterruptedAndWritesNoBlob) {
  TempDir dir;
  ASSERT_TRUE(platform::fs::write_new_file(dir / "plain", "device key"));
  const auto runtime = dir / "run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  test_support::EnvGuard same_runtime("XDG_RUNTIME_DIR", runtime.string());
  std::optional<platform::NamedMutex> held;
  if (GetParam().hold_creation_lock) {
    auto lock = platform::NamedMutex::try_acquire("Local\\SecureTollvaneProtectionKey");
    ASSERT_TRUE(lock && *lock);
    held = std::move(**lock);
  }
  auto r = run_process({"/bin/sh", "-c", GetParam().script, "sh", dir.path().string(), probe(), SILENT_SERVICE_EXE},
                       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_NE(r.out.find("ERROR " + GetParam().error + "\n"), std::string::npos) << r.out << r.err;
  auto ms_at = r.out.find("MS ");
  ASSERT_NE(ms_at, std::string::npos) << r.out << r.err;
  const long ms = std::stol(r.out.substr(ms_at + 3));
  std::cout << GetParam().name << ": ended " << ms << " ms after the stop\n";
  EXPECT_LT(ms, 2000);
  EXPECT_FALSE(platform::fs::read_file(dir / "blob"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectStopped,
    testing::Values(
        StoppedWait{"InASecretServiceCallThatIsNeverAnswered",
                    "exec dbus-run-session -- sh -c '\"$3\" & gdbus wait --session --timeout 10 "
                    "org.freedesktop.secrets; \"$2\" protect \"$1/plain\" \"$1/blob\" 500; kill $!' sh \"$1\" \"$2\" "
                    "\"$3\"",
                    false, "The Secret Service lookup was stopped"},
        // A new keyring (no key yet) while another process holds the lock around the key's creation.
        StoppedWait{"WaitingForTheCreationLockOfAnotherProcess",
                    "exec dbus-run-session -- sh -c 'printf pw | XDG_DATA_HOME=\"$1\" gnome-keyring-daemon --unlock "
                    "--components=secrets >/dev/null; gdbus wait --session --timeout 10 org.freedesktop.secrets; "
                    "\"$2\" protect \"$1/plain\" \"$1/blob\" 500' sh \"$1\" \"$2\"",
                    true, "Waiting for the lock Local\\SecureTollvaneProtectionKey was stopped"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
