/*
 * Checks how contact names are stored, merged and shown. set and set_if_absent write a local JSON
 * file, and load lays those names over the ones pairing::sync has cached, so a local name wins for
 * the same peer. Each fixture test has its own data folder, and the files are compared byte by
 * byte or by inode to prove what was written. The display fallback and the two-press rename
 * confirmation need no files and are tested on plain values.
 */
#include "contacts/contact_names.h"

#include <gtest/gtest.h>

#include "contacts/contact_rename.h"
#include "contacts_env.h"

namespace {

using contacts_test::kOwnId;
using json::Value;

class ContactNames : public contacts_test::ContactsEnv {
 protected:
  std::filesystem::path file() const { return voice("contact-names.json"); }
};

// Gives success and failure one text form, so a table can compare both with a single EXPECT_EQ.
std::string failure(const platform::Status& s) { return s ? "<ok>" : s.error().message(); }

TEST_F(ContactNames, SetStoresTheTrimmedNamePretty) {
  ASSERT_TRUE(contact_names::set("p-b", "  Ann  "));
  ASSERT_TRUE(contact_names::set("p-a", "Zed"));
  // Keys come out sorted although p-b was set first, with two-space indentation and no newline at
  // the end.
  EXPECT_EQ(slurp(file()), "{\n  \"p-a\": \"Zed\",\n  \"p-b\": \"Ann\"\n}");
  ASSERT_TRUE(contact_names::set("p-b", "Anna"));
  EXPECT_EQ(*contact_names::local_names(), (contact_names::Names{{"p-a", "Zed"}, {"p-b", "Anna"}}));
}

TEST_F(ContactNames, SetRefusesBadNames) {
  const std::string message = "Enter a contact name of 1–80 characters.";
  std::string accented;
  // Each é takes two bytes, so 80 of them are 160 bytes: the limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) accented += "\xC3\xA9";
  struct Case {
    const char* what;
    std::string name;
    bool ok;
  };
  // Blanks are trimmed before counting, so the outer tab in the second row is harmless while a tab
  // inside a name is refused. The last literal is split because "\x85B" would be read as one
  // longer hex escape.
  const Case cases[] = {
      {"80 characters", std::string(80, 'x'), true},
      {"80 characters with blanks around", "  " + accented + "\t ", true},
      {"81 characters", std::string(81, 'x'), false},
      {"only blanks", "    ", false},
      {"empty", "", false},
      {"tab inside", "A\tB", false},
      {"U+0085 inside", "A\xC2\x85" "B", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(contact_names::set("p", c.name)), c.ok ? "<ok>" : message) << c.what;
  }
  // All rows use the same peer, so this also shows that the refused names after the second row did
  // not replace it.
  EXPECT_EQ(contact_names::local_names()->at("p"), accented);
}

TEST_F(ContactNames, SetIfAbsentCountsOnlyTheLocalFile) {
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({Value{{"peer", "p1"}, {"name", "Paired"}}})}}));
  // The paired name does not count as present, so the local one is stored, and with its blanks,
  // unlike with set.
  ASSERT_TRUE(contact_names::set_if_absent("p1", " Local "));
  EXPECT_EQ(contact_names::load()->at("p1"), " Local ");
  auto written = inode(file());
  ASSERT_TRUE(contact_names::set_if_absent("p1", "Again"));
  // Same inode, so the second call did not rewrite the file.
  EXPECT_EQ(inode(file()), written);
  EXPECT_EQ(contact_names::local_names()->at("p1"), " Local ");
}

