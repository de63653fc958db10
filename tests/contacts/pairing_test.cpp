/*
 * Covers the list of paired contacts from the service's reply to the local cache and back, along
 * with the user's own name and the wording of pairing errors. A reply goes through sync, which
 * applies the rules of checked, writes the cache with its owner and schema, and then marks the
 * pending invitations that the contacts fulfilled. Reading with names checks the owner and schema
 * first and then applies the same entry rules again, so an altered cache file is refused. The
 * steps of sync are not one transaction: a failure in the invitations leaves the new cache in
 * place.
 */
#include "contacts/pairing.h"

#include <gtest/gtest.h>

#include "contacts/contact_names.h"
#include "contacts/pending_contacts.h"
#include "contacts_env.h"
#include "core/local_settings.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace {

using contacts_test::kOwnId;
using json::Value;

class Pairing : public contacts_test::ContactsEnv {
 protected:
  // Tests read this file to see what sync wrote, and overwrite it to feed names with content that
  // sync would not produce.
  std::filesystem::path cache() const { return voice("paired-contacts.json"); }
};

Value contact(const std::string& peer, const std::string& name) { return Value{{"peer", peer}, {"name", name}}; }

// Turns success into the text "<ok>", so accepted and refused cases can share one comparison and a
// mismatch prints the actual message.
std::string failure(const platform::Result<pairing::Names>& r) { return r ? "<ok>" : r.error().message(); }

TEST(PairingChecked, EntryRules) {
  struct Case {
    const char* what;
    Value entry;
    const char* expected;  // nullptr: accepted
  };
  const std::string letters80(80, 'a');
  std::string accented;
  for (int i = 0; i < 80; ++i) accented += "\xC3\xA9";  // 80 characters, 160 bytes
  // A peer has 1 to 160 bytes from letters, digits, _ and -, and must not be the own id. A name
  // has 1 to 80 characters, counted as characters and not bytes: 80 times a two-byte letter is 160
  // bytes and passes. Surrounding blanks count too, so a blank plus 80 letters makes 81 and fails,
  // while blanks alone count as no name. Control characters are refused, including those above
  // ASCII such as U+0085.
  const Case cases[] = {
      {"peer of 160 bytes", contact(std::string(160, 'P'), "Ann"), nullptr},
      {"peer of letters, digits, _ and -", contact("install-AZ_az09", "Ann"), nullptr},
      {"peer of 161 bytes", contact(std::string(161, 'P'), "Ann"), "Invalid paired contact"},
      {"empty peer", contact("", "Ann"), "Invalid paired contact"},
      {"peer with a full stop", contact("install.1", "Ann"), "Invalid paired contact"},
      {"peer with a blank", contact("install 1", "Ann"), "Invalid paired contact"},
      {"own id as peer", contact(kOwnId, "Ann"), "Invalid paired contact"},
      {"peer not a string", Value{{"peer", 7}, {"name", "Ann"}}, "Invalid paired contact"},
      {"no peer", Value{{"name", "Ann"}}, "Invalid paired contact"},
      {"name of 80 letters", contact("p1", letters80), nullptr},
      {"name of 80 two-byte characters", contact("p1", accented), nullptr},
      {"name with surrounding blanks", contact("p1", "  Ann "), nullptr},
      {"blank then 80 letters", contact("p1", " " + letters80), "Invalid paired contact"},
      {"three blanks", contact("p1", "   "), "Invalid paired contact"},
      {"empty name", contact("p1", ""), "Invalid paired contact"},
      {"tab in the name", contact("p1", "A\tnn"), "Invalid paired contact"},
      {"U+0085 in the name", contact("p1", "Ann\xC2\x85"), "Invalid paired contact"},
      {"U+007F in the name", contact("p1", "Ann\x7F"), "Invalid paired contact"},
      {"name not a string", Value{{"peer", "p1"}, {"name", true}}, "Invalid paired contact"},
      {"no name", Value{{"peer", "p1"}}, "Invalid paired contact"},
      {"entry not an object", Value("p1"), "Invalid paired contact"},
  };
  for (const auto& c : cases) {
    // Each entry is checked alone in a list of one, so the count and duplicate rules cannot cause
    // the failure.
    auto r = pairing::checked(Value::array({c.entry}), kOwnId);
    EXPECT_EQ(failure(r), c.expected ? c.expected : "<ok>") << c.what;
  }
}

