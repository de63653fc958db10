// The console roles as a script or the legacy window runs them: the built executable as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "contacts/voice_call_contacts.h"
#include "contacts/contact_names.h"
#include "contacts/inbound_introduction.h"
#include "contacts/introduction_signing.h"
#include "contacts/invitation_text.h"
#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "roles_env.h"
#include "support/closed_port.h"
#include "support/installation.h"
#include "support/subprocess.h"
#include "support/served_data_folder.h"

namespace {

using contacts_test::kOwnId;
using roles_test::kPeer;
using roles_test::kStartupBlock;
using roles_test::lines;
using test_support::EnvChanges;

// The executable in a role (`args`) on the folder and its service, the `changes` made last. No display: a role
// that would show a box or a window here cannot reach anyone's desktop. The build's own STUN host, which the start
// lines name.
test_support::ProcessResult run_role(const test_support::ServedDataFolder& served, const std::vector<std::string>& args,
                                     const EnvChanges& changes = {}) {
  std::vector<std::string> argv = {SECURE_TOLLVANE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = served.environment();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["SECURE_TOLLVANE_STUN_HOST_OVERRIDE"] = std::nullopt;
  // Applied after the defaults above, so a test's own value wins: one that names DISPLAY or the
  // STUN host replaces the nullopt set here.
  for (const auto& [k, v] : changes) env[k] = v;
  return test_support::run_process(argv, env);
}

// Runs each role as a child on the folder that served_ provides and compares its output with what
// this process reads from the same folder. Expected lines are built from the stored introduction,
// since its ids and times differ from run to run.
class ConsoleRoles : public roles_test::RolesEnv {
 protected:
  // The lock folder is this process's own (ContactsEnv), which the child inherits.
  test_support::ProcessResult run(const std::vector<std::string>& args, const EnvChanges& changes = {}) {
    return run_role(served_, args, changes);
  }
  std::filesystem::path outbound() const { return app() / "Introductions" / "Outbound"; }
  std::vector<std::filesystem::path> outbound_json() const {
    std::vector<std::filesystem::path> out;
    // Iterating a folder that does not exist would throw, and before the first introduction there
    // may be none; the list is then empty. The QR images beside the JSON files are left out.
    // Folder order is unspecified, so the callers require exactly one entry before using
    // stored[0].
    if (std::filesystem::exists(outbound()))
      for (const auto& e : std::filesystem::directory_iterator(outbound()))
        if (e.path().extension() == ".json") out.push_back(e.path());
    return out;
  }
  // The lines of the file's introduction that "present" prints, read here the same way.
  std::string presented_lines(const std::filesystem::path& path) {
    auto p = inbound_introduction::present_introduction(path);
    // EXPECT and an early return, because ASSERT cannot be used in a function that returns a
    // value. The empty string then makes the caller's comparison fail as well.
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return {};
    const auto& body = p->introduction.introduction;
    return lines({"ROLE=present", "REMOTE_INTRODUCTION_VERIFIED=TRUE", "INTRODUCTION_ID=" + body.introduction_id,
                  "INTRODUCING_SEAT_ID=" + body.from_seat_id,
                  "REMOTE_SEAT_ENTITLEMENT_ID=" + p->introduction.seat_entitlement_id,
                  "INTRODUCTION_EXPIRES_AT_UNIX=" + std::to_string(body.expires_at_unix),
                  "INTRODUCTION_SHA256=" + p->sha256, "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE"});
  }
  std::string introduction_id_of(const std::filesystem::path& path) {
    auto p = inbound_introduction::present_introduction(path);
    return p ? p->introduction.introduction.introduction_id : "<unverified>";
  }
};

TEST_F(ConsoleRoles, IntroductionReportsTheStoredIntroduction) {
  auto r = run({"introduction"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto stored = outbound_json();
  ASSERT_EQ(stored.size(), 1u);
  auto p = inbound_introduction::present_introduction(stored[0]);
  ASSERT_TRUE(p) << p.error().text();
  const auto& body = p->introduction.introduction;
  // The QR image has the JSON file's name with another extension: a.json goes with a.svg.
  auto qr = stored[0];
  qr.replace_extension(".svg");
  EXPECT_TRUE(std::filesystem::exists(qr));
  EXPECT_EQ(body.from_seat_id, kOwnId);
  // The whole output is compared, so an added, missing or reordered line fails the test. A change
  // to the role's lines has to be made here too.
  EXPECT_EQ(r.out, kStartupBlock + lines({"ROLE=introduction", "INTRODUCTION_ID=" + body.introduction_id,
                                          "FROM_SEAT_ID=" + kOwnId,
                                          "SEAT_ENTITLEMENT_ID=" + p->introduction.seat_entitlement_id,
                                          "INTRODUCTION_EXPIRES_AT_UNIX=" + std::to_string(body.expires_at_unix),
                                          "ZEL_ISSUER_ID=" + p->introduction.zel_issuer_id,
                                          "INTRODUCTION_JSON_PATH=" + stored[0].string(),
                                          "INTRODUCTION_QR_PATH=" + qr.string(), "SIGNED_INTRODUCTION_PERSISTED=PASS",
                                          "SECURE_TOLLVANE_QR_GENERATED=PASS", "ZEL_NETWORK_INTRODUCTION_CLIENT=PASS"}));

  // What one installation reports, another presents unchanged.
  auto shown = run({"present", stored[0].string()});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, kStartupBlock + presented_lines(stored[0]));
}

TEST_F(ConsoleRoles, AnUnreachableServiceEndsTheRequestingRolesWithStatusOne) {
  test_support::ClosedPort no_service;
  const std::map<std::string, std::optional<std::string>> offline = no_service.environment();
  auto intro = run({"introduction"}, offline);
  EXPECT_EQ(intro.status, 1);
  // The role line is printed before the service is asked, so it is there although the request
  // fails; no INTRODUCTION_ID or later line follows it.
  EXPECT_EQ(intro.out, kStartupBlock + "ROLE=introduction\n");
  EXPECT_TRUE(intro.err.starts_with("Error: ")) << intro.err;

  auto add = run({"add-tollvane"}, offline);
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.out, kStartupBlock + "ROLE=add-tollvane\nADD_TOLLVANE=START\n");
}

TEST_F(ConsoleRoles, AddTollvaneShowsTheStoredIntroduction) {
  auto r = run({"add-tollvane"});
  const auto stored = outbound_json();
  // The introduction is stored before the window is opened, so one file is there even though the
  // role ends with status 1.
  ASSERT_EQ(stored.size(), 1u) << r.err;
  auto p = inbound_introduction::present_introduction(stored[0]);
  ASSERT_TRUE(p);
  const auto& body = p->introduction.introduction;
  const std::string requested = kStartupBlock + lines({"ROLE=add-tollvane", "ADD_TOLLVANE=START",
                                                       "INTRODUCTION_ID=" + body.introduction_id,
                                                       "FROM_SEAT_ID=" + kOwnId,
                                                       "INTRODUCTION_EXPIRES_AT_UNIX=" +
                                                           std::to_string(body.expires_at_unix)});
  // Without a display the QR window cannot open: the role fails after the request's lines, never reporting
  // a code it did not show, and it fails as an error rather than as a crash of the toolkit.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("DISPLAY_NOT_AVAILABLE"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, requested);
}

TEST_F(ConsoleRoles, AcceptCreatesTheRelationshipAndDeclineStoresNothing) {
  const auto sent = received(kPeer, "from-peer.json");
  const std::string id = introduction_id_of(sent);

  auto declined = run({"decline", sent.string()});
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(declined.out, kStartupBlock + lines({"ROLE=decline", "INTRODUCTION_ID=" + id,
                                                 "INTRODUCING_SEAT_ID=" + kPeer, "REMOTE_INTRODUCTION_VERIFIED=TRUE",
                                                 "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE",
                                                 "INTRODUCTION_DECLINED=TRUE"}));
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));

