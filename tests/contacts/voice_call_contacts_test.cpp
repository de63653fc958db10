/*
 * Checks who can be called: voice_call::contacts merges the other seat of each usable relationship
 * file in the Contacts folder with the paired contacts stored by pairing::sync. The
 * ContactRelationshipFile tests fix the text format, the strictness of its reader and the folder's
 * place. The CallableContacts tests then write files, sync contacts and compare the resulting
 * list. An unusable file or source is skipped and reports no error, so the list is the only thing
 * those tests can look at.
 */
#include "contacts/voice_call_contacts.h"

#include <gtest/gtest.h>

#include "contacts/inbound_introduction_relationship.h"
#include "contacts/pairing.h"
#include "contacts_env.h"
#include "support/installation.h"

namespace {

using contacts_test::kOwnId;
using inbound_introduction::ContactRelationship;
using json::Value;
using Seats = std::vector<std::string>;

// Builds a complete record that reads back without error, so that a test can vary just the seats
// or one field.
ContactRelationship relationship(const std::string& a, const std::string& b) {
  ContactRelationship r;
  r.schema = std::string(inbound_introduction::kRelationshipSchema);
  r.contact_id = "contact-0123456789abcdef0123456789abcdef";
  r.seat_a_id = a;
  r.seat_b_id = b;
  // Picks the seat that is not this installation. If neither is, as with install-a and install-b,
  // it takes the first, which is why the expected text below names install-a.
  r.introducing_seat_id = a == kOwnId ? b : a;
  r.accepted_by_seat_id = kOwnId;
  r.introducing_seat_entitlement_id = "ent-1";
  r.source_introduction_id = "intro-1";
  // A SHA-256 digest in hex is 64 characters long.
  r.source_introduction_sha256 = std::string(64, 'e');
  r.accepted_at_unix = 1767225600;
  return r;
}

class CallableContacts : public contacts_test::ContactsEnv {
 protected:
  std::filesystem::path contacts_dir() const { return app() / "Contacts"; }
  // The file name is independent of the record, so a test can pair a good name with a bad record
  // and the other way round.
  void write_relationship(const std::string& file, const ContactRelationship& r) {
    put(contacts_dir() / file, inbound_introduction::relationship_file_text(r));
  }
};

TEST(ContactRelationshipFile, PrettyInFieldOrderWithOneLineFeed) {
  const std::string text = inbound_introduction::relationship_file_text(relationship("install-a", "install-b"));
  EXPECT_EQ(text,
            "{\n"
            "  \"schema\": \"secure-tollvane-contact-relationship-v2\",\n"
            "  \"contact_id\": \"contact-0123456789abcdef0123456789abcdef\",\n"
            "  \"seat_a_id\": \"install-a\",\n"
            "  \"seat_b_id\": \"install-b\",\n"
            "  \"introducing_seat_id\": \"install-a\",\n"
            "  \"accepted_by_seat_id\": \"" + kOwnId + "\",\n"
            "  \"introducing_seat_entitlement_id\": \"ent-1\",\n"
            "  \"source_introduction_id\": \"intro-1\",\n"
            "  \"source_introduction_sha256\": \"" + std::string(64, 'e') + "\",\n"
            "  \"accepted_at_unix\": 1767225600\n"
            "}\n");
  // Reading the text back must give an equal record, so no field is lost or changed on the way.
  EXPECT_EQ(*inbound_introduction::read_relationship(text), relationship("install-a", "install-b"));
}

TEST(ContactRelationshipFile, StrictReading) {
  const std::string text = inbound_introduction::relationship_file_text(relationship("install-a", "install-b"));
  // Everything before the closing brace, so a case can add another key and close the object
  // itself.
  const std::string body = text.substr(0, text.rfind('}'));
  struct Case {
    const char* what;
    std::string file;
    const char* error;  // a prefix of the message; nullptr: reads
  };
  // The time cases cut the text after its last colon, which belongs to accepted_at_unix, and put
  // in another number. 18446744073709551615 is 2^64 - 1 and still reads; one more is refused.
  // Unknown keys are ignored, but repeated ones are not. An array of ten values in field order is
  // read as well.
  const Case cases[] = {
      {"an extra key", body + ",\"note\":[1,{}]}", nullptr},
      {"a second value", text + "{}", "trailing characters"},
      {"a key twice", body + ",\"seat_a_id\":\"x\"}", "duplicate field `seat_a_id`"},
      {"a key missing", "{\"schema\":\"s\"}", "missing field `contact_id`"},
      {"a negative time", body.substr(0, body.rfind(':') + 1) + " -1}", "invalid value: integer `-1`"},
      {"a time past 64 bits", body.substr(0, body.rfind(':') + 1) + " 18446744073709551616}", "invalid"},
      {"the largest time", body.substr(0, body.rfind(':') + 1) + " 18446744073709551615}", nullptr},
      {"the positional form", R"(["s","c","a","b","i","o","e","n","h",7])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = inbound_introduction::read_relationship(c.file);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      // rfind with position 0 can match only at the start, so this tests for a prefix and lets the
      // message go on after it.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.what << ": " << r.error().message();
    }
  }
}

TEST(ContactRelationshipFile, FolderFollowsTheDataFolder) {
  test_support::TempDir tmp;
  {
    test_support::EnvGuard set("LOCALAPPDATA", tmp.path().string());
    EXPECT_EQ(*inbound_introduction::contacts_directory(), tmp.path() / "SecureTollvane" / "Contacts");
    // Asking for the path must not create anything.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "SecureTollvane"));
  }
  // With all three variables unset there is nothing to derive a data folder from, and the call
  // reports that as an error instead of returning a path.
  test_support::EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  EXPECT_EQ(inbound_introduction::contacts_directory().error().message(), "LOCALAPPDATA_NOT_AVAILABLE");
}

TEST_F(CallableContacts, UnionOfRelationshipsAndPairedContactsSortedOnce) {
  EXPECT_TRUE(voice_call::contacts().empty());
  // This installation is the second seat here and the first in r2.json; the other side is taken in
  // both cases.
  write_relationship("r1.json", relationship("install-b", kOwnId));
  write_relationship("r2.json", relationship(kOwnId, "install-z"));
  write_relationship("r3.json", relationship("install-B", kOwnId));
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({Value{{"peer", "install-z"}, {"name", "Z"}},
                                                                     Value{{"peer", "install-p"}, {"name", "P"}}})}}));
  // install-z comes from r2.json and from the paired contacts but is listed once. Ids are compared
  // by byte, so install-B and install-b are two seats, and the capital sorts first.
  EXPECT_EQ(voice_call::contacts(), (Seats{"install-B", "install-b", "install-p", "install-z"}));
  EXPECT_EQ(voice_call::saved_contacts(), voice_call::contacts());
}