TEST(PairingChecked, ListRules) {
  // Anything but an array is a fault of the whole response and gets a different message from a
  // fault in one entry.
  EXPECT_EQ(failure(pairing::checked(Value::object(), kOwnId)), "Invalid contact response");
  EXPECT_EQ(failure(pairing::checked(Value(nullptr), kOwnId)), "Invalid contact response");

  Value many = Value::array();
  for (int i = 0; i < 200; ++i) many.push_back(contact(std::string("p").append(std::to_string(i)), "N"));
  EXPECT_EQ(pairing::checked(many, kOwnId)->size(), 200u);
  // The boundary: 200 entries pass, and this valid, distinct entry is refused only because it is
  // the 201st.
  many.push_back(contact("p-extra", "N"));
  EXPECT_EQ(failure(pairing::checked(many, kOwnId)), "Too many paired contacts");

  // The count comes first, before any entry is looked at.
  Value bad_many(201, Value(nullptr));
  EXPECT_EQ(failure(pairing::checked(bad_many, kOwnId)), "Too many paired contacts");

  // The peer alone decides what a duplicate is. Different names do not make two entries, and
  // neither one wins: the whole list is refused.
  Value twice = Value::array({contact("p1", "Ann"), contact("p1", "Bob")});
  EXPECT_EQ(failure(pairing::checked(twice, kOwnId)), "Duplicate paired contact");

  // Names are kept as received and ordered by the bytes of the seat id.
  auto names = pairing::checked(Value::array({contact("b", " Bo "), contact("B", "Up"), contact("a", "A")}), kOwnId);
  ASSERT_TRUE(names);
  // In bytes B is 0x42, a is 0x61 and b is 0x62, so the upper-case id comes first. An order that
  // ignores case would put a first.
  EXPECT_EQ(*names, (pairing::Names{{"B", "Up"}, {"a", "A"}, {"b", " Bo "}}));
}

TEST_F(Pairing, SyncWritesTheCacheCompactAndSorted) {
  Value reply = {{"contacts", Value::array({Value{{"peer", "p2"}, {"name", "Bo"}, {"zeta", 1}, {"alpha", "x"}}})},
                 {"other", 1}};
  ASSERT_TRUE(pairing::sync(kOwnId, reply));
  // Fields of an entry that the code does not know, here alpha and zeta, are kept, while "other"
  // beside the list is dropped. Keys are sorted at both levels, which gives equal content equal
  // bytes.
  EXPECT_EQ(slurp(cache()), R"({"contacts":[{"alpha":"x","name":"Bo","peer":"p2","zeta":1}],"owner":")" + kOwnId +
                                R"(","schema":"secure-tollvane-paired-contacts-v1"})");
  EXPECT_EQ(*pairing::names(), (pairing::Names{{"p2", "Bo"}}));
}

// A reply without "contacts" says nothing about them, so sync succeeds and leaves the cache alone.
// An empty array is a statement that there are none, and it is written. Reading without a cache
// file gives no names, not an error.
TEST_F(Pairing, SyncWithoutContactsChangesNothing) {
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"calls", Value::array()}}));
  ASSERT_TRUE(pairing::sync(kOwnId, Value::array()));
  EXPECT_FALSE(std::filesystem::exists(cache()));
  EXPECT_TRUE(pairing::names()->empty());

  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array()}}));
  EXPECT_TRUE(std::filesystem::exists(cache()));
  EXPECT_TRUE(pairing::names()->empty());
}

TEST_F(Pairing, SameReplyTwiceWritesOnce) {
  Value reply = {{"contacts", Value::array({contact("p1", "Ann")})}};
  ASSERT_TRUE(pairing::sync(kOwnId, reply));
  // The inode tells whether the file was replaced, even when the bytes are equal. It stays the
  // same for an unchanged reply, and a changed name must give a new one.
  auto first = inode(cache());
  ASSERT_TRUE(pairing::sync(kOwnId, reply));
  EXPECT_EQ(inode(cache()), first);

  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({contact("p1", "Anna")})}}));
  EXPECT_NE(inode(cache()), first);
}

