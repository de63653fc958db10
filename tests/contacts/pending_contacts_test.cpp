/*
 * Checks the stored invitation rows: adding, loading, applying a server's answer, forgetting, and
 * the text a row is shown with. The PendingContacts tests work on a real file in the fixture's
 * data folder; pairing::sync supplies the paired contacts that add records and apply consults, and
 * contact_names receives the label when an invitation is accepted. Results are read from the bytes
 * on disk, from rows loaded again, and from the file's inode, which tells a rewrite from a file
 * left alone. The PendingContactsRow tests pass rows in memory and use no data folder.
 */
#include "contacts/pending_contacts.h"

#include <gtest/gtest.h>

#include "contacts/contact_names.h"
#include "contacts/pairing.h"
#include "contacts_env.h"

namespace {

using contacts_test::kOwnId;
using json::Value;

class PendingContacts : public contacts_test::ContactsEnv {
 protected:
  std::filesystem::path file() const { return voice("pending-invitations.json"); }
  // ASSERT_TRUE returns only from this helper, so a failed sync is reported but the calling test
  // goes on.
  void pair(Value contacts) { ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", std::move(contacts)}})); }
  // Loads from disk on each call, so a check after apply sees what was stored and not a copy taken
  // earlier.
  Value row(std::size_t i) { return pending_contacts::load().value().at(i); }
};

// Turns success and refusal into one string, so a table of cases can hold both and a mismatch
// prints the actual message.
std::string failure(const platform::Status& s) { return s ? "<ok>" : s.error().message(); }

TEST_F(PendingContacts, AddWritesOneCompactRowWithTheCallableContacts) {
  // A contact paired before the add ends up in the row's known_peers; apply later uses that list
  // to tell old contacts from new ones.
  pair(Value::array({Value{{"peer", "p-old"}, {"name", "Old"}}}));
  ASSERT_TRUE(pending_contacts::add(" Ann ", "code-1", -5, "inv-1"));
  // Comparing the whole file pins the format: keys in alphabetical order, no spaces and no final
  // line feed. The label keeps its outer blanks and the negative expiry is stored as given.
  EXPECT_EQ(slurp(file()), R"({"owner":")" + kOwnId +
                               R"(","rows":[{"code":"code-1","expires":-5,"invitation_id":"inv-1",)"
                               R"("known_peers":["p-old"],"label":" Ann ","state":"pending"}],"schema":1})");
}

TEST_F(PendingContacts, AddRefusesBadLabelsAndEmptyIds) {
  std::string accented;
  // Each round adds one character of two bytes, so the label is 80 characters but 160 bytes. It
  // passes only if the limit counts characters.
  for (int i = 0; i < 80; ++i) accented += "\xC3\xA9";
  struct Case {
    const char* what;
    std::string label, code, id;
    bool ok;
  };
  // The blank after 80 letters makes 81 characters, so labels are not trimmed before they are
  // measured. The two accepted cases need different codes, because a repeated code adds no row.
  const Case cases[] = {
      {"80 characters", std::string(80, 'a'), "c80", "i", true},
      {"80 two-byte characters", accented, "c80b", "i", true},
      {"81 characters", std::string(81, 'a'), "c", "i", false},
      {"80 letters and a blank", std::string(80, 'a') + " ", "c", "i", false},
      {"all blank", "   ", "c", "i", false},
      {"line break", "Ann\nB", "c", "i", false},
      {"U+0085", "Ann\xC2\x85", "c", "i", false},
      {"empty code", "Ann", "", "i", false},
      {"empty invitation id", "Ann", "c", "", false},
  };
  for (const auto& c : cases) {
    auto s = pending_contacts::add(c.label, c.code, 0, c.id);
    // A refusal for an empty code or id carries the same message as one for a bad label.
    EXPECT_EQ(failure(s), c.ok ? "<ok>" : "Enter a new contact name (1–80 characters)") << c.what;
  }
  EXPECT_EQ(pending_contacts::load()->size(), 2u);
}

TEST_F(PendingContacts, RefusedAddTouchesNoFile) {
  EXPECT_FALSE(pending_contacts::add("", "c", 0, "i"));
  // The check comes before any storage work, so not even the path for an empty file name may exist
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(voice("")));
}

TEST_F(PendingContacts, AddKeepsOneRowPerCodeAndAtMost200) {
  ASSERT_TRUE(pending_contacts::add("Ann", "code-1", 1, "inv-1"));
  auto written = inode(file());
  ASSERT_TRUE(pending_contacts::add("Other", "code-1", 2, "inv-2"));
  // The same inode shows that a repeated code succeeds without a write. The first row stays, with
  // its own label, expiry and invitation id.
  EXPECT_EQ(inode(file()), written);
  EXPECT_EQ(pending_contacts::load()->size(), 1u);

  pending_contacts::Rows rows;
  // Saving directly fills the history in one write. Even numbers are expired and odd ones
  // accepted, so no row is pending: finished invitations count toward the limit too.
  for (int i = 0; i < 200; ++i)
    rows.push_back(Value{{"code", std::string("c").append(std::to_string(i))}, {"state", i % 2 ? "accepted" : "expired"}});
  ASSERT_TRUE(pending_contacts::save(rows));
  EXPECT_EQ(failure(pending_contacts::add("Ann", "code-new", 1, "inv")), "Invitation history limit reached");
  // A code already present is still "done", even at the limit.
  EXPECT_TRUE(pending_contacts::add("Ann", "c7", 1, "inv"));
}

TEST_F(PendingContacts, LoadChecksOwnerSchemaAndRows) {
  // A file that does not exist yet loads as an empty list, not as an error.
  EXPECT_TRUE(pending_contacts::load()->empty());
  struct Case {
    const char* what;
    std::string file;
    const char* expected;
  };
  // The schema must be the integer 1: the string, the number 2 and even 1.0 are refused with the
  // same message as a foreign owner. Only a wrong shape of the rows has a message of its own.
  const Case cases[] = {
      {"another owner", R"({"owner":"install-other","rows":[],"schema":1})", "Invitation history identity mismatch"},
      {"schema as a string", R"({"owner":")" + kOwnId + R"(","rows":[],"schema":"1"})",
       "Invitation history identity mismatch"},
      {"schema 2", R"({"owner":")" + kOwnId + R"(","rows":[],"schema":2})", "Invitation history identity mismatch"},
      {"schema 1.0", R"({"owner":")" + kOwnId + R"(","rows":[],"schema":1.0})",
       "Invitation history identity mismatch"},
      {"rows not an array", R"({"owner":")" + kOwnId + R"(","rows":{},"schema":1})", "Invalid invitation history"},
  };
  for (const auto& c : cases) {
    put(file(), c.file);
    auto rows = pending_contacts::load();
    EXPECT_EQ(rows ? "<ok>" : rows.error().message(), c.expected) << c.what;
    EXPECT_EQ(failure(pending_contacts::add("Ann", "c", 0, "i")), c.expected) << c.what;
    EXPECT_EQ(failure(pending_contacts::apply("c", Value::object())), c.expected) << c.what;
    // Both writers pass on the load error and leave the bytes as they were, so a history that
    // cannot be accepted is never replaced by an empty one.
    EXPECT_EQ(slurp(file()), c.file) << c.what;
  }
}

TEST_F(PendingContacts, ApplyForAnUnknownCodeRewritesTheRows) {
  ASSERT_TRUE(pending_contacts::apply("nothing", Value{{"accepted", true}, {"peer", "p"}}));
  // No row matches, yet apply succeeds and writes the file, here creating it with an empty list.
  EXPECT_EQ(slurp(file()), R"({"owner":")" + kOwnId + R"(","rows":[],"schema":1})");
  auto written = inode(file());
  ASSERT_TRUE(pending_contacts::apply("nothing", Value::object()));
  // The content is the same as before, but a new inode shows that the file was replaced and not
  // skipped.
  EXPECT_NE(inode(file()), written);
}

TEST_F(PendingContacts, ApplyMovesStates) {
  ASSERT_TRUE(pending_contacts::add("Ann", "code-1", 1, "inv-1"));
  // An answer that reports neither acceptance nor expiry leaves the row pending.
  ASSERT_TRUE(pending_contacts::apply("code-1", Value{{"accepted", false}}));
  EXPECT_EQ(row(0)["state"], "pending");
  // Only the boolean true counts as expired; the string "true" changes nothing.
  ASSERT_TRUE(pending_contacts::apply("code-1", Value{{"accepted", false}, {"expired", "true"}}));
  EXPECT_EQ(row(0)["state"], "pending");
  ASSERT_TRUE(pending_contacts::apply("code-1", Value{{"accepted", false}, {"expired", true}}));
  EXPECT_EQ(row(0)["state"], "expired");

  // Acceptance needs a peer that is a string. Without one the call fails and the row keeps its
  // earlier state, as the check below on "expired" shows.
  EXPECT_EQ(failure(pending_contacts::apply("code-1", Value{{"accepted", true}})),
            "Server update required to finish this invitation");
  EXPECT_EQ(failure(pending_contacts::apply("code-1", Value{{"accepted", true}, {"peer", 5}})),
            "Server update required to finish this invitation");
  EXPECT_EQ(row(0)["state"], "expired");

  // An expired row still becomes accepted; an accepted one never changes again.
  ASSERT_TRUE(pending_contacts::apply("code-1", Value{{"accepted", true}, {"peer", "p-ann"}}));
  EXPECT_EQ(row(0)["state"], "accepted");
  EXPECT_EQ(row(0)["peer"], "p-ann");
  auto written = inode(file());
  ASSERT_TRUE(pending_contacts::apply("code-1", Value{{"expired", true}}));
  ASSERT_TRUE(pending_contacts::apply("code-1", Value{{"accepted", true}, {"peer", "p-else"}}));
  // Both calls succeed without writing, unlike apply for an unknown code. A later answer can
  // therefore neither expire an accepted row nor give it another peer.
  EXPECT_EQ(inode(file()), written);
  EXPECT_EQ(row(0)["peer"], "p-ann");
}

TEST_F(PendingContacts, ApplyNamesOnlyANewPairedContact) {
  // Pairing p-known before the four adds puts it in the known_peers of each row. The contacts that
  // first appear in the second sync are in none of them.
  pair(Value::array({Value{{"peer", "p-known"}, {"name", "Known"}}}));
  ASSERT_TRUE(pending_contacts::add("Label K", "code-k", 1, "inv-k"));
  ASSERT_TRUE(pending_contacts::add("Label N", "code-n", 1, "inv-n"));
  ASSERT_TRUE(pending_contacts::add("Label U", "code-u", 1, "inv-u"));
  ASSERT_TRUE(pending_contacts::add("Label H", "code-h", 1, "inv-h"));
  pair(Value::array({Value{{"peer", "p-known"}, {"name", "Known"}}, Value{{"peer", "p-new"}, {"name", "New"}},
                     Value{{"peer", "p-had"}, {"name", "Had"}}}));
  // A name the user has already given must survive the acceptance that follows.
  ASSERT_TRUE(contact_names::set("p-had", "Mine"));

  ASSERT_TRUE(pending_contacts::apply("code-k", Value{{"accepted", true}, {"peer", "p-known"}}));
  ASSERT_TRUE(pending_contacts::apply("code-n", Value{{"accepted", true}, {"peer", "p-new"}}));
  ASSERT_TRUE(pending_contacts::apply("code-u", Value{{"accepted", true}, {"peer", "p-unpaired"}}));
  ASSERT_TRUE(pending_contacts::apply("code-h", Value{{"accepted", true}, {"peer", "p-had"}}));
  // Only p-new meets all the conditions: p-known was in the row's known_peers, p-unpaired is not
  // among the paired contacts, and p-had already has a local name.
  EXPECT_EQ(*contact_names::local_names(), (pairing::Names{{"p-had", "Mine"}, {"p-new", "Label N"}}));
  // Whether a contact gets named does not affect the row: all four are accepted.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(row(i)["state"], "accepted");
}

TEST_F(PendingContacts, ApplyWithoutALabelNamesNewContact) {
  pair(Value::array({Value{{"peer", "p-new"}, {"name", "New"}}}));
  // Saved directly, since add always stores a text label. The number 3 is no usable label, so the
  // fixed name is given, not the "New" that came with the pairing.
  ASSERT_TRUE(pending_contacts::save({Value{{"code", "c"}, {"known_peers", Value::array()}, {"label", 3}}}));
  ASSERT_TRUE(pending_contacts::apply("c", Value{{"accepted", true}, {"peer", "p-new"}}));
  EXPECT_EQ(*contact_names::local_names(), (pairing::Names{{"p-new", "New contact"}}));
}

TEST_F(PendingContacts, ApplyFailuresWriteNothing) {
  // Here known_peers is a string where a list is needed, so apply cannot tell whether the peer is
  // new and refuses.
  ASSERT_TRUE(pending_contacts::save({Value{{"code", "c"}, {"state", "pending"}, {"known_peers", "p"}}}));
  const std::string before = slurp(file());
  EXPECT_EQ(failure(pending_contacts::apply("c", Value{{"accepted", true}, {"peer", "p"}})),
            "Invalid invitation history");
  EXPECT_EQ(slurp(file()), before);

  ASSERT_TRUE(pending_contacts::save({Value{{"code", "c"}, {"state", "pending"}, {"known_peers", Value::array()}}}));
  const std::string valid = slurp(file());
  put(voice("paired-contacts.json"), R"({"contacts":[],"owner":"install-other","schema":"x"})");
  // The row itself is valid this time; the failure comes from the paired contacts. The invitation
  // file must still be unchanged, or the row would be accepted with the naming step left undone.
  EXPECT_EQ(failure(pending_contacts::apply("c", Value{{"accepted", true}, {"peer", "p"}})),
            "Contact cache identity mismatch");
  EXPECT_EQ(slurp(file()), valid);
}

TEST_F(PendingContacts, ForgetAfterRevoke) {
  ASSERT_TRUE(pending_contacts::add("Ann", "code-1", 1, "inv-1"));
  ASSERT_TRUE(pending_contacts::add("Bob", "code-2", 1, "inv-2"));
  const std::string retained = "Server did not confirm invitation deletion; entry retained";
  // Confirmation takes two things: inactive as the boolean true, and an accepted field. The first
  // answer lacks accepted, and the second has the number 1 for inactive.
  EXPECT_EQ(failure(pending_contacts::forget_after_revoke("code-1", Value{{"inactive", true}})), retained);
  EXPECT_EQ(failure(pending_contacts::forget_after_revoke("code-1", Value{{"inactive", 1}, {"accepted", true}})),
            retained);
  EXPECT_EQ(failure(pending_contacts::forget_after_revoke("", Value{{"inactive", true}, {"accepted", true}})),
            "No invitation selected");

  auto written = inode(file());
  // A confirmed deletion of a code that has no row succeeds and leaves the file untouched.
  ASSERT_TRUE(pending_contacts::forget_after_revoke("code-x", Value{{"inactive", true}, {"accepted", false}}));
  EXPECT_EQ(inode(file()), written);

  ASSERT_TRUE(pending_contacts::forget_after_revoke("code-1", Value{{"inactive", true}, {"accepted", false}}));
  auto rows = pending_contacts::load();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["code"], "code-2");
}

