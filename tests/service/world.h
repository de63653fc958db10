#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/build_settings.h"
#include "core/json.h"

// The inner working of the calling service for tests: the call relay, the paired contacts of each
// installation and the pairing codes. Pure state; the server adds transport, signatures, faults and the store.
namespace test_service {

struct Contact {
  std::string peer, name;
  std::vector<std::string> invitation_ids;
};

struct Code {
  std::string code, invitation_id, creator, creator_name, acceptor;
  std::string state = "pending";  // "pending", "accepted", "replaced"
  bool revoked = false;
  std::int64_t created = 0, expires = 0;
};

// Told of every change to the lasting part of the world (contacts and codes; calls are not kept), as it is made.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual void contact_saved(const std::string& owner, const Contact& contact) = 0;
  virtual void code_saved(const Code& code) = 0;
  virtual void cleared() = 0;
};

struct Reply {
  int status = 200;
  json::Value body = json::Value::object();
  std::optional<std::string> raw;  // sent instead of `body` when set
};

struct Settings {
  std::int64_t ring_timeout_s = 60;      // ringing without an answer -> "expired"
  std::int64_t connect_timeout_s = 60;   // answered but never connected -> "failed"
  std::int64_t retention_s = 120;        // how long an ended call stays listed
  std::int64_t code_ttl_s = 24 * 3600;   // pairing codes
  std::int64_t codes_per_hour = 10;
  std::int64_t contact_limit = 200;
  std::int64_t clock_offset_s = 0;       // moves the service's clock for expiry (not for signatures)
  std::int64_t introduction_ttl_s = 7 * 24 * 3600;
  std::int64_t introduction_issued_offset_s = 0;
  std::string feed_version = SECURE_TOLLVANE_VERSION;  // the feed offers this build unless a test says otherwise
  std::string release_host;  // empty: the Host the request was sent to

  json::Value to_json() const;
  // Applies the members present; unknown members are an error text.
  std::optional<std::string> apply(const json::Value& changes);
};

class World {
 public:
  // `known` says whether an installation exists (a served data folder, or one that has signed a request).
  explicit World(std::function<bool(const std::string&)> known) : known_(std::move(known)) {}

  // Every later change of contacts and codes goes to `journal` too (nullptr: none).
  void attach(Journal* journal) { journal_ = journal; }
  // Replaces contacts and codes by kept ones (oldest first); calls stay as they are.
  void restore(std::map<std::string, std::vector<Contact>> contacts, const std::vector<Code>& codes);

  Settings settings;

  // A verified signed request of `who` to `route` at service time `now`.
  Reply signed_route(const std::string& route, const std::string& who, const json::Value& body, std::int64_t now);

  // Control: force a call's state; pair two installations directly; everything as JSON.
  std::optional<std::string> force_call_state(const std::string& call_id, const std::string& state,
                                              const std::string& reason, std::int64_t now);
  std::optional<std::string> pair_directly(const std::string& a, const std::string& a_name, const std::string& b,
                                           const std::string& b_name);
  json::Value dump() const;
  void clear();

 private:
  struct Call {
    std::string id, state, caller, recipient, offer, reason;
    std::optional<std::string> answer;
    std::int64_t created = 0, changed = 0;
    bool caller_connected = false, recipient_connected = false;
  };
  void sweep(std::int64_t now);
  static json::Value entry(const Call& call);
  json::Value contacts_json(const std::string& who) const;
  Contact* find_contact(const std::string& owner, const std::string& peer);
  void add_contact(const std::string& owner, const std::string& peer, const std::string& name,
                   const std::string& invitation_id);
  Call* find_call(const json::Value& body, Reply& error);
  Code* find_code(const std::string& text);
  void saved(const Code& c) {
    if (journal_ != nullptr) journal_->code_saved(c);
  }
  bool code_expired(const Code& c, std::int64_t now) const;

  Reply poll(const std::string& who);
  Reply call(const std::string& who, const json::Value& body, std::int64_t now);
  Reply answer(const std::string& who, const json::Value& body, std::int64_t now);
  Reply connected(const std::string& who, const json::Value& body, std::int64_t now);
  Reply hangup(const std::string& who, const json::Value& body, std::int64_t now);
  Reply decline(const std::string& who, const json::Value& body, std::int64_t now);
  Reply pair(const std::string& action, const std::string& who, const json::Value& body, std::int64_t now);

  std::function<bool(const std::string&)> known_;
  Journal* journal_ = nullptr;
  std::vector<Call> calls_;  // oldest first
  std::map<std::string, std::vector<Contact>> contacts_;
  std::map<std::string, Code> codes_;
  std::map<std::string, std::deque<std::int64_t>> code_times_;  // when each creator's codes were made
};

Reply error_reply(int status, const std::string& code);

}  // namespace test_service