TEST_F(CallableContacts, FilesThatContributeNothing) {
  write_relationship("good.json", relationship(kOwnId, "install-good"));
  // With this installation on both sides nobody is left to call. The next two files fail in other
  // ways: one does not involve this installation, the other has an empty id for the other side.
  write_relationship("both-own.json", relationship(kOwnId, kOwnId));
  write_relationship("others.json", relationship("install-x", "install-y"));
  write_relationship("empty-other.json", relationship("", kOwnId));
  // Apart from the schema string this record is valid, so the version alone keeps it out.
  auto old_schema = relationship(kOwnId, "install-old");
  old_schema.schema = "secure-tollvane-contact-relationship-v1";
  write_relationship("old.json", old_schema);
  // These copies are valid and name a seat that no other file has, so install-ext would show up if
  // any of the four names were accepted. The extension must be exactly .json, in lower case.
  const std::string valid = inbound_introduction::relationship_file_text(relationship(kOwnId, "install-ext"));
  put(contacts_dir() / "caps.JSON", valid);
  put(contacts_dir() / "more.json.bak", valid);
  put(contacts_dir() / "noext", valid);
  put(contacts_dir() / ".json", valid);  // a name without an extension
  // Forty bytes end inside the schema string, so the JSON is cut off.
  put(contacts_dir() / "broken.json", valid.substr(0, 40));
  put(contacts_dir() / "array.json", "[]");
  // A folder and a FIFO have fitting names but are not regular files. Opening a FIFO to read
  // normally waits for a writer, and there is none here, so the listing must not do that.
  std::filesystem::create_directories(contacts_dir() / "folder.json");
  ::mkfifo((contacts_dir() / "pipe.json").c_str(), 0600);
  EXPECT_EQ(voice_call::contacts(), (Seats{"install-good"}));
}

