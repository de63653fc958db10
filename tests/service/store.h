#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "world.h"

struct sqlite3;

namespace test_service {

// What a service keeps between runs: the served data folders, the installations that have signed requests,
// and the world's contacts and pairing codes.
struct Kept {
  std::vector<std::filesystem::path> folders;  // in the order they were first served
  std::set<std::string> installations;
  std::map<std::string, std::vector<Contact>> contacts;  // each owner's oldest first
  std::vector<Code> codes;                               // oldest first
};

// The service's world in one SQLite file, held by one service at a time. Changes are collected between
// `begin` and `commit` and written in one transaction; the first failure among them is what `commit` returns.
class Store final : public Journal {
 public:
  // Opens (creating when missing) the file and takes it for this process: a second service on the same
  // file fails here.
  static platform::Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  platform::Result<Kept> load();

  void begin();
  platform::Status commit();

  void folder_served(const std::filesystem::path& folder);
  void installation_seen(const std::string& id);
  void contact_saved(const std::string& owner, const Contact& contact) override;
  void code_saved(const Code& code) override;
  void cleared() override;

 private:
  using Param = std::variant<std::string, std::int64_t>;
  explicit Store(sqlite3* db) : db_(db) {}
  platform::Status exec(const char* sql);
  // One statement of the batch, its parameters bound in order; after a failure the batch writes nothing more.
  void write(const char* sql, std::initializer_list<Param> params);
  platform::Error failure(const std::string& what) const;

  sqlite3* db_;
  bool in_batch_ = false;
  bool began_ = false;  // a transaction was opened by the batch's first write
  std::optional<platform::Error> failed_;
};

}  // namespace test_service