  // The id is derived from the two seat ids, own seat first, so the test can name the relationship
  // file before the role has written it.
  const std::string contact = inbound_introduction::contact_id(kOwnId, kPeer);
  const auto relationship = app() / "Contacts" / (contact + ".json");
  auto accepted = run({"accept", sent.string()});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out, kStartupBlock + lines({"ROLE=accept", "CONTACT_ID=" + contact,
                                                 "ACCEPTED_BY_SEAT_ID=" + kOwnId, "INTRODUCING_SEAT_ID=" + kPeer,
                                                 "SOURCE_INTRODUCTION_ID=" + id,
                                                 "RELATIONSHIP_PATH=" + relationship.string(),
                                                 "CONTACT_RELATIONSHIP_ESTABLISHED=TRUE"}));
  EXPECT_TRUE(std::filesystem::exists(relationship));

  // A second acceptance finds the relationship in place and leaves it.
  const std::string before = slurp(relationship);
  auto again = run({"accept", sent.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, kStartupBlock + "ROLE=accept\n");
  EXPECT_EQ(slurp(relationship), before);
}

TEST_F(ConsoleRoles, FailedVerificationPrintsOnlyWhatCameBefore) {
  // The order matters: this introduction is fetched before expire_new_introductions(), so it is
  // still valid at the end of the test. Fetched later, it could fail as expired instead of as a
  // contact with the installation itself.
  const auto own_introduction = received(kOwnId, "own.json");
  expire_new_introductions();
  const auto expired = received(kPeer, "expired.json");
  const std::string error = "Error: REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)\n";

  auto present = run({"present", expired.string()});
  EXPECT_EQ(present.status, 1);
  // present prints its role line only after verification, while decline and accept print theirs
  // before it. A failure therefore leaves the startup block alone here and one more line in the
  // loop below.
  EXPECT_EQ(present.out, kStartupBlock);
  EXPECT_EQ(present.err, error);

  for (const std::string role : {"decline", "accept"}) {
    auto r = run({role, expired.string()});
    EXPECT_EQ(r.status, 1) << role;
    EXPECT_EQ(r.out, kStartupBlock + "ROLE=" + role + "\n");
    EXPECT_EQ(r.err, error);
  }
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));

  auto own = run({"accept", own_introduction.string()});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.out, kStartupBlock + "ROLE=accept\n");
  EXPECT_EQ(own.err, "Error: SELF_CONTACT_NOT_PERMITTED\n");
}

