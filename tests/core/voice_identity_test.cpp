/*
 * Runs identity preparation against a temporary profile folder and checks what lands on disk: an
 * installation id, a protected device key and a binding that names both. The fixture points
 * LOCALAPPDATA at that folder, so a first prepare creates the files and a later one must read them
 * back unchanged. The damage cases alter one stored state between two prepares and expect a
 * specific error with the files left as they were. The remaining tests cover a missing data
 * folder, a key wrapped in another keyring session, two processes racing on an empty profile, and
 * the protect and unprotect call itself.
 */
#include "core/voice_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "identity_files.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/owned_thread.h"
#include "platform/protect.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using test_support::EnvGuard;
using test_support::run_process;
using test_support::TempDir;
using voice_identity::Identity;
namespace fs = std::filesystem;

constexpr const char* kMissingId =
    "Installation identity is missing. Restore the existing profile; setup will not create a replacement.";
constexpr const char* kMissingKey =
    "The saved device key is missing. Restore this Windows user profile; setup will not replace your identity.";
// Shared by every binding that parses but does not fit: another key, another installation, an
// extra member, or a whole binding from elsewhere.
constexpr const char* kMismatch = "Device identity mismatch. Restore the original installation and key.";

// Members are public because the lambdas in the damage table, which are not members of the
// fixture, reach the paths and helpers through a reference.
class IdentityTest : public testing::Test {
 public:
  // Must stay the first member: the environment guard and all the paths below are initialised from
  // it, and members are built in declaration order.
  TempDir profile;
  EnvGuard local{"LOCALAPPDATA", profile.path().string()};
  fs::path data = profile / "SecureTollvane";
  fs::path id_file = data / "Beta" / "installation-id.txt";
  fs::path key_file = data / "Voice" / "device-key.dpapi";
  fs::path binding_file = data / "Voice" / "device-binding.json";

  // A file that cannot be read yields a marker instead of failing, so before and after snapshots
  // also work for deleted files: a file recreated in between would no longer compare equal to the
  // marker.
  std::string read(const fs::path& p) {
    auto r = platform::fs::read_file(p);
    return r ? *r : std::string("<unreadable>");
  }
  // The old file is removed first because the write creates a new one; the removal's result is
  // ignored, as the file may already be gone. Callers that derive the new bytes from the old file
  // must read it before calling.
  void write(const fs::path& p, const std::string& bytes) {
    (void)platform::fs::remove_file(p);
    ASSERT_TRUE(platform::fs::write_new_file(p, bytes));
  }
};

TEST_F(IdentityTest, FirstRunCreatesTheThreeFilesAndTheSecondRunReadsThem) {
  auto first = Identity::prepare();
  ASSERT_TRUE(first) << first.error().text();
  std::string id_text = read(id_file);
  // 8 characters of "install-", 36 of UUID and the newline make 45; the id itself is the first 44.
  ASSERT_EQ(id_text.size(), 45u);
  EXPECT_TRUE(id_text.starts_with("install-"));
  EXPECT_EQ(id_text.back(), '\n');
  EXPECT_EQ(first->installation_id(), id_text.substr(0, 44));
  // Base64 turns 32 bytes into 44 characters: eleven groups of four, the last one padded.
  EXPECT_EQ(first->public_key().size(), 44u);
  EXPECT_EQ(read(binding_file),
            "{\"installation_id\":\"" + first->installation_id() + "\",\"public_key_b64\":\"" + first->public_key() + "\"}");

  // The key file holds only the protected blob of the 32 secret bytes, whose public key is the bound one.
  auto plain = platform::unprotect(read(key_file));
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_EQ(plain->size(), 32u);
  std::array<unsigned char, 32> seed{};
  std::copy(plain->begin(), plain->end(), seed.begin());
  platform::wipe(*plain);
  EXPECT_EQ(test_support::public_key_of(seed), first->public_key());
  // Looks for the first 8 secret bytes in the stored blob; finding them would mean the key was
  // written in the clear.
  EXPECT_EQ(read(key_file).find(std::string(reinterpret_cast<const char*>(seed.data()), 8)), std::string::npos);

  struct stat before {};
  ASSERT_EQ(::stat(key_file.c_str(), &before), 0);
  std::string bytes[3] = {read(id_file), read(key_file), read(binding_file)};
  auto second = Identity::prepare();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->installation_id(), first->installation_id());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read(id_file), bytes[0]);
  EXPECT_EQ(read(key_file), bytes[1]);
  EXPECT_EQ(read(binding_file), bytes[2]);
  struct stat after {};
  ASSERT_EQ(::stat(key_file.c_str(), &after), 0);
  // Equal bytes alone would not show a key file replaced by an identical copy; an unchanged inode
  // number shows the second run kept the same file.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(data / "Voice")) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(IdentityTest, ABindingWithOtherKeyOrderAndSpacesIsAccepted) {
  auto first = Identity::prepare();
  ASSERT_TRUE(first);
  // Same two values with the members swapped and blanks added, so the binding has to be compared
  // by its parsed content and not byte for byte.
  write(binding_file, "{ \"public_key_b64\" : \"" + first->public_key() + "\",\n  \"installation_id\": \"" +
                          first->installation_id() + "\" }\n");
  auto again = Identity::prepare();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->public_key(), first->public_key());
}

