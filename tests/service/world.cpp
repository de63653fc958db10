/*
 * Keeps calls, contacts and pairing codes in memory and answers each request from them. A signed
 * request enters through `signed_route`, which first ages the calls and then picks one handler by
 * route. The handlers report refusals as a `Reply` with an error body and change state only once
 * their checks have passed. Time comes in as `now`, in seconds, so a test can move the clock
 * without waiting. Changes of contacts and codes are passed on to the journal when one is
 * attached; changes of calls are not.
 */
#include "world.h"

#include <algorithm>

#include "core/unicode.h"
#include "platform/random.h"

namespace test_service {

Reply error_reply(int status, const std::string& code) {
  Reply r;
  r.status = status;
  r.body = json::Value{{"error", code}};
  return r;
}

namespace {

// The states of a call that is still going on. Any other text, even one set through
// `force_call_state`, counts as ended and lets `sweep` remove the call.
bool active(const std::string& state) { return state == "ringing" || state == "connecting" || state == "connected"; }

// A missing member and one that is not a string both give an empty string. `pair` refuses wrong
// types beforehand, so there an empty result means absent or empty.
std::string text_member(const json::Value& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// UTF-8 is checked first so that the later steps work on well-formed text. The limit counts
// scalars of the untrimmed name, not bytes: 80 times "é" is 160 bytes and passes, 81 letters do
// not.
bool name_ok(const std::string& name) {
  return unicode::is_valid_utf8(name) && !unicode::trim(name).empty() && unicode::count_scalars(name) <= 80 &&
         !unicode::contains_control(name);
}

// What people type: surrounding blanks dropped, letters upper-cased.
std::string normal_code(std::string_view text) {
  // " abcd-efgh-jkmn " becomes "ABCD-EFGH-JKMN". Hyphens are neither added nor removed, so a code
  // typed without them is not found.
  std::string out(unicode::trim(text));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string new_code() {
  // I, L, O, U, 0 and 1 are left out, which leaves 30 characters. `sizeof` also counts the closing
  // null, hence the minus one below: a raw byte of 35 gives index 5, "F".
  static constexpr char alphabet[] = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
  unsigned char raw[12];
  platform::random_bytes(raw, sizeof raw);
  std::string out;
  for (int i = 0; i < 12; ++i) {
    // Hyphens go before the fifth and the ninth character, so the result is three groups of four,
    // 14 characters in all.
    if (i == 4 || i == 8) out.push_back('-');
    out.push_back(alphabet[raw[i] % (sizeof alphabet - 1)]);
  }
  return out;
}

}  // namespace

// The member names are the ones `apply` accepts, so the settings part of a dump can be given back
// to it. A new setting has to be added in both places.
json::Value Settings::to_json() const {
  return json::Value{{"ring_timeout_s", ring_timeout_s},
                     {"connect_timeout_s", connect_timeout_s},
                     {"retention_s", retention_s},
                     {"code_ttl_s", code_ttl_s},
                     {"codes_per_hour", codes_per_hour},
                     {"contact_limit", contact_limit},
                     {"clock_offset_s", clock_offset_s},
                     {"introduction_ttl_s", introduction_ttl_s},
                     {"introduction_issued_offset_s", introduction_issued_offset_s},
                     {"feed_version", feed_version},
                     {"release_host", release_host}};
}

// Each accepted name is mapped to the address of its member, and the value is written through that
// pointer. Members are written as they are met, so those before a refused one keep their new
// values.
std::optional<std::string> Settings::apply(const json::Value& changes) {
  if (!changes.is_object()) return "settings must be an object";
  std::map<std::string, std::int64_t*> numbers = {{"ring_timeout_s", &ring_timeout_s},
                                                  {"connect_timeout_s", &connect_timeout_s},
                                                  {"retention_s", &retention_s},
                                                  {"code_ttl_s", &code_ttl_s},
                                                  {"codes_per_hour", &codes_per_hour},
                                                  {"contact_limit", &contact_limit},
                                                  {"clock_offset_s", &clock_offset_s},
                                                  {"introduction_ttl_s", &introduction_ttl_s},
                                                  {"introduction_issued_offset_s", &introduction_issued_offset_s}};
  std::map<std::string, std::string*> texts = {{"feed_version", &feed_version}, {"release_host", &release_host}};
  for (const auto& [key, value] : changes.items()) {
    // The type has to fit as well as the name: 60 is taken for a number, while the string "60"
    // falls through to the error.
    if (auto n = numbers.find(key); n != numbers.end() && value.is_number_integer()) *n->second = value.get<std::int64_t>();
    else if (auto t = texts.find(key); t != texts.end() && value.is_string()) *t->second = value.get<std::string>();
    else return "unknown or mistyped setting: " + key;
  }
  return std::nullopt;
}

// Settings, the journal and the `known_` check stay in place. The journal hears of this once, not
// per contact or code.
void World::clear() {
  calls_.clear();
  contacts_.clear();
  codes_.clear();
  code_times_.clear();
  if (journal_ != nullptr) journal_->cleared();
}

// Nothing here is reported to the journal, since the data comes from what was already kept.
void World::restore(std::map<std::string, std::vector<Contact>> contacts, const std::vector<Code>& codes) {
  contacts_ = std::move(contacts);
  codes_.clear();
  code_times_.clear();
  for (const auto& c : codes) {
    codes_[c.code] = c;
    // Every code that was made counts towards its creator's hourly limit.
    code_times_[c.creator].push_back(c.created);
  }
  // `pair` drops old times from the front and stops at the first recent one. An older time behind
  // a newer one would go on counting, so the order must be ascending.
  for (auto& [creator, times] : code_times_) std::sort(times.begin(), times.end());
}

// Calls age only when a signed request arrives. With a ring timeout of 60, a call made at 1000
// still rings for a request at 1059 and is expired by one at 1060. A connected call has no timeout
// here.
void World::sweep(std::int64_t now) {
  for (auto& c : calls_) {
    if (c.state == "ringing" && now - c.created >= settings.ring_timeout_s) {
      c.state = "expired";
      c.reason = "not answered";
      // Retention runs from the sweep that noticed the timeout, not from the moment it was due. A
      // call first found overdue at 1500 stays listed until 1620 with a retention of 120, so both
      // ends can still read the reason.
      c.changed = now;
    } else if (c.state == "connecting" && now - c.changed >= settings.connect_timeout_s) {
      c.state = "failed";
      c.reason = "connection not established";
      c.changed = now;
    }
  }
  std::erase_if(calls_, [&](const Call& c) { return !active(c.state) && now - c.changed >= settings.retention_s; });
}

// What the two parties see of a call. Offer and answer are strings that hold JSON text, not nested
// values, and the answer is null until the recipient has given one.
json::Value World::entry(const Call& c) {
  return json::Value{{"id", c.id},
                     {"state", c.state},
                     {"caller", c.caller},
                     {"recipient", c.recipient},
                     {"offer", c.offer},
                     {"answer", c.answer ? json::Value(*c.answer) : json::Value(nullptr)},
                     {"reason", c.reason}};
}

json::Value World::contacts_json(const std::string& who) const {
  json::Value out = json::Value::array();
  // Looked up with `find` because indexing the map would add an empty list for an owner nobody has
  // paired, which a const method cannot do.
  auto it = contacts_.find(who);
  if (it == contacts_.end()) return out;
  for (const auto& c : it->second) {
    json::Value e{{"peer", c.peer}, {"name", c.name}};
    if (!c.invitation_ids.empty()) e["invitation_ids"] = c.invitation_ids;
    out.push_back(std::move(e));
  }
  return out;
}

// Indexing creates an empty list for an owner not seen before, and `dump` then shows that owner
// with no contacts. The pointer holds only until the owner's list grows.
Contact* World::find_contact(const std::string& owner, const std::string& peer) {
  auto& list = contacts_[owner];
  auto it = std::find_if(list.begin(), list.end(), [&](const Contact& c) { return c.peer == peer; });
  return it == list.end() ? nullptr : &*it;
}

// Writes one direction only, so a pairing takes two calls with the owners swapped. An existing
// contact keeps its place and its invitations and takes the new name.
void World::add_contact(const std::string& owner, const std::string& peer, const std::string& name,
                        const std::string& invitation_id) {
  Contact* c = find_contact(owner, peer);
  if (c == nullptr) {
    contacts_[owner].push_back(Contact{peer, name, {}});
    // Taken after the insertion, because growing the vector may move its elements.
    c = &contacts_[owner].back();
  }
  c->name = name;
  // An invitation is listed once, however often the same code is accepted. An empty id means the
  // contact came without one.
  if (!invitation_id.empty() &&
      std::find(c->invitation_ids.begin(), c->invitation_ids.end(), invitation_id) == c->invitation_ids.end())
    c->invitation_ids.push_back(invitation_id);
  if (journal_ != nullptr) journal_->contact_saved(owner, *c);
}

Reply World::signed_route(const std::string& route, const std::string& who, const json::Value& body,
                          std::int64_t now) {
  // Comes before any handler, so that for instance an answer to a call that has rung too long
  // meets "expired" and is refused.
  sweep(now);
  if (!body.is_object()) return error_reply(400, "bad_request");
  if (route == "/v2/poll") return poll(who);
  if (route == "/v2/call") return call(who, body, now);
  if (route == "/v2/answer") return answer(who, body, now);
  if (route == "/v2/connected") return connected(who, body, now);
  if (route == "/v2/hangup") return hangup(who, body, now);
  if (route == "/v2/decline") return decline(who, body, now);
  static constexpr std::string_view pair_prefix = "/v2/pair/";
  if (route.starts_with(pair_prefix)) {
    // Only these five actions may reach `pair`, whose last part treats whatever is not handled
    // earlier as "accept".
    std::string action = route.substr(pair_prefix.size());
    if (action == "create" || action == "preview" || action == "accept" || action == "status" || action == "revoke")
      return pair(action, who, body, now);
  }
  return error_reply(404, "not_found");
}

// ---- Calls ------------------------------------------------------------------------------------------------

Reply World::poll(const std::string& who) {
  // Calls come in the order they were made, including ended ones still within retention. No time
  // is needed, as the sweep has already run for this request.
  json::Value calls = json::Value::array();
  for (const auto& c : calls_)
    if (c.caller == who || c.recipient == who) calls.push_back(entry(c));
  Reply r;
  r.body = json::Value{{"calls", std::move(calls)}, {"contacts", contacts_json(who)}};
  return r;
}

// `error` is filled only when the result is null, and the caller then returns it. Whether the
// requester belongs to the call is left to the caller. The pointer is valid until `calls_` gains
// or loses an element.
World::Call* World::find_call(const json::Value& body, Reply& error) {
  auto it = body.find("call_id");
  if (it == body.end() || !it->is_string()) {
    error = error_reply(400, "call_id");
    return nullptr;
  }
  auto id = it->get<std::string>();
  auto c = std::find_if(calls_.begin(), calls_.end(), [&](const Call& x) { return x.id == id; });
  if (c == calls_.end()) {
    error = error_reply(404, "call_not_found");
    return nullptr;
  }
  return &*c;
}

Reply World::call(const std::string& who, const json::Value& body, std::int64_t now) {
  auto offer = body.find("offer");
  auto recipient = body.find("recipient");
  if (offer == body.end() || offer->is_null() || recipient == body.end() || !recipient->is_string() ||
      recipient->get<std::string>().empty())
    return error_reply(400, "bad_request");
  const std::string to = recipient->get<std::string>();
  // Checked before `known_`, so calling oneself gives 409 whether or not the installation is
  // known.
  if (to == who) return error_reply(409, "call_self");
  if (!known_(to)) return error_reply(404, "recipient_unknown");
  Call c;
  c.id = "call-" + platform::uuid_v4();
  c.state = "ringing";
  c.caller = who;
  c.recipient = to;
  c.offer = json::compact(*offer);
  // The ring timeout is measured from `created`, the later timeouts from `changed`.
  c.created = c.changed = now;
  calls_.push_back(c);
  Reply r;
  r.body = json::Value{{"call_id", c.id}};
  return r;
}

Reply World::answer(const std::string& who, const json::Value& body, std::int64_t now) {
  Reply error;
  Call* c = find_call(body, error);
  if (c == nullptr) return error;
  // The party is checked before the state, so an outsider learns nothing about how far the call
  // has got.
  if (c->recipient != who) return error_reply(403, "call_not_party");
  if (c->state != "ringing") return error_reply(409, "call_state");
  auto a = body.find("answer");
  if (a == body.end() || a->is_null()) return error_reply(400, "bad_request");
  c->answer = json::compact(*a);
  c->state = "connecting";
  // Starts the connect timeout: the time spent ringing does not count towards it.
  c->changed = now;
  return Reply{};
}

Reply World::connected(const std::string& who, const json::Value& body, std::int64_t now) {
  Reply error;
  Call* c = find_call(body, error);
  if (c == nullptr) return error;
  if (c->caller != who && c->recipient != who) return error_reply(403, "call_not_party");
  // "connected" is let through so that an end may repeat its report without an error.
  if (c->state != "connecting" && c->state != "connected") return error_reply(409, "call_state");
  (c->caller == who ? c->caller_connected : c->recipient_connected) = true;
  // Connected once both ends have said so.
  if (c->state == "connecting" && c->caller_connected && c->recipient_connected) {
    // The first report leaves the call "connecting" and does not restart its timeout. If the
    // answer came at 1000 and only the caller reports at 1050, a timeout of 60 still fails the
    // call at 1060.
    c->state = "connected";
    c->changed = now;
  }
  return Reply{};
}

Reply World::hangup(const std::string& who, const json::Value& body, std::int64_t now) {
  Reply error;
  Call* c = find_call(body, error);
  if (c == nullptr) return error;
  bool by_caller = c->caller == who;
  if (!by_caller && c->recipient != who) return error_reply(403, "call_not_party");
  // Hanging up an ended call succeeds and changes nothing, so both ends may do it and the first
  // reason stands.
  if (active(c->state)) {
    // Only a caller who gives up while it rings makes it "cancelled"; a recipient hanging up at
    // that point gives "ended".
    c->state = c->state == "ringing" && by_caller ? "cancelled" : "ended";
    c->reason = by_caller ? "hung up by caller" : "hung up by recipient";
    c->changed = now;
  }
  return Reply{};
}

Reply World::decline(const std::string& who, const json::Value& body, std::int64_t now) {
  Reply error;
  Call* c = find_call(body, error);
  if (c == nullptr) return error;
  if (c->recipient != who) return error_reply(403, "call_not_party");
  // Declining an ended call succeeds without effect, for the caller may have cancelled at the same
  // moment. Once answered, the call has to be hung up instead.
  if (c->state == "ringing") {
    c->state = "declined";
    c->reason = "declined by recipient";
    c->changed = now;
  } else if (active(c->state)) {
    return error_reply(409, "call_state");
  }
  return Reply{};
}

// No transition is checked and the connected flags stay as they were. A forced "connecting" gets
// the full connect timeout from `now`, but a forced "ringing" is still measured from the call's
// creation.
std::optional<std::string> World::force_call_state(const std::string& call_id, const std::string& state,
                                                   const std::string& reason, std::int64_t now) {
  for (auto& c : calls_) {
    if (c.id == call_id) {
      c.state = state;
      c.reason = reason;
      c.changed = now;
      return std::nullopt;
    }
  }
  return "no such call";
}

// ---- Pairing ----------------------------------------------------------------------------------------------

Code* World::find_code(const std::string& text) {
  // The keys are codes as `new_code` writes them, so the typed text is brought into that form
  // first.
  auto it = codes_.find(normal_code(text));
  return it == codes_.end() ? nullptr : &it->second;
}

bool World::code_expired(const Code& c, std::int64_t now) const {
  // An accepted code does not expire, which lets its acceptor repeat the request later. Revocation
  // is not covered here and needs its own check. A code made at 1000 with a lifetime of 86400
  // works at 87399 and is expired at 87400.
  return c.state == "replaced" || (c.state == "pending" && now >= c.expires);
}

std::optional<std::string> World::pair_directly(const std::string& a, const std::string& a_name, const std::string& b,
                                                const std::string& b_name) {
  // The names go crosswise below: each side stores what the other is called. The contact limit is
  // not consulted.
  if (a.empty() || b.empty() || a == b) return "two different installations are needed";
  add_contact(a, b, b_name, "");
  add_contact(b, a, a_name, "");
  return std::nullopt;
}

Reply World::pair(const std::string& action, const std::string& who, const json::Value& body, std::int64_t now) {
  for (const char* key : {"code", "name", "peer"}) {
    auto it = body.find(key);
    if (it != body.end() && !it->is_string()) return error_reply(400, "bad_request");
  }
  const std::string code_text = text_member(body, "code");
  const std::string name = text_member(body, "name");
  const std::string peer = text_member(body, "peer");
  const auto limit = static_cast<std::size_t>(settings.contact_limit);
  Reply r;

  if (action == "create") {
    if (!name_ok(name)) return error_reply(400, "pair_name");
    // Both refusals come before the time is recorded, so a refused attempt does not use up the
    // hourly allowance.
    if (contacts_[who].size() >= limit) return error_reply(409, "pair_contact_limit");
    auto& times = code_times_[who];
    while (!times.empty() && now - times.front() >= 3600) times.pop_front();
    // The window slides: with ten codes made at 1000 and a limit of ten, an eleventh is refused at
    // 4599 and allowed at 4600.
    if (static_cast<std::int64_t>(times.size()) >= settings.codes_per_hour) return error_reply(429, "pair_rate_limit");
    times.push_back(now);
    auto preserve = body.find("preserve_pending");
    if (preserve == body.end() || *preserve != true) {
      // Without "preserve_pending" a new code replaces the creator's open ones.
      for (auto& [text, c] : codes_) {
        // Accepted codes keep their state, so "status" goes on reporting them as accepted. Revoked
        // ones are closed already.
        if (c.creator == who && c.state == "pending" && !c.revoked) {
          c.state = "replaced";
          saved(c);
        }
      }
    }
    Code c;
    // Used, replaced and revoked codes stay in the map, so a new code cannot take the text of any
    // of them.
    do c.code = new_code();
    while (codes_.count(c.code) != 0);
    c.invitation_id = "inv-" + platform::uuid_v4();
    c.creator = who;
    c.creator_name = name;
    c.created = now;
    // Fixed now: a later change of `code_ttl_s` affects new codes only.
    c.expires = now + settings.code_ttl_s;
    codes_[c.code] = c;
    saved(c);
    r.body = json::Value{{"code", c.code}, {"expires", c.expires}, {"invitation_id", c.invitation_id}};
    return r;
  }

  Code* c = find_code(code_text);
  if (action == "status" || action == "revoke") {
    if (c == nullptr) return error_reply(404, "pair_code_invalid");
    if (c->creator != who) return error_reply(403, "pair_not_owner");
    if (action == "revoke") {
      // A flag beside the state, so a code that was accepted before still reports as accepted. The
      // contacts it made remain.
      c->revoked = true;
      saved(*c);
    }
    bool accepted = c->state == "accepted";
    // An accepted code is never shown as expired. A pending one that was revoked gives accepted
    // false, expired true and inactive true.
    bool expired = !accepted && (c->revoked || code_expired(*c, now));
    r.body = json::Value{{"accepted", accepted},
                         {"expired", expired},
                         {"inactive", c->revoked || accepted || expired},
                         {"peer", c->acceptor},
                         {"invitation_id", c->invitation_id},
                         {"code", c->code}};
    if (action == "revoke") r.body["contacts"] = contacts_json(who);
    return r;
  }

  // "preview" and "accept": the person who received the code.
  if (!name_ok(name)) return error_reply(400, "pair_name");
  // A revoked code gets the same reply as one that does not exist.
  if (c == nullptr || c->revoked) return error_reply(404, "pair_code_invalid");
  if (c->creator == who) return error_reply(409, "pair_self");
  // The installation that accepted may come again, for example when it lost the reply; another one
  // is refused.
  if (c->state == "accepted" && c->acceptor != who) return error_reply(409, "pair_code_used");
  if (code_expired(*c, now)) return error_reply(410, "pair_code_expired");
  // A preview leaves the code pending and writes nothing to the journal.
  if (action == "preview") {
    r.body = json::Value{{"name", c->creator_name}, {"peer", c->creator}, {"expires", c->expires}};
    return r;
  }
  // `peer` is optional. When given, it ties the acceptance to the creator the person was shown.
  if (!peer.empty() && peer != c->creator) return error_reply(409, "pair_peer_mismatch");
  // Two installations that already have each other add no entry, so a full list does not stop
  // them. If either direction is missing, both lists need room.
  bool already = find_contact(who, c->creator) != nullptr && find_contact(c->creator, who) != nullptr;
  if (!already && (contacts_[who].size() >= limit || contacts_[c->creator].size() >= limit))
    return error_reply(409, "pair_contact_limit");
  // Only the creator's entry carries the invitation id, which tells the creator which code brought
  // this contact.
  add_contact(c->creator, who, name, c->invitation_id);
  add_contact(who, c->creator, c->creator_name, "");
  // Marked after both contacts are stored, so the journal hears of the contacts before it hears of
  // the accepted code.
  c->state = "accepted";
  c->acceptor = who;
  saved(*c);
  r.body = json::Value{{"contacts", contacts_json(who)}, {"name", c->creator_name}, {"peer", c->creator}};
  return r;
}

// Shows the state as it stands, without a sweep: an overdue call can still appear as ringing. The
// connected flags are added here because `entry` leaves them out.
json::Value World::dump() const {
  json::Value calls = json::Value::array();
  for (const auto& c : calls_) {
    json::Value e = entry(c);
    e["caller_connected"] = c.caller_connected;
    e["recipient_connected"] = c.recipient_connected;
    calls.push_back(std::move(e));
  }
  json::Value contacts = json::Value::object();
  for (const auto& [owner, list] : contacts_) contacts[owner] = contacts_json(owner);
  json::Value codes = json::Value::array();
  for (const auto& [text, c] : codes_)
    codes.push_back(json::Value{{"code", c.code},
                                {"invitation_id", c.invitation_id},
                                {"creator", c.creator},
                                {"creator_name", c.creator_name},
                                {"acceptor", c.acceptor},
                                {"state", c.state},
                                {"revoked", c.revoked},
                                {"expires", c.expires}});
  return json::Value{{"calls", calls}, {"contacts", contacts}, {"codes", codes}, {"settings", settings.to_json()}};
}

}  // namespace test_service
