/*
 * Keeps served folders, installations, contacts and codes in one SQLite file and reads them back.
 * Opening restricts the file's mode, takes the lock and creates the tables if the file has none
 * yet; `load` then gathers the rows into a `Kept`. Changes pass through `write` between `begin`
 * and `commit`. `write` returns nothing, so its error is parked in `failed_`, which turns later
 * writes into no-ops and makes `commit` roll back.
 */
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.h"

namespace test_service {

namespace {

// Has to equal the `user_version` set at the end of `kSchema`, or a file created by one run is
// refused by the next.
constexpr int kSchemaVersion = 1;

// Runs inside the transaction begun in `open`, so the tables and the version number appear
// together or not at all. The tables keep their implicit rowid, which `load` sorts by to recover
// insertion order.
constexpr const char* kSchema = R"(
CREATE TABLE folders (path TEXT PRIMARY KEY);
CREATE TABLE installations (id TEXT PRIMARY KEY);
CREATE TABLE contacts (owner TEXT NOT NULL, peer TEXT NOT NULL, name TEXT NOT NULL,
                       invitation_ids TEXT NOT NULL, PRIMARY KEY (owner, peer));
CREATE TABLE codes (code TEXT PRIMARY KEY, invitation_id TEXT NOT NULL, creator TEXT NOT NULL,
                    creator_name TEXT NOT NULL, acceptor TEXT NOT NULL, state TEXT NOT NULL,
                    revoked INTEGER NOT NULL, created INTEGER NOT NULL, expires INTEGER NOT NULL);
PRAGMA user_version = 1;
)";

// A prepared statement, finalized when dropped.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool prepared() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  // Copies the text, because SQLite's pointer lasts only until the next step or finalize. NULL
  // reads as an empty string.
  std::string text(int column) const {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

}  // namespace

platform::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  // Pairing codes and names: the owner's alone whatever the umask, and also a world an older service left
  // readable to others. SQLite gives its journal the mode of this file.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The mode given to `open` counts only for a new file and is cut by the umask, hence the
  // `fchmod`. A symbolic link as the last path component fails here.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    // `errno` is read before `close`, which may overwrite it.
    platform::Error e = platform::Error::from_errno(errno);
    if (fd >= 0) ::close(fd);
    return platform::Error::other("cannot open " + file.string() + ": " + e.text());
  }
  ::close(fd);
  // The descriptor is closed before SQLite opens the file: closing any descriptor of a file drops
  // the POSIX locks the process holds on it.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // it is null only when memory ran out.
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return platform::Error::other("cannot open " + file.string() + ": " + why);
  }
  // From here the store owns the handle, so each early return closes it, and closing rolls back an
  // unfinished transaction.
  std::unique_ptr<Store> store(new Store(db));
  // The exclusive lock taken by the first transaction stays until the file is closed, so two services never
  // keep diverging copies of one world. Commits are not flushed to the disk: the world has to outlive the
  // process, not a power cut.
  for (const char* setting : {"PRAGMA locking_mode = EXCLUSIVE", "PRAGMA journal_mode = WAL",
                              "PRAGMA synchronous = NORMAL", "BEGIN EXCLUSIVE"}) {
    // Exclusive locking comes before WAL so that SQLite needs no shared-memory file for the WAL
    // index. The last setting leaves a transaction open for the version check and schema below.
    if (auto s = store->exec(setting); !s) {
      int code = sqlite3_errcode(db);
      if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        return platform::Error::other(file.string() + " is in use by another service");
      // SQLite reads the header lazily, so a foreign file shows up here and not in
      // `sqlite3_open_v2`.
      if (code == SQLITE_NOTADB) return platform::Error::other(file.string() + " is not a SQLite file");
      return s.error();
    }
  }
  Statement version(db, "PRAGMA user_version");
  if (!version.prepared() || sqlite3_step(version.get()) != SQLITE_ROW) return store->failure("reading the version");
  int found = sqlite3_column_int(version.get(), 0);
  // A new database reports 0 and gets the schema, 1 is used as it is, and 2 would be refused.
  if (found == 0) {
    TRY_STATUS(store->exec(kSchema));
  } else if (found != kSchemaVersion) {
    return platform::Error::other(file.string() + " holds a world of another version (" + std::to_string(found) +
                                  "); move it away to start afresh");
  }
  TRY_STATUS(store->exec("COMMIT"));
  return store;
}

Store::~Store() { sqlite3_close(db_); }

// Call it before anything else uses the connection, since `sqlite3_errmsg` describes the latest
// call.
platform::Error Store::failure(const std::string& what) const {
  return platform::Error::other("service store: " + what + ": " + sqlite3_errmsg(db_));
}

platform::Status Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return platform::Error::other("service store: " + why);
}