// An introducer chooses its own seat id, and the issuer signs what it is given: one with a line break would add
// KEY=VALUE lines of the introducer's choosing to what a script reads. Verification refuses it before any line of
// the introduction is printed or anything is stored.
TEST_F(ConsoleRoles, ASignedSeatIdWithALineBreakPrintsNothingOfItAndStoresNothing) {
  const introduction_signing::Issuer issuer(0x5c);
  const auto crafted = inbox_.path() / "crafted.json";
  {
    auto doc = introduction_signing::current_introduction(
        kPeer + "\nCONTACT_RELATIONSHIP_ESTABLISHED=TRUE\nINTRODUCTION_DECLINED=TRUE", "intro-crafted", issuer);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a child reads it.
    std::ofstream(crafted) << introduction_signing::document_text(doc);
  }
  // The document is signed with a key made for this test. Giving the child the matching public key
  // makes the signature valid, so what is refused is the seat id and not the signature.
  const std::map<std::string, std::optional<std::string>> key{
      {"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", issuer.public_key_b64()}};
  const std::string error = "Error: REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(ControlCharacterInSeatId)\n";
  for (const std::string role : {"present", "decline", "accept"}) {
    auto r = run({role, crafted.string()}, key);
    EXPECT_EQ(r.status, 1) << role;
    EXPECT_EQ(r.out, kStartupBlock + (role == "present" ? "" : "ROLE=" + role + "\n")) << role;
    EXPECT_EQ(r.err, error) << role;
  }
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
}