// One way to spoil a prepared profile, with the exact message and error kind that the next prepare
// must return. The kind defaults to Other, so only the parse and system failures spell theirs out.
struct Damage {
  const char* name;
  std::function<void(IdentityTest&)> apply;
  std::string message;
  platform::ErrorKind kind = platform::ErrorKind::Other;
};

// The parameter is an index into damages(), not the case itself.
class IdentityDamage : public IdentityTest, public testing::WithParamInterface<int> {};

// A function-local static, built on the first call, so the list exists when the suite's
// instantiation asks for its size during static initialisation. The case with only the binding
// left shows that one surviving file is enough to stop a new identity from being made.
const std::vector<Damage>& damages() {
  static const std::vector<Damage> list = {
      {"IdFileDeleted", [](IdentityTest& t) { (void)platform::fs::remove_file(t.id_file); }, kMissingId},
      {"IdFileDeletedWithOnlyTheBindingLeft",
       [](IdentityTest& t) {
         (void)platform::fs::remove_file(t.id_file);
         (void)platform::fs::remove_file(t.key_file);
       },
       kMissingId},
      {"KeyFileDeleted", [](IdentityTest& t) { (void)platform::fs::remove_file(t.key_file); }, kMissingKey},
      {"IdFileEmpty", [](IdentityTest& t) { t.write(t.id_file, " \n"); }, "INSTALLATION_ID_EMPTY"},
      {"BindingNamesAnotherKey",
       [](IdentityTest& t) {
         // A real public key from a fixed seed, so the binding is well formed and differs from the
         // stored key only in value.
         std::array<unsigned char, 32> other{};
         other.fill(7);
         json::Value b{{"installation_id", t.read(t.id_file).substr(0, 44)},
                       {"public_key_b64", test_support::public_key_of(other)}};
         t.write(t.binding_file, json::compact(b));
       },
       kMismatch},
      {"BindingNamesAnotherInstallation",
       [](IdentityTest& t) {
         auto b = json::parse(t.read(t.binding_file));
         (*b)["installation_id"] = "install-00000000-0000-4000-8000-000000000000";
         t.write(t.binding_file, json::compact(*b));
       },
       kMismatch},
      {"BindingWithAnExtraMember",
       [](IdentityTest& t) {
         // Both expected values stay correct here; the additional member alone causes the refusal.
         auto b = json::parse(t.read(t.binding_file));
         (*b)["note"] = "x";
         t.write(t.binding_file, json::compact(*b));
       },
       kMismatch},
      {"BindingNotJson", [](IdentityTest& t) { t.write(t.binding_file, "{\"installation_id\":"); },
       "EOF while parsing a value at line 1 column 19", platform::ErrorKind::JsonParse},
      {"KeyOfTheWrongLength",
       [](IdentityTest& t) {
         // The blob is genuine and unwraps without error, so the failure comes from the length of
         // the secret, 31 instead of 32.
         auto blob = platform::protect("31 bytes, one short of a key...");
         t.write(t.key_file, *blob);
       },
       "Device key invalid; recovery required"},
      {"KeyFileDamaged",
       [](IdentityTest& t) {
         std::string blob = t.read(t.key_file);
         // Flipping one bit always changes the byte, whatever it was, while the blob keeps its
         // length.
         blob[blob.size() / 2] ^= 0x40;
         t.write(t.key_file, blob);
       },
       "The data is invalid.", platform::ErrorKind::System},
  };
  return list;
}

TEST_P(IdentityDamage, RefusesWithItsMessageAndRewritesNothing) {
  const Damage& d = damages()[static_cast<std::size_t>(GetParam())];
  ASSERT_TRUE(Identity::prepare());
  d.apply(*this);
  // Taken after the damage, not before it: the refused run must leave the damaged state exactly as
  // found, neither repairing nor recreating a file.
  std::string before[3] = {read(id_file), read(key_file), read(binding_file)};
  auto r = Identity::prepare();
  ASSERT_FALSE(r);
  // Messages are compared whole. For BindingNotJson the text is 19 characters long and stops after
  // the colon, hence "column 19".
  EXPECT_EQ(r.error().message(), d.message);
  EXPECT_EQ(r.error().kind(), d.kind);
  EXPECT_EQ(read(id_file), before[0]);
  EXPECT_EQ(read(key_file), before[1]);
  EXPECT_EQ(read(binding_file), before[2]);
}