TEST(PendingContactsRow, WhatTheListsReadOfARow) {
  struct Row {
    Value row;
    std::string text;
  };
  // An unknown or missing state reads as pending, and a label that is not a string reads as
  // "Contact", so a damaged row still gets a line.
  const Row rows[] = {
      {Value{{"label", "Ann"}, {"state", "pending"}}, "Ann — Invitation pending"},
      {Value{{"label", "Ann"}, {"state", "expired"}}, "Ann — Invitation expired"},
      {Value{{"label", "Ann"}, {"state", "accepted"}}, "Ann — Paired"},
      {Value{{"label", "Ann"}, {"state", "odd"}}, "Ann — Invitation pending"},
      {Value{{"label", 7}, {"state", "accepted"}}, "Contact — Paired"},
      {Value::object(), "Contact — Invitation pending"},
  };
  for (const auto& r : rows) EXPECT_EQ(pending_contacts::row_text(r.row), r.text) << r.row.dump();

  const Value full{{"code", "K-1"}, {"label", "Ann"}, {"state", "pending"}};
  EXPECT_EQ(*pending_contacts::code_of(full), "K-1");
  EXPECT_EQ(*pending_contacts::label_of(full), "Ann");
  EXPECT_TRUE(pending_contacts::is_pending(full));
  // A value of the wrong type gives a null pointer, so callers must check before they dereference.
  // is_pending is stricter than the row text, which shows any unknown state as pending.
  const Value odd{{"code", 7}, {"label", Value::array()}, {"state", "Pending"}};
  EXPECT_EQ(pending_contacts::code_of(odd), nullptr);
  EXPECT_EQ(pending_contacts::label_of(odd), nullptr);
  EXPECT_FALSE(pending_contacts::is_pending(odd)) << "states are matched exactly";
  for (const Value& row : {Value::object(), Value{{"state", "expired"}}, Value{{"state", "accepted"}}, Value("odd")})
    EXPECT_FALSE(pending_contacts::is_pending(row)) << row.dump();
}