// The reply is checked as a whole before anything is written, so one bad list cannot cost the user
// the contacts already known. A "contacts" that is present but not an array is an error, unlike a
// missing one.
TEST_F(Pairing, InvalidReplyKeepsThePreviousCache) {
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({contact("p1", "Ann")})}}));
  const std::string before = slurp(cache());
  Value many = Value::array();
  for (int i = 0; i < 201; ++i) many.push_back(contact(std::string("p").append(std::to_string(i)), "N"));
  auto s = pairing::sync(kOwnId, Value{{"contacts", many}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Too many paired contacts");
  s = pairing::sync(kOwnId, Value{{"contacts", "p1"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Invalid contact response");
  EXPECT_EQ(slurp(cache()), before);
}

TEST_F(Pairing, NamesRefusesAForeignOrBrokenCache) {
  const std::string good = R"({"contacts":[{"name":"Ann","peer":"p1"}],"owner":")" + kOwnId +
                           R"(","schema":"secure-tollvane-paired-contacts-v1"})";
  struct Case {
    const char* what;
    std::string file;
    const char* expected;
  };
  // The identity is checked before the contacts, so a file of another owner is refused even with
  // an empty list. A missing list is an error here, though sync accepts it in a reply, because a
  // cache that sync wrote has one.
  const Case cases[] = {
      {"another owner", R"({"contacts":[],"owner":"install-other","schema":"secure-tollvane-paired-contacts-v1"})",
       "Contact cache identity mismatch"},
      {"owner not a string", R"({"contacts":[],"owner":1,"schema":"secure-tollvane-paired-contacts-v1"})",
       "Contact cache identity mismatch"},
      {"another schema", R"({"contacts":[],"owner":")" + kOwnId + R"(","schema":"secure-tollvane-paired-v2"})",
       "Contact cache identity mismatch"},
      {"not an object", "[]", "Contact cache identity mismatch"},
      {"no contacts", R"({"owner":")" + kOwnId + R"(","schema":"secure-tollvane-paired-contacts-v1"})",
       "Invalid contact response"},
      {"a broken entry",
       R"({"contacts":[{"name":"","peer":"p1"}],"owner":")" + kOwnId +
           R"(","schema":"secure-tollvane-paired-contacts-v1"})",
       "Invalid paired contact"},
  };
  for (const auto& c : cases) {
    put(cache(), c.file);
    EXPECT_EQ(failure(pairing::names()), c.expected) << c.what;
  }
  // Text cut short fails in the parser and keeps its own error kind, so callers can tell a damaged
  // file from one that belongs to someone else.
  put(cache(), "{\"contacts\":");
  auto parse = pairing::names();
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind(), platform::ErrorKind::JsonParse);

  // The same path now holds a good file and reads well, so no earlier failure is remembered.
  put(cache(), good);
  EXPECT_EQ(*pairing::names(), (pairing::Names{{"p1", "Ann"}}));
}

TEST_F(Pairing, SyncAcceptsThePendingInvitationsAContactFulfilled) {
  ASSERT_TRUE(pending_contacts::add("Ann Local", "code-1", 100, "inv-1"));
  ASSERT_TRUE(pending_contacts::add("Bob Local", "code-2", 100, "inv-2"));
  ASSERT_TRUE(pending_contacts::add("Cy Local", "code-3", 100, "inv-3"));
  // Expires the third invitation before the sync, so that a matching id arrives for a row that is
  // no longer pending.
  ASSERT_TRUE(pending_contacts::apply("code-3", Value{{"expired", true}}));

  // One matching id is enough: inv-x is unknown and ignored, inv-1 accepts the first row. Bob's id
  // is a bare string and Cy's row is expired, yet both still become paired contacts.
  Value reply = {{"contacts", Value::array({
                                  Value{{"peer", "p-ann"}, {"name", "Ann"}, {"invitation_ids", {"inv-x", "inv-1"}}},
                                  Value{{"peer", "p-bob"}, {"name", "Bob"}, {"invitation_ids", "inv-2"}},
                                  Value{{"peer", "p-cy"}, {"name", "Cy"}, {"invitation_ids", {"inv-3"}}},
                              })}};
  ASSERT_TRUE(pairing::sync(kOwnId, reply));

  auto rows = pending_contacts::load();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0]["state"], "accepted");
  EXPECT_EQ((*rows)[0]["peer"], "p-ann");
  // A non-array "invitation_ids" holds no ids; an expired row is not looked at.
  EXPECT_EQ((*rows)[1]["state"], "pending");
  EXPECT_EQ((*rows)[2]["state"], "expired");
  EXPECT_FALSE((*rows)[2].contains("peer"));
  // Ann was not a contact when the code was made, so she gets the label typed then.
  EXPECT_EQ(*contact_names::local_names(), (pairing::Names{{"p-ann", "Ann Local"}}));
  // The local label wins over the name from the service, so p-ann shows as "Ann Local". The other
  // two have no local label and fall back to the paired name.
  EXPECT_EQ(*contact_names::load(), (pairing::Names{{"p-ann", "Ann Local"}, {"p-bob", "Bob"}, {"p-cy", "Cy"}}));
}