// Range excludes its upper bound, so the indexes run from 0 to size - 1. The case names become
// part of the test names and must therefore be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, IdentityDamage, testing::Range(0, static_cast<int>(damages().size())),
                         [](const auto& p) { return std::string(damages()[static_cast<std::size_t>(p.param)].name); });

TEST_F(IdentityTest, AForeignBindingIsRefused) {
  // Another installation's complete binding copied over this one's.
  TempDir other;
  std::array<unsigned char, 32> seed{};
  seed.fill(3);
  // An empty string from the helper means success.
  ASSERT_EQ(test_support::write_identity(other.path(), "install-11111111-1111-4111-8111-111111111111", seed), "");
  ASSERT_TRUE(Identity::prepare());
  write(binding_file, read(other / "SecureTollvane" / "Voice" / "device-binding.json"));
  auto r = Identity::prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kMismatch);
}

TEST_F(IdentityTest, WithoutAnyDataFolderVariable) {
  // All three variables are cleared, though the expected message names only the first.
  EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  auto r = Identity::prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LOCALAPPDATA_NOT_AVAILABLE");
}

TEST_F(IdentityTest, AKeyProtectedUnderAnotherWrappingKeyFailsWithTheSystemError) {
  // The whole identity is made in another D-Bus session with its own keyring (another user).
  TempDir keyring;
  // In the script, $1 is the keyring folder and $2 the probe program; the extra "sh" argument
  // fills $0. The daemon reads its unlock password from the pipe, and the wait keeps the probe
  // from running before the secrets service is on the bus.
  std::string script =
      "printf other | XDG_DATA_HOME=\"$1\" gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "gdbus wait --session --timeout 10 org.freedesktop.secrets && \"$2\"";
  auto made = run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, "sh", keyring.path().string(),
                           IDENTITY_PROBE_EXE});
  ASSERT_TRUE(made.out.starts_with("OK ")) << made.out << made.err;
  // Runs in the test's own session, on the files the probe just made in this profile, so the
  // wrapping key differs while the files are complete.
  auto r = Identity::prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::System);
  EXPECT_EQ(r.error().text(), "Key not valid for use in specified state. (0x8009000B)");
}

// Each round starts from a new empty profile, since only the first creation can race; four rounds
// give differing timings a chance.
TEST(IdentityRace, TwoProcessesOnAnEmptyProfileEndWithOneIdentity) {
  for (int round = 0; round < 4; ++round) {
    TempDir profile;
    std::map<std::string, std::optional<std::string>> env = {{"LOCALAPPDATA", profile.path().string()}};
    test_support::ProcessResult a, b;
    auto ta = platform::OwnedThread::start([&](std::stop_token) { a = run_process({IDENTITY_PROBE_EXE}, env); });
    auto tb = platform::OwnedThread::start([&](std::stop_token) { b = run_process({IDENTITY_PROBE_EXE}, env); });
    ASSERT_TRUE(ta && tb);
    // Each probe runs to its own end.
    ASSERT_TRUE(ta->wait_for(std::chrono::minutes(1)) && tb->wait_for(std::chrono::minutes(1)));
    for (const auto* r : {&a, &b}) {
      bool ok = r->out.starts_with("OK ");
      // Losing the race is a permitted result, but only with this exact message.
      bool lost = r->out == "ERROR Existing state differs; recovery is required\n";
      EXPECT_TRUE(ok || lost) << r->out << r->err;
    }
    EXPECT_TRUE(a.out.starts_with("OK ") || b.out.starts_with("OK ")) << a.out << b.out;
    // With the race over, both reruns must succeed and agree, which shows the files left behind
    // form one consistent identity.
    auto again_a = run_process({IDENTITY_PROBE_EXE}, env);
    auto again_b = run_process({IDENTITY_PROBE_EXE}, env);
    ASSERT_TRUE(again_a.out.starts_with("OK ")) << again_a.out;
    EXPECT_EQ(again_a.out, again_b.out);
    for (const auto* r : {&a, &b})
      if (r->out.starts_with("OK ")) {
        // A racer that reported success must have reported the identity that lasted; two winners
        // with different identities would fail here.
        EXPECT_EQ(r->out, again_a.out);
      }
  }
}

TEST(IdentityCrypt, RefusesFourGibibytesAndRoundTrips) {
  static const char byte = 0;
  // The view claims 2^32 bytes, one more than a 32-bit length can express, but only one byte backs
  // it. The call must therefore refuse on the length alone, before reading the data.
  auto huge = voice_identity::crypt(std::string_view(&byte, std::size_t{1} << 32), true);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), platform::ErrorKind::InvalidInput);
  auto blob = voice_identity::crypt("abc", true);
  ASSERT_TRUE(blob) << blob.error().text();
  // The flag selects the direction: true protects, false unprotects.
  auto back = voice_identity::crypt(*blob, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "abc");
}

}  // namespace