platform::Result<Kept> Store::load() {
  Kept kept;
  // Hands each row to `take` and stops at its first error. An end other than `SQLITE_DONE` is an
  // error, so a partial read is not mistaken for a full one.
  auto each_row = [&](const char* sql, auto&& take) -> platform::Status {
    Statement s(db_, sql);
    if (!s.prepared()) return failure("reading");
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) TRY_STATUS(take(s));
    if (rc != SQLITE_DONE) return failure("reading");
    return {};
  };
  TRY_STATUS(each_row("SELECT path FROM folders ORDER BY rowid", [&](const Statement& s) -> platform::Status {
    kept.folders.emplace_back(s.text(0));
    return {};
  }));
  TRY_STATUS(each_row("SELECT id FROM installations", [&](const Statement& s) -> platform::Status {
    kept.installations.insert(s.text(0));
    return {};
  }));
  TRY_STATUS(each_row("SELECT owner, peer, name, invitation_ids FROM contacts ORDER BY rowid",
                      [&](const Statement& s) -> platform::Status {
                        Contact c{s.text(1), s.text(2), {}};
                        auto ids = json::parse(s.text(3));
                        // The column holds a JSON array of strings, as `contact_saved` writes it;
                        // anything else fails the whole load.
                        if (!ids || !ids->is_array()) return platform::Error::other("service store: damaged contact");
                        for (const auto& id : *ids) {
                          if (!id.is_string()) return platform::Error::other("service store: damaged contact");
                          c.invitation_ids.push_back(id.get<std::string>());
                        }
                        // Rows of different owners may interleave: A-x, B-y, A-z gives A the list
                        // x, z and B the list y.
                        kept.contacts[s.text(0)].push_back(std::move(c));
                        return {};
                      }));
  TRY_STATUS(each_row("SELECT code, invitation_id, creator, creator_name, acceptor, state, revoked, created, expires "
                      "FROM codes ORDER BY rowid",
                      [&](const Statement& s) -> platform::Status {
                        Code c;
                        c.code = s.text(0);
                        c.invitation_id = s.text(1);
                        c.creator = s.text(2);
                        c.creator_name = s.text(3);
                        c.acceptor = s.text(4);
                        c.state = s.text(5);
                        c.revoked = sqlite3_column_int(s.get(), 6) != 0;
                        c.created = sqlite3_column_int64(s.get(), 7);
                        c.expires = sqlite3_column_int64(s.get(), 8);
                        kept.codes.push_back(std::move(c));
                        return {};
                      }));
  return kept;
}

// Touches no SQL: the transaction waits for the first `write`, so an empty batch costs nothing.
void Store::begin() {
  in_batch_ = true;
  began_ = false;
  failed_.reset();
}

platform::Status Store::commit() {
  in_batch_ = false;
  // No transaction is open, either because nothing was written or because BEGIN itself failed, so
  // there is nothing to roll back.
  if (!began_) return failed_ ? platform::Status(*failed_) : platform::Status();
  began_ = false;
  if (!failed_) {
    // A failed COMMIT can leave the transaction open, so it falls through to the ROLLBACK below,
    // whose own result is ignored in favour of the first error.
    if (auto s = exec("COMMIT"); !s) failed_ = s.error();
  }
  if (!failed_) return {};
  (void)exec("ROLLBACK");
  auto error = std::move(*failed_);
  failed_.reset();
  return error;
}

// If the second of three writes fails, the third returns at once and `commit` undoes the first.
void Store::write(const char* sql, std::initializer_list<Param> params) {
  if (!in_batch_ && !failed_) failed_ = platform::Error::other("service store: a write outside a batch");
  if (failed_) return;
  if (!began_) {
    if (auto s = exec("BEGIN"); !s) {
      failed_ = s.error();
      return;
    }
    began_ = true;
  }
  Statement s(db_, sql);
  if (!s.prepared()) {
    failed_ = failure("preparing a write");
    return;
  }
  int index = 0;
  for (const auto& p : params) {
    // SQLite numbers parameters from 1.
    ++index;
    if (const auto* text = std::get_if<std::string>(&p))
      sqlite3_bind_text(s.get(), index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_int64(s.get(), index, std::get<std::int64_t>(p));
  }
  if (sqlite3_step(s.get()) != SQLITE_DONE) failed_ = failure("writing");
}

void Store::folder_served(const std::filesystem::path& folder) {
  // A folder served again keeps its first row, and so its place in the order.
  write("INSERT OR IGNORE INTO folders (path) VALUES (?)", {folder.string()});
}

void Store::installation_seen(const std::string& id) {
  write("INSERT OR IGNORE INTO installations (id) VALUES (?)", {id});
}

void Store::contact_saved(const std::string& owner, const Contact& contact) {
  // An update keeps the row, and so the contact's place in its owner's list.
  write("INSERT INTO contacts (owner, peer, name, invitation_ids) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (owner, peer) DO UPDATE SET name = excluded.name, invitation_ids = excluded.invitation_ids",
        {owner, contact.peer, contact.name, json::compact(json::Value(contact.invitation_ids))});
}

// Saving a known code changes only its acceptor, state, revoked flag and expiry; the other columns
// and its place stay as first inserted.
void Store::code_saved(const Code& c) {
  write("INSERT INTO codes (code, invitation_id, creator, creator_name, acceptor, state, revoked, created, expires) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (code) DO UPDATE SET acceptor = excluded.acceptor, "
        "state = excluded.state, revoked = excluded.revoked, expires = excluded.expires",
        {c.code, c.invitation_id, c.creator, c.creator_name, c.acceptor, c.state, std::int64_t{c.revoked ? 1 : 0},
         c.created, c.expires});
}

// Folders and installations are kept. Both deletes belong to the caller's batch, so they take
// effect together.
void Store::cleared() {
  write("DELETE FROM contacts", {});
  write("DELETE FROM codes", {});
}

}  // namespace test_service