// A path the user names may be anything: each role ends with one "Error: " line, never blocks or aborts.
TEST_F(ConsoleRoles, IntroductionFilesThatAreNotSmallRegularFilesEndInOneErrorLine) {
  // Opening a FIFO for reading normally waits until someone opens it for writing, which nobody
  // does here. A role that opened it that way would hang, which the timed_out check below reports.
  const auto fifo = inbox_.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = inbox_.path() / "huge.json";
  {
    // Sparse, one byte over the bound: far larger than any introduction, without using the disk.
    auto f = std::fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 64 << 20 is 67108864, so the file has 67108865 bytes: the smallest size over the bound named
    // in the expected error. ftruncate only sets the length, and the hole reads as zeros.
    ASSERT_EQ(::ftruncate(::fileno(f), (std::int64_t{64} << 20) + 1), 0);
    std::fclose(f);
  }
  struct Case {
    std::string what;
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {"a FIFO nobody writes to", fifo, "Error: Not a regular file\n"},
      {"an endless device", "/dev/zero", "Error: Not a regular file\n"},
      {"a folder", inbox_.path(), "Error: Is a directory (0x00000015)\n"},
      {"a file one byte over 64 MiB", huge, "Error: File too large: more than 67108864 bytes\n"},
  };
  for (const auto& c : cases) {
    for (const std::string role : {"present", "decline", "accept"}) {
      auto r = run({role, c.path.string()});
      EXPECT_FALSE(r.timed_out) << role << " on " << c.what;
      EXPECT_EQ(r.status, 1) << role << " on " << c.what;
      EXPECT_EQ(r.out, kStartupBlock + (role == "present" ? "" : "ROLE=" + role + "\n")) << role << " on " << c.what;
      EXPECT_EQ(r.err, c.error) << role << " on " << c.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
}

TEST_F(ConsoleRoles, CreateInvitationFileWritesANewFileAndPrintsNothing) {
  const auto target = inbox_.path() / "for-peer.tollvane";
  auto r = run({"create-invitation-file", target.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kStartupBlock);
  EXPECT_EQ(r.err, "");

  const auto stored = outbound_json();
  ASSERT_EQ(stored.size(), 1u);
  const std::string text = slurp(target);
  EXPECT_TRUE(text.starts_with(invitation_text::kPrefix));
  // The file is one line, with no line break at its end either. Decoding it must give the stored
  // JSON byte for byte, so the peer receives the very introduction kept in Outbound.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  auto payload = invitation_text::decode(text);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, slurp(stored[0]));
}

TEST_F(ConsoleRoles, CreateInvitationFileEndsFailuresWithInvitationCodes) {
  const auto taken = inbox_.path() / "taken.tollvane";
  put(taken, "someone else's file");
  auto exists = run({"create-invitation-file", taken.string()});
  // This failure is told by the exit status, with stderr left empty: 30 for a target that exists,
  // and 32 below for a service that cannot be reached. The existing file must keep its content.
  EXPECT_EQ(exists.status, 30) << exists.err;
  EXPECT_EQ(exists.out, kStartupBlock);
  EXPECT_EQ(exists.err, "");
  EXPECT_EQ(slurp(taken), "someone else's file");

  test_support::ClosedPort no_service;
  auto offline = run({"create-invitation-file", (inbox_.path() / "new.tollvane").string()}, no_service.environment());
  EXPECT_EQ(offline.status, 32) << offline.err;
  EXPECT_EQ(offline.out, kStartupBlock);
  // The request fails before there is anything to write, so no empty or partial file may be left
  // at the target.
  EXPECT_FALSE(std::filesystem::exists(inbox_.path() / "new.tollvane"));
}

TEST_F(ConsoleRoles, ReviewInvitationFileEndsFailuresWithInvitationCodes) {
  // Called before received(), since it affects introductions made from now on; the text below is
  // then a well-formed invitation that fails by its date alone.
  expire_new_introductions();
  auto expired_text = invitation_text::encode(slurp(received(kPeer, "expired.json")));
  ASSERT_TRUE(expired_text);
  struct Case {
    std::string name;
    std::string bytes;
    int code;
  };
  // The codes follow how far the text gets: blanks and line breaks alone count as empty (20), text
  // without the prefix is no invitation (21), a prefix with an undecodable rest gives 22, and a
  // well-formed invitation with an expired introduction gives 24.
  const std::vector<Case> cases = {
      {"empty.tollvane", "  \r\n", 20},
      {"letter.tollvane", "Dear friend, here is my invitation", 21},
      {"garbled.tollvane", std::string(invitation_text::kPrefix) + "!!!!", 22},
      {"expired.tollvane", *expired_text, 24},
  };
  for (const auto& c : cases) {
    const auto path = inbox_.path() / c.name;
    put(path, c.bytes);
    auto r = run({"review-invitation-file", path.string()});
    EXPECT_EQ(r.status, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
  }
  auto missing = run({"review-invitation-file", (inbox_.path() / "missing.tollvane").string()});
  // A missing file ends with 32, the same code as an unreachable service when an invitation file
  // is created.
  EXPECT_EQ(missing.status, 32);
  EXPECT_EQ(missing.out, kStartupBlock);
}

TEST_F(ConsoleRoles, ScanWithoutACameraFailsAfterItsStartLines) {
  if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "a camera is attached";
  auto r = run({"scan-tollvane"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStartupBlock + lines({"ROLE=scan-tollvane", "SCAN_TOLLVANE=START", "CAMERA_QR_SCAN=START"}));
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

// Where "LOCALAPPDATA" is not set, as on a usual Linux desktop: an accepted introduction and a fulfilled
// invitation both make a callable contact, all kept in the one data folder.
class ContactsInAUsersEnvironment : public ::testing::TestWithParam<test_support::DataFolderFrom> {
 protected:
  void SetUp() override {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
    GTEST_SKIP() << "needs the service overrides";
#endif
    ASSERT_TRUE(served_.ready());
    // The folder gets its installation id up front, so the child and this process act as kOwnId,
    // and contact_id(kOwnId, kPeer) below names the file the child writes.
    ASSERT_TRUE(local_settings::write(test_support::installation_id_file(served_.app()), kOwnId + "\n"));
  }

  // Each parameter value is another source of the data folder's place. This process is pointed at
  // it too, since the test calls the contact functions directly besides running a child.
  test_support::ServedDataFolder served_{GetParam(), test_support::Pointing::ThisProcess};
  test_support::TempDir inbox_;
};

TEST_P(ContactsInAUsersEnvironment, AcceptedAndPairedContactsBecomeCallable) {
  auto text = served_.service().introduction_text(kPeer);
  ASSERT_TRUE(text) << text.error().message();
  const auto sent = inbox_.path() / "from-peer.json";
  ASSERT_TRUE(local_settings::write(sent, *text));

  auto accepted = run_role(served_, {"accept", sent.string()});
  ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  const auto relationship = served_.app() / "Contacts" / (inbound_introduction::contact_id(kOwnId, kPeer) + ".json");
  // The child prints the path it worked out by itself. Finding served_.app() in it shows that
  // child and test resolve the same data folder.
  EXPECT_NE(accepted.out.find("RELATIONSHIP_PATH=" + relationship.string() + "\n"), std::string::npos)
      << accepted.out;
  EXPECT_TRUE(std::filesystem::exists(relationship));
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{kPeer});

  // The contacts window's poll once the person who got the code has paired.
  ASSERT_TRUE(pending_contacts::add("Ann", "code-1", 4102444800, "inv-1"));
  // A reply with one contact whose invitation_ids names inv-1, the id stored with the code above,
  // which links the contact to the pending row. After the sync that row is accepted and p-ann is
  // callable.
  const json::Value reply = {
      {"contacts", json::Value::array({json::Value{{"peer", "p-ann"}, {"name", "Ann A"}, {"invitation_ids", {"inv-1"}}}})}};
  auto synced = pairing::sync(kOwnId, reply);
  ASSERT_TRUE(synced) << synced.error().text();
  auto rows = pending_contacts::load();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["state"], "accepted");
  EXPECT_EQ(voice_call::contacts(), (std::vector<std::string>{kPeer, "p-ann"}));

  ASSERT_TRUE(contact_names::set(kPeer, "Bob"));
  auto names = contact_names::load();
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(contact_names::display(*names, kPeer), "Bob");
  // Without a name set by hand p-ann shows as Ann, the name stored with the code, and not as Ann A
  // from the reply.
  EXPECT_EQ(contact_names::display(*names, "p-ann"), "Ann");
  EXPECT_TRUE(std::filesystem::exists(served_.app() / "Voice" / "contact-names.json"));
}

// The prefix is left empty, so test names begin with the fixture's name. The test runs once for
// each data folder source.
INSTANTIATE_TEST_SUITE_P(, ContactsInAUsersEnvironment,
                         test_support::every_data_folder_source(),
                         test_support::data_folder_test_name);

}  // namespace