TEST_F(ContactNames, LoadPutsLocalNamesOverPairedOnes) {
  EXPECT_TRUE(contact_names::load()->empty());
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({Value{{"peer", "p1"}, {"name", "Paired 1"}},
                                                                     Value{{"peer", "p2"}, {"name", "Paired 2"}}})}}));
  ASSERT_TRUE(contact_names::set("p2", "Local 2"));
  ASSERT_TRUE(contact_names::set("p3", "Local 3"));
  EXPECT_EQ(*contact_names::load(),
            (contact_names::Names{{"p1", "Paired 1"}, {"p2", "Local 2"}, {"p3", "Local 3"}}));

  // A paired cache without a matching identity makes load fail rather than fall back to the local
  // names alone.
  put(voice("paired-contacts.json"), "{}");
  auto r = contact_names::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Contact cache identity mismatch");
}

TEST_F(ContactNames, ANonStringValueFailsEveryOperation) {
  put(file(), "{\n  \"p1\": 5\n}");
  auto local = contact_names::local_names();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind(), platform::ErrorKind::JsonParse);
  // The position is that of the value: two blanks, four characters for the key, a colon and a
  // blank put the 5 in column 9.
  EXPECT_EQ(local.error().message(), "invalid type: integer `5`, expected a string at line 2 column 9");
  EXPECT_EQ(contact_names::load().error(), local.error());
  EXPECT_EQ(contact_names::set("p2", "Ann").error(), local.error());
  EXPECT_EQ(contact_names::set_if_absent("p2", "Ann").error(), local.error());
  // Neither write attempt may overwrite a file that could not be read, or the names in it would be
  // lost.
  EXPECT_EQ(slurp(file()), "{\n  \"p1\": 5\n}");
}

TEST_F(ContactNames, PathIsInTheDataFolder) {
  EXPECT_EQ(*contact_names::path(), data_.path() / "SecureTollvane" / "Voice" / "contact-names.json");
  test_support::EnvGuard unset("LOCALAPPDATA", std::nullopt);
  {
    test_support::EnvGuard xdg("XDG_DATA_HOME", data_.path().string());
    EXPECT_EQ(*contact_names::path(), data_.path() / "SecureTollvane" / "Voice" / "contact-names.json");
  }
  // HOME has to go as well, since it is the last place a data folder could come from.
  test_support::EnvGuard xdg("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
  for (auto r : {contact_names::path().error(), contact_names::local_names().error(),
                 contact_names::set("p", "Ann").error()}) {
    EXPECT_EQ(r.message(), "Settings directory unavailable");
  }
}

TEST(ContactNamesDisplay, BlankOrMissingIsUnnamed) {
  // Blankness only decides whether the fallback is used; "Ann " is returned with its blank.
  const contact_names::Names names{{"a", "Ann "}, {"b", " \t "}, {"c", ""}};
  EXPECT_EQ(contact_names::display(names, "a"), "Ann ");
  EXPECT_EQ(contact_names::display(names, "b"), "Unnamed contact");
  EXPECT_EQ(contact_names::display(names, "c"), "Unnamed contact");
  EXPECT_EQ(contact_names::display(names, "z"), "Unnamed contact");
}

TEST(RenameConfirmation, SecondPressWithTheSamePairConfirms) {
  contact_rename::RenameConfirmation c;
  EXPECT_FALSE(c.confirm("s1", "Ann"));
  EXPECT_TRUE(c.confirm("s1", "Ann"));
  EXPECT_FALSE(c.confirm("s1", "Ann"));  // disarmed by the confirmation

  contact_rename::RenameConfirmation d;
  // Only the pair from the press just before counts. Bob replaces Ann, so Ann has to be pressed
  // twice again, and "Ann " with a blank is a different name. clear also forgets the armed pair.
  EXPECT_FALSE(d.confirm("s1", "Ann"));
  EXPECT_FALSE(d.confirm("s1", "Bob"));
  EXPECT_FALSE(d.confirm("s1", "Ann"));
  EXPECT_FALSE(d.confirm("s2", "Ann"));
  EXPECT_FALSE(d.confirm("s2", "Ann "));
  d.clear();
  EXPECT_FALSE(d.confirm("s2", "Ann "));
  EXPECT_TRUE(d.confirm("s2", "Ann "));
}

}  // namespace