TEST(PendingContactsRow, APendingLabelIsTakenWhateverTheCaseOfItsAsciiLetters) {
  const pending_contacts::Rows rows = {Value{{"label", "Ann Lee"}, {"state", "pending"}},
                                       Value{{"label", "Bo"}, {"state", "expired"}},
                                       Value{{"label", "Cy"}, {"state", "accepted"}},
                                       Value{{"label", "\xC3\x89mile"}, {"state", "pending"}},
                                       Value{{"label", 7}, {"state", "pending"}}};
  struct Case {
    std::string_view name;
    bool taken;
  };
  // Folding covers ASCII only: É and é differ in their second byte, so they do not match. Expired
  // and accepted labels are free again, a trailing blank counts as a difference, and the numeric
  // label 7 does not match the text "7".
  for (const Case& c : {Case{"Ann Lee", true}, Case{"aNN lEE", true}, Case{"Ann Le", false}, Case{"Ann Lee ", false},
                        Case{"Bo", false}, Case{"cy", false}, Case{"\xC3\x89mile", true},
                        Case{"\xC3\xA9mile", false}, Case{"7", false}, Case{"", false}})
    EXPECT_EQ(pending_contacts::has_pending_label(rows, c.name), c.taken) << c.name;
}

TEST_F(PendingContacts, Summary) {
  EXPECT_EQ(*pending_contacts::summary(), "");
  ASSERT_TRUE(pending_contacts::save({Value{{"label", "Ann"}, {"state", "pending"}},
                                      Value{{"label", "Bob"}, {"state", "expired"}},
                                      Value{{"label", "Cy"}, {"state", "accepted"}}}));
  // Accepted rows are left out; the others are joined with CR LF, with none after the last.
  EXPECT_EQ(*pending_contacts::summary(), "Ann — Invitation pending\r\nBob — Invitation expired");
  // A row that is not even an object is listed like one with no fields, so it is not silently
  // dropped.
  ASSERT_TRUE(pending_contacts::save({Value{{"label", 1}}, Value("odd")}));
  EXPECT_EQ(*pending_contacts::summary(), "Contact — Invitation pending\r\nContact — Invitation pending");
}

}  // namespace