TEST_F(Pairing, SyncPassesOnAFailingInvitationStore) {
  // An invitation file with a foreign owner makes the second step of sync fail after the first has
  // succeeded. An error from sync therefore does not mean that nothing changed.
  put(voice("pending-invitations.json"), R"({"owner":"install-other","rows":[],"schema":1})");
  auto s = pairing::sync(kOwnId, Value{{"contacts", Value::array({contact("p1", "Ann")})}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Invitation history identity mismatch");
  // The cache step before it stays done.
  EXPECT_EQ(*pairing::names(), (pairing::Names{{"p1", "Ann"}}));
}

TEST_F(Pairing, OwnNameIsSavedAsGivenAndReadBackOnlyAsUtf8) {
  EXPECT_EQ(pairing::saved_own_name(), "") << "no file yet";
  // The two escapes are one UTF-8 letter. A hex escape runs on as long as hex digits follow; here
  // the m ends it, but a letter from a to f would be swallowed.
  ASSERT_TRUE(pairing::save_own_name("Ann \xC3\x89mile"));
  EXPECT_EQ(platform::fs::read_file(voice("pairing-name.txt")).value(), "Ann \xC3\x89mile");
  EXPECT_EQ(pairing::saved_own_name(), "Ann \xC3\x89mile");
  struct Case {
    std::string bytes, read;
  };
  // Trimming is the window's, when it saves what the field holds.
  for (const Case& c : {Case{"Ann\r\n", "Ann\r\n"}, Case{"\xFF\xFE", ""}, Case{"Bo\xC3", ""}, Case{"", ""}}) {
    // Writes the bytes directly, to get content into the file that is not valid UTF-8. "Bo" with a
    // lone \xC3 stops inside a two-byte character, and the whole name then reads as empty, not as
    // "Bo".
    ASSERT_TRUE(local_settings::write(voice("pairing-name.txt"), c.bytes));
    EXPECT_EQ(pairing::saved_own_name(), c.read) << c.bytes;
  }
  // The file has to go first, or the folder of the same name could not be created.
  std::filesystem::remove(voice("pairing-name.txt"));
  std::filesystem::create_directory(voice("pairing-name.txt"));
  EXPECT_EQ(pairing::saved_own_name(), "") << "a folder in its place";
}

// Saving reports the missing folder, but reading has no error to return and gives an empty name,
// the same as when no name was ever saved.
TEST(PairingOwnName, NoDataFolderSavesNothing) {
  test_support::EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  const platform::Status saved = pairing::save_own_name("Ann");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "LOCALAPPDATA_NOT_AVAILABLE");
  EXPECT_EQ(pairing::saved_own_name(), "");
}

TEST(PairingMessage, ServiceCodesBecomeSentences) {
  using platform::Error;
  using platform::ErrorKind;
  const std::string details = "Could not complete pairing. Check your connection and retry. Details: ";
  struct Case {
    Error error;
    std::string expected;
  };
  // Known service codes get their own sentence; everything else gets the general one with the
  // error's text as details. A system error adds its number as eight hex digits: 111 is 6 * 16 +
  // 15, so 0x0000006F.
  const Case cases[] = {
      {Error(ErrorKind::Service, "pair_code_used"), "Someone else already used this pairing code. Ask for a new one."},
      {Error(ErrorKind::Service, "pair_not_owner"), "Only the person who created this invitation can cancel it."},
      {Error(ErrorKind::Service, "pair_name"), "Enter your name (1–80 characters)."},
      {Error(ErrorKind::Service, "call_id"),
       "The pairing server needs the Candidate 6 update. Contact your administrator."},
      {Error(ErrorKind::Service, "PAIR_SELF"), details + "PAIR_SELF"},
      {Error(ErrorKind::Service, "request_failed"), details + "request_failed"},
      // Only a service error carries a service code, whatever its message says.
      {Error::other("pair_code_used"), details + "pair_code_used"},
      {Error::system(ErrorKind::ConnectionRefused, "Connection refused", 111),
       details + "Connection refused (0x0000006F)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing::message(c.error), c.expected) << c.error.message();
}

}  // namespace
