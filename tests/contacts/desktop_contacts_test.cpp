/*
 * Writes relationship files into a private Contacts folder and checks which seats
 * read_saved_contacts returns and whether it raises its problem flag. Each test arranges the
 * folder first and then reads it afresh. The seats and the flag are checked separately, since one
 * bad file must not hide the good ones beside it.
 */
#include "contacts/desktop_contacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contacts/inbound_introduction_relationship.h"
#include "contacts/pairing.h"
#include "contacts_env.h"

namespace {

namespace fs = std::filesystem;
using contacts_test::kOwnId;
using Seats = std::vector<std::string>;

// A generic lambda instead of a function pointer, because a pointer would lose the default schema
// argument. The first seat accepted, the second introduced.
const auto record = [](const auto&... args) { return contacts_test::relationship_text(args...); };

// Shares its name with the result type, so the tests must write desktop::SavedContacts to reach
// that one.
class SavedContacts : public contacts_test::ContactsEnv {
 protected:
  fs::path contacts() const { return app() / "Contacts"; }
};

// Unlike the callable contacts, the list takes only what it can vouch for, and says when it left something out.
TEST_F(SavedContacts, WhichFilesCountAndWhichAreProblems) {
  const std::string ann = "install-aaaa", bo = "install-bbbb", zed = "install-zzzz";
  struct Case {
    std::string name;
    // Runs later, inside the loop; the lambdas capture by reference, so the ids above must outlive
    // the table.
    std::function<void()> arrange;
    Seats seats;
    bool problem;
  };
  const std::vector<Case> cases = {
      {"no folder", [] {}, {}, false},
      {"only a text file", [&] { put(contacts() / "readme.txt", "hello"); }, {}, false},
      {"seats in byte order, duplicates once",
       [&] {
         // The contact is whichever seat is not the own id, on either side of the record. Files 3
         // and 4 both name ann, so four files give three seats, sorted by id and not by file name.
         put(contacts() / "1.json", record(kOwnId, zed));
         put(contacts() / "2.json", record(bo, kOwnId));
         put(contacts() / "3.json", record(kOwnId, ann));
         put(contacts() / "4.json", record(ann, kOwnId));
       },
       {ann, bo, zed}, false},
      {"a symbolic link",
       [&] {
         // The target is a valid record outside the folder, so the link itself is the only reason
         // to refuse it.
         put(data_.path() / "elsewhere.json", record(kOwnId, ann));
         fs::create_directories(contacts());
         fs::create_symlink(data_.path() / "elsewhere.json", contacts() / "link.json");
       },
       {}, true},
      {"a folder named x.json",
       [&] {
         fs::create_directories(contacts() / "x.json");
         // The valid record must still be listed although its neighbour sets the flag.
         put(contacts() / "ok.json", record(kOwnId, ann));
       },
       {ann}, true},
      {"a file of 65,537 bytes",
       [&] {
         std::string big = record(kOwnId, ann);
         // Spaces go in before the last byte to reach the exact size, so the length alone decides,
         // one byte over the limit accepted below.
         big.insert(big.size() - 1, std::string(65537 - big.size(), ' '));
         put(contacts() / "big.json", big);
       },
       {}, true},
      {"a file of 65,536 bytes is read",
       [&] {
         std::string big = record(kOwnId, ann);
         big.insert(big.size() - 1, std::string(65536 - big.size(), ' '));
         put(contacts() / "big.json", big);
       },
       {ann}, false},
      {"another schema",
       [&] { put(contacts() / "old.json", record(kOwnId, ann, "secure-tollvane-contact-relationship-v1")); }, {},
       true},
      {"not a record", [&] { put(contacts() / "bad.json", "{\"schema\":1}"); }, {}, true},
      {"another seat's file", [&] { put(contacts() / "other.json", record(ann, bo)); }, {}, true},
      {"equal seats", [&] { put(contacts() / "self.json", record(kOwnId, kOwnId)); }, {}, true},
      {"a seat that is not a plain id", [&] { put(contacts() / "odd.json", record(kOwnId, "install x")); }, {}, true},
      {"a seat of 161 characters", [&] { put(contacts() / "long.json", record(kOwnId, std::string(161, 'p'))); },
       {}, true},
      {"a seat of 160 characters", [&] { put(contacts() / "long.json", record(kOwnId, std::string(160, 'p'))); },
       {std::string(160, 'p')}, false},
      {"upper-case extension skipped", [&] { put(contacts() / "A.JSON", "garbage"); }, {}, false},
      {"a file named .json has no extension", [&] { put(contacts() / ".json", "garbage"); }, {}, false},
      {"a FIFO",
       [&] {
         // Opening a FIFO for reading normally blocks until a writer appears, so a reader that
         // does not check the file type first could hang here.
         fs::create_directories(contacts());
         ASSERT_EQ(::mkfifo((contacts() / "pipe.json").c_str(), 0600), 0);
       },
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one data folder, so files left by the previous case would change the result.
    // Removing a missing folder is not an error.
    fs::remove_all(contacts());
    c.arrange();
    const desktop::SavedContacts saved = desktop::read_saved_contacts();
    EXPECT_EQ(saved.seats, c.seats);
    EXPECT_EQ(saved.problem, c.problem);
  }
}

TEST_F(SavedContacts, PairedContactsAreNotListedAndNoOwnIdReadsNothing) {
  // The paired peer install-pppp must stay out of the list below, which holds only the seat from
  // the saved file.
  ASSERT_TRUE(pairing::sync(kOwnId, json::Value{{"contacts", json::Value::array({json::Value{
                                                                {"peer", "install-pppp"}, {"name", "Pat"}}})}}));
  put(contacts() / "1.json", record(kOwnId, "install-aaaa"));
  EXPECT_EQ(desktop::read_saved_contacts().seats, Seats{"install-aaaa"});
  // From here 1.json is still a valid record and bad.json a broken one, yet neither may have any
  // effect without an id to compare seats with.
  fs::remove(test_support::installation_id_file(app()));
  put(contacts() / "bad.json", "{}");
  const desktop::SavedContacts saved = desktop::read_saved_contacts();
  EXPECT_TRUE(saved.seats.empty());
  EXPECT_FALSE(saved.problem) << "without an own id no record is read, so none is a problem";
}

TEST_F(SavedContacts, AFolderThatCannotBeListedIsAProblem) {
  // A missing folder counts as no contacts, but a plain file in its place must set the flag.
  put(app() / "Contacts", "a file where the folder belongs");
  const desktop::SavedContacts saved = desktop::read_saved_contacts();
  EXPECT_TRUE(saved.seats.empty());
  EXPECT_TRUE(saved.problem);
}

}  // namespace