TEST_F(CallableContacts, SizeBoundIs64KiB) {
  auto padded = [](const std::string& seat, std::size_t size) {
    std::string text = inbound_introduction::relationship_file_text(relationship(kOwnId, seat));
    // Blanks after the closing brace leave the JSON valid, so only the size can decide. The
    // requested size must not be below the text's own length, as the subtraction is unsigned.
    text.append(size - text.size(), ' ');
    return text;
  };
  // 64 KiB is 65536 bytes: a file of exactly that size is read, and one byte more leaves it out.
  put(contacts_dir() / "exact.json", padded("install-exact", 65536));
  put(contacts_dir() / "over.json", padded("install-over", 65537));
  EXPECT_EQ(voice_call::contacts(), (Seats{"install-exact"}));
}

TEST_F(CallableContacts, AtMostTheFirst1000EntriesAreExamined) {
  // All 1001 records are valid and name different seats, so the bound costs exactly one. Which one
  // depends on the directory order, so only the count is checked.
  for (int i = 0; i < 1001; ++i) write_relationship(std::to_string(i) + ".json",
                                                    relationship(kOwnId, "install-" + std::to_string(i)));
  EXPECT_EQ(voice_call::contacts().size(), 1000u);
}

TEST_F(CallableContacts, NonJsonEntriesCountTowardTheBound) {
  // With the record below this makes 1001 entries, one more than are examined.
  for (int i = 0; i < 1000; ++i) put(contacts_dir() / ("note-" + std::to_string(i) + ".txt"), "x");
  write_relationship("one.json", relationship(kOwnId, "install-one"));
  // The listing order is the file system's; the same listing tells whether the record is among the first 1,000.
  std::size_t position = 0;
  for (const auto& e : std::filesystem::directory_iterator(contacts_dir())) {
    if (e.path().filename() == "one.json") break;
    ++position;
  }
  // Positions count from 0, so 999 is the last one examined; at 1000 the record is missed and the
  // list is empty.
  EXPECT_EQ(voice_call::contacts(), position < 1000 ? Seats{"install-one"} : Seats{});
  std::filesystem::remove(contacts_dir() / "note-0.txt");
  // With one note gone 1000 entries remain, so the record is found wherever it stands in the
  // listing.
  EXPECT_EQ(voice_call::contacts(), (Seats{"install-one"}));
}

TEST_F(CallableContacts, MissingSourcesLeaveEntriesOut) {
  write_relationship("r.json", relationship(kOwnId, "install-r"));
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({Value{{"peer", "install-p"}, {"name", "P"}}})}}));
  EXPECT_EQ(voice_call::contacts(), (Seats{"install-p", "install-r"}));

  // A cache of another owner: only the relationship files.
  set_own_id("install-other-device");
  // The new id also drops install-r, whose file names only the former id. This record still has
  // the former id as the accepting seat, which does not keep it out: the two seats decide.
  write_relationship("r2.json", relationship("install-other-device", "install-q"));
  EXPECT_EQ(voice_call::contacts(), (Seats{"install-q"}));

  // No installation id: nothing at all.
  std::filesystem::remove(test_support::installation_id_file(app()));
  // The own id is needed to tell which side of a relationship is the other one, so the files still
  // in the folder yield nothing.
  EXPECT_TRUE(voice_call::contacts().empty());
}

TEST_F(CallableContacts, NoContactsFolderGivesThePairedContacts) {
  // No relationship is written in this test; a missing folder counts as no relationships and does
  // not hide the paired contacts.
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({Value{{"peer", "install-p"}, {"name", "P"}}})}}));
  EXPECT_EQ(voice_call::contacts(), (Seats{"install-p"}));
}

}  // namespace
