// The calling service for tests: a real HTTPS server on loopback with a certificate made for the run.
// Usage and the control interface: README.md next to this file.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "certificate.h"
#include "core/json.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/owned_thread.h"
#include "platform/random.h"
#include "store.h"
#include "world.h"

namespace {

using namespace test_service;
namespace fs = std::filesystem;

// Put in front of the signed bytes with a zero byte after it, so a signature made for another
// purpose with the same key does not verify as a request.
constexpr std::string_view kDomain = "SecureTollvane/request/v2";
constexpr std::int64_t kSkewS = 300;
constexpr std::size_t kMaxLog = 20000;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Accepts lowercase text of 36 characters with dashes at 8, 13, 18 and 23, the version digit 4 at
// 14 and one of 8, 9, a or b at 19. 00000000-0000-4000-8000-000000000000 passes; the same with a 1
// at position 14 does not, nor does one with uppercase letters.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// A scripted misbehaviour for the next matching request(s).
struct Fault {
  std::string route = "*";  // a request path, or "*" for every path outside /control/
  int remaining = 1;        // -1: until cleared
  int delay_ms = 0;
  std::string action = "handle";  // "handle" (after the delay), "respond", "drop"
  int status = 200;
  std::string body;
  std::optional<std::size_t> body_size;  // a JSON string of exactly this many bytes
  std::string content_type = "application/json";
  bool chunked = false;  // no declared length
  std::vector<std::pair<std::string, std::string>> headers;
};

// Members left out keep the defaults of Fault, so {"action":"drop"} drops one request on any path
// outside /control/. A member of the wrong type throws inside the try and comes back as nullopt
// with the reason in why, which the caller answers with 400.
std::optional<Fault> parse_fault(const json::Value& v, std::string& why) {
  if (!v.is_object()) {
    why = "fault must be an object";
    return std::nullopt;
  }
  Fault f;
  try {
    if (v.contains("route")) f.route = v.at("route").get<std::string>();
    if (v.contains("count")) f.remaining = v.at("count").get<int>();
    if (v.contains("delay_ms")) f.delay_ms = v.at("delay_ms").get<int>();
    if (v.contains("action")) f.action = v.at("action").get<std::string>();
    if (v.contains("status")) f.status = v.at("status").get<int>();
    if (v.contains("body")) f.body = v.at("body").is_string() ? v.at("body").get<std::string>() : json::compact(v.at("body"));
    if (v.contains("body_size")) f.body_size = v.at("body_size").get<std::size_t>();
    if (v.contains("content_type")) f.content_type = v.at("content_type").get<std::string>();
    if (v.contains("chunked")) f.chunked = v.at("chunked").get<bool>();
    if (v.contains("headers"))
      for (const auto& [name, value] : v.at("headers").items()) f.headers.emplace_back(name, value.get<std::string>());
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
  if (f.action != "handle" && f.action != "respond" && f.action != "drop") {
    why = "action must be handle, respond or drop";
    return std::nullopt;
  }
  return f;
}

// One instance serves requests from many server threads. mu_ guards the store, the world, the
// folders, the nonces, the faults and the log; the issuer keys and the control token are set in
// the constructor and only read after that. A change to stored state goes store_.begin(), change,
// kept(), all under one hold of mu_, so that the next request finds memory and store in step.
class Service {
 public:
  // Serves the world kept in `store` as `kept` holds it; /control/ requests need `control_token`.
  Service(Store& store, Kept kept, const std::array<unsigned char, 32>& issuer_seed, std::string control_token)
      : store_(store),
        world_([this](const std::string& id) { return known(id); }),
        control_authorization_("Bearer " + std::move(control_token)) {
    adopt(std::move(kept));
    world_.attach(&store_);
    std::array<unsigned char, 32> pk{};
    crypto_sign_seed_keypair(pk.data(), issuer_sk_.data(), issuer_seed.data());
    issuer_pk_b64_ = platform::base64::encode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    json::Value log_entry{
        {"method", req.method}, {"path", req.path}, {"body", req.body}, {"remote_port", req.remote_port}};
    json::Value headers = json::Value::object();
    for (const auto& [k, v] : req.headers) headers[k] = v;
    log_entry["headers"] = headers;

    if (req.path.starts_with("/control/")) {
      control(req, res);
      return;
    }
    // A fault is looked up before any routing. With respond or drop the request is not examined:
    // the world is unchanged and the nonce is not used up, so the client may send the same request
    // again.
    std::optional<Fault> fault = take_fault(req.path);
    if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault && fault->action != "handle") {
      scripted(*fault, res);
      log_entry["fault"] = fault->action;
      log_entry["status"] = res.status;
      record(std::move(log_entry));
      return;
    }

    Reply reply;
    if (req.method == "POST" && req.path.starts_with("/v2/")) {
      reply = signed_route(req, log_entry);
    } else if (req.method == "POST" && req.path == "/v1/introduction/create") {
      reply = introduction(req.body);
    } else if (req.method == "GET" && req.path == "/secure-tollvane-releases-v1.json") {
      reply.body = feed(req);
    } else if (req.method == "GET" && req.path.starts_with("/SecureTollvaneSetup-")) {
      // Only the installer of the version now in the feed exists; one of any other version falls
      // through to 404. It is answered here because a Reply would go out as JSON.
      std::string version = settings_copy().feed_version;
      if (req.path == "/SecureTollvaneSetup-" + version + ".exe") {
        res.status = 200;
        res.set_content(installer(version), "application/octet-stream");
        log_entry["status"] = 200;
        record(std::move(log_entry));
        return;
      }
      reply = error_reply(404, "not_found");
    } else {
      reply = error_reply(404, "not_found");
    }
    res.status = reply.status;
    res.set_content(reply.raw ? *reply.raw : json::compact(reply.body), "application/json");
    log_entry["status"] = reply.status;
    log_entry["reply"] = std::move(reply.body);
    record(std::move(log_entry));
  }

  std::string issuer_public_key() const { return issuer_pk_b64_; }

 private:
  // ---- Signed requests ----------------------------------------------------------------------------------

  static std::map<std::string, std::string> bindings(const std::vector<fs::path>& folders) {
    std::map<std::string, std::string> out;
    for (const auto& folder : folders) {
      // A data folder may keep the file in either place. The first one that parses and has both
      // strings ends the search for this folder, even if its key is not 32 bytes long; such a key
      // is left out. If two folders name the same installation, the later folder's key replaces
      // the earlier one.
      for (const auto& candidate : {folder / "SecureTollvane" / "Voice" / "device-binding.json",
                                    folder / "Voice" / "device-binding.json"}) {
        auto bytes = platform::fs::read_file(candidate);
        if (!bytes) continue;
        auto v = json::parse(*bytes);
        if (!v || !v->is_object() || !v->value("installation_id", json::Value()).is_string() ||
            !v->value("public_key_b64", json::Value()).is_string())
          continue;
        auto key = platform::base64::decode((*v)["public_key_b64"].get<std::string>());
        if (key && key->size() == 32) out[(*v)["installation_id"].get<std::string>()] = *key;
        break;
      }
    }
    return out;
  }

  // Called with mu_ held (through the world).
  bool known(const std::string& id) { return known_ids_.count(id) != 0 || bindings(folders_).count(id) != 0; }

  // Called with mu_ held: memory holds what the store holds.
  void adopt(Kept kept) {
    folders_ = std::move(kept.folders);
    known_ids_ = std::move(kept.installations);
    world_.restore(std::move(kept.contacts), kept.codes);
  }

  // Called with mu_ held, after store_.begin() and the changes: writes them, or when that fails answers 500
  // and goes back to what the store holds.
  Reply kept(Reply reply) {
    auto written = store_.commit();
    if (written) return reply;
    std::cerr << "tollvane-test-service: " << written.error().text() << std::endl;
    if (auto k = store_.load()) adopt(std::move(*k));
    return error_reply(500, "storage_failed");
  }

  // Checks wire form, signature, envelope, time and nonce in that order and answers the same 401
  // for each failure. The log tells more than the reply: it keeps authorized=false and, once the
  // envelope parses, its payload, even if the signature is then refused. The world is reached only
  // by a request that passed every check.
  Reply signed_route(const httplib::Request& req, json::Value& log_entry) {
    Reply unauthorized = error_reply(401, "unauthorized");
    log_entry["authorized"] = false;
    auto wire = json::parse(req.body);
    if (!wire || !wire->is_object()) return unauthorized;
    auto p = wire->find("payload_b64");
    auto s = wire->find("signature_b64");
    if (p == wire->end() || s == wire->end() || !p->is_string() || !s->is_string()) return unauthorized;
    auto payload = platform::base64::decode(p->get<std::string>());
    auto signature = platform::base64::decode(s->get<std::string>());
    if (!payload || !signature || signature->size() != crypto_sign_BYTES) return unauthorized;
    auto envelope = json::parse(*payload);
    if (!envelope || !envelope->is_object()) return unauthorized;
    log_entry["payload"] = *envelope;
    log_entry["payload_text"] = *payload;
    const json::Value& e = *envelope;
    auto id = e.value("installation_id", json::Value());
    if (!id.is_string()) return unauthorized;
    std::vector<fs::path> folders;
    {
      // Copies the list and lets go of the lock, since bindings() reads files. It reads them anew
      // for each request, so a key written after the service started counts at once.
      std::lock_guard lock(mu_);
      folders = folders_;
    }
    auto keys = bindings(folders);
    auto key = keys.find(id.get<std::string>());
    if (key == keys.end()) return unauthorized;
    // The signature covers the 25 characters of kDomain, a zero byte and the payload bytes exactly
    // as they arrived. Writing the parsed envelope out again could change spacing or member order,
    // and the signature would no longer match.
    std::string message(kDomain);
    message.push_back('\0');
    message += *payload;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    reinterpret_cast<const unsigned char*>(key->second.data())) != 0)
      return unauthorized;
    // Six members are allowed: version, route, installation_id, timestamp, nonce and body; the
    // size check refuses anything extra. The signed route must equal the path of the request, so
    // an envelope signed for one route cannot be sent to another.
    if (e.size() != 6 || e.value("version", json::Value()) != 2 || e.value("route", json::Value()) != req.path ||
        !e.contains("body"))
      return unauthorized;
    auto ts = e.value("timestamp", json::Value());
    auto nonce = e.value("nonce", json::Value());
    std::int64_t now = unix_now();
    if (!ts.is_number_unsigned() || !nonce.is_string() || !is_uuid_v4(nonce.get<std::string>())) return unauthorized;
    // A value above the signed 64-bit range turns negative here and is refused as too old by the
    // next line.
    auto t = static_cast<std::int64_t>(ts.get<std::uint64_t>());
    if (t > now + kSkewS || t < now - kSkewS) return unauthorized;

    std::lock_guard lock(mu_);
    // A nonce older than the accepted window can never come back valid, so it is forgotten.
    while (!nonce_order_.empty() && nonce_order_.front().first < now - 2 * kSkewS) {
      // A request arriving at 1000 may carry the timestamp 1300, which stays acceptable until
      // 1600. Its nonce is therefore kept through 1600 and can be dropped from 1601 on, twice the
      // skew after arrival. New nonces go to the back, so the oldest are at the front.
      nonces_.erase(nonce_order_.front().second);
      nonce_order_.pop_front();
    }
    // Comes after the signature check, so a request with a bad signature cannot use up a nonce.
    // The insert tests and records in one step under the lock: of two copies sent at the same time
    // one is refused.
    if (!nonces_.insert(nonce.get<std::string>()).second) return unauthorized;
    nonce_order_.emplace_back(now, nonce.get<std::string>());
    // The first valid request of an installation is stored in a transaction of its own, before the
    // route runs. If the commit fails, kept() reloads known_ids_ from the store, and the
    // installation's next request tries again.
    if (known_ids_.insert(id.get<std::string>()).second) {
      store_.begin();
      store_.installation_seen(id.get<std::string>());
      if (Reply r = kept(Reply{}); r.status != 200) return r;
    }
    log_entry["authorized"] = true;
    log_entry["installation_id"] = id;
    store_.begin();
    // Only the world sees the shifted clock. The timestamp was checked against the real one, so a
    // test can advance time by days without its clients' requests being refused.
    return kept(world_.signed_route(req.path, id.get<std::string>(), e["body"], now + world_.settings.clock_offset_s));
  }

  // ---- Introductions and the release feed ---------------------------------------------------------------

  Reply introduction(const std::string& body) {
    auto v = json::parse(body);
    if (!v || !v->is_object() || !v->value("installation_id", json::Value()).is_string() ||
        v->value("installation_id", std::string()).empty())
      return error_reply(400, "installation_id_required");
    Settings s = settings_copy();
    std::int64_t issued = unix_now() + s.clock_offset_s + s.introduction_issued_offset_s;
    std::string seat = (*v)["installation_id"].get<std::string>();
    json::OrderedValue intro = json::OrderedValue::object();
    intro["schema"] = "secure-tollvane-introduction-v1";
    intro["introduction_id"] = "intro-" + platform::uuid_v4();
    intro["from_seat_id"] = seat;
    intro["purpose"] = "establish-contact";
    // Held at zero before the cast, since a large negative offset would wrap: -50 would become
    // 18446744073709551566. The lifetime below is added to the start before it is held at zero;
    // with a negative one the introduction is issued already expired.
    intro["issued_at_unix"] = static_cast<std::uint64_t>(std::max<std::int64_t>(issued, 0));
    intro["expires_at_unix"] = static_cast<std::uint64_t>(std::max<std::int64_t>(issued + s.introduction_ttl_s, 0));
    intro["nonce"] = platform::uuid_v4();
    json::OrderedValue doc = json::OrderedValue::object();
    doc["introduction"] = intro;
    doc["zel_issuer_id"] = "tollvane-test-issuer";
    doc["seat_entitlement_id"] = "entitlement-" + seat;
    // The signature is made over the document before signature_b64 is added, so it covers the
    // three members above in their order of insertion.
    std::string signed_text = json::compact(doc);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                         signed_text.size(), issuer_sk_.data());
    doc["signature_b64"] = platform::base64::encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
    Reply r;
    // Sent in the document's own member order, not re-sorted.
    r.raw = json::compact(doc);
    r.body = json::Value::parse(*r.raw);
    return r;
  }

  static std::string installer(const std::string& version) { return "Secure Tollvane test installer " + version + "\n"; }

  json::Value feed(const httplib::Request& req) {
    Settings s = settings_copy();
    // Unless a test sets another host, the URL uses the Host header of the request and so leads
    // back to this service. The digest is taken of the same installer() bytes that handle()
    // serves, so the two agree for any version.
    std::string host = s.release_host.empty() ? req.get_header_value("Host") : s.release_host;
    std::string bytes = installer(s.feed_version);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return json::Value{
        {"schema", 1},
        {"channel", "beta"},
        {"releases",
         {{"windows-x86_64",
           {{"version", s.feed_version},
            {"url", "https://" + host + "/SecureTollvaneSetup-" + s.feed_version + ".exe"},
            {"sha256", hex(digest, sizeof digest)}}}}}};
  }

  // ---- Faults, log and control ----------------------------------------------------------------------------

  std::optional<Fault> take_fault(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->route != "*" && it->route != path) continue;
      // Copied first, because erase destroys the entry. Faults are tried in the order they were
      // added: with two of count 1 on one route, the first request gets the first and the next
      // request the second. Only a positive count goes down.
      Fault f = *it;
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  static void scripted(const Fault& f, httplib::Response& res) {
    std::string body = f.body;
    if (f.body_size) {
      // The size includes the two quotes: 10 gives eight letters between them. Below 2 there is no
      // JSON string, and n - 2 would wrap around.
      std::size_t n = std::max<std::size_t>(*f.body_size, 2);
      body = "\"" + std::string(n - 2, 'a') + "\"";
    }
    res.status = f.status;
    for (const auto& [name, value] : f.headers) res.set_header(name, value);
    if (f.action == "drop") {
      // The head goes out with a declared length, then the connection closes without the body.
      std::size_t declared = std::max<std::size_t>(body.size(), 100);
      res.set_content_provider(declared, f.content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (f.chunked) {
      // The provider runs after this function has returned, so the text is shared with it and not
      // referred to. 150000 bytes go out as chunks of 65536, 65536 and 18928; the call after the
      // last one finds offset at the end and finishes the reply.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_chunked_content_provider(f.content_type, [shared](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= shared->size()) {
          sink.done();
          return true;
        }
        std::size_t n = std::min<std::size_t>(65536, shared->size() - offset);
        return sink.write(shared->data() + offset, n);
      });
      return;
    }
    res.set_content(body, f.content_type);
  }

  void record(json::Value entry) {
    std::lock_guard lock(mu_);
    // Neither a reset nor clearing the log starts the numbering again, so a seq is used once in a
    // run. With 20001 entries the oldest is dropped.
    entry["seq"] = ++seq_;
    log_.push_back(std::move(entry));
    if (log_.size() > kMaxLog) log_.pop_front();
  }

  Settings settings_copy() {
    std::lock_guard lock(mu_);
    return world_.settings;
  }

  // Another user on the machine reaches the port too: without the token of the state folder nothing is read
  // or changed. Health is left open, saying only that a service listens, so a script can tell a service of
  // another user from another program on the port.
  bool control_authorized(const httplib::Request& req) const {
    const std::string given = req.get_header_value("Authorization");
    return given.size() == control_authorization_.size() &&
           sodium_memcmp(given.data(), control_authorization_.data(), given.size()) == 0;
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/control/health") {
      res.status = 200;
      res.set_content(json::compact(json::Value{{"ok", true}}), "application/json");
      return;
    }
    if (!control_authorized(req)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content(json::compact(json::Value{{"error", "unauthorized"}}), "application/json");
      return;
    }
    json::Value body = json::Value::object();
    if (!req.body.empty()) {
      auto v = json::parse(req.body);
      if (!v) {
        res.status = 400;
        res.set_content(json::compact(json::Value{{"error", v.error().text()}}), "application/json");
        return;
      }
      body = *v;
    }
    Reply r;
    // Held to the end of the command. The mutex is not recursive, so the branches below must use
    // world_.settings directly and may not call settings_copy(), record() or take_fault().
    std::lock_guard lock(mu_);
    store_.begin();
    std::int64_t now = unix_now() + world_.settings.clock_offset_s;
    auto fail = [&](const std::string& why) { r = error_reply(400, why); };
    const std::string& p = req.path;
    // The served folders, the known installations and the log numbering are not touched by a
    // reset, so folders need not be served again.
    if (p == "/control/reset") {
      world_.clear();
      world_.settings = Settings{};
      faults_.clear();
      log_.clear();
      nonces_.clear();
      nonce_order_.clear();
    } else if (p == "/control/serve") {
      if (!body.value("folder", json::Value()).is_string() || body["folder"].get<std::string>().empty()) {
        fail("folder required");
      } else if (fs::path folder = body["folder"].get<std::string>();
                 std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
        folders_.push_back(folder);
        store_.folder_served(folder);
      }
    } else if (p == "/control/settings") {
      // POST changes and then shows the settings; any other method just shows them. After a failed
      // apply the status is 400, and the error body is left alone.
      if (req.method == "POST")
        if (auto why = world_.settings.apply(body)) fail(*why);
      if (r.status == 200) r.body = world_.settings.to_json();
    } else if (p == "/control/advance") {
      if (!body.value("seconds", json::Value()).is_number_integer()) fail("seconds required");
      else world_.settings.clock_offset_s += body["seconds"].get<std::int64_t>();
    } else if (p == "/control/fault") {
      std::string why;
      if (auto f = parse_fault(body, why)) faults_.push_back(*f);
      else fail(why);
    } else if (p == "/control/faults/clear") {
      faults_.clear();
    } else if (p == "/control/log") {
      json::Value requests = json::Value::array();
      for (const auto& entry : log_) requests.push_back(entry);
      r.body = json::Value{{"requests", std::move(requests)}};
    } else if (p == "/control/log/clear") {
      log_.clear();
    } else if (p == "/control/state") {
      r.body = world_.dump();
      json::Value folders = json::Value::array();
      for (const auto& f : folders_) folders.push_back(f.string());
      r.body["folders"] = std::move(folders);
    } else if (p == "/control/call") {
      if (!body.value("call_id", json::Value()).is_string() || !body.value("state", json::Value()).is_string()) {
        fail("call_id and state required");
      } else if (auto why = world_.force_call_state(body["call_id"], body["state"], body.value("reason", std::string()),
                                                    now)) {
        r = error_reply(404, *why);
      }
    } else if (p == "/control/pair") {
      if (auto why = world_.pair_directly(body.value("a", std::string()), body.value("a_name", std::string()),
                                          body.value("b", std::string()), body.value("b_name", std::string())))
        fail(*why);
    } else {
      r = error_reply(404, "not_found");
    }
    r = kept(std::move(r));
    res.status = r.status;
    res.set_content(json::compact(r.body), "application/json");
  }

  std::mutex mu_;
  Store& store_;
  std::vector<fs::path> folders_;
  World world_;
  std::set<std::string> known_ids_;
  // Both hold the same nonces, the set for finding a repeat and the queue for dropping the oldest,
  // so each change must go to both.
  std::unordered_set<std::string> nonces_;
  std::deque<std::pair<std::int64_t, std::string>> nonce_order_;
  std::vector<Fault> faults_;
  std::deque<json::Value> log_;
  std::int64_t seq_ = 0;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> issuer_sk_{};
  std::string issuer_pk_b64_;
  const std::string control_authorization_;
};

}  // namespace

namespace {

bool parse_seed(const std::string& text, std::array<unsigned char, 32>& out) {
  std::size_t len = 0;
  return text.size() == 64 &&
         sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr) == 0 && len == 32;
}

std::optional<int> parse_port(const std::string& text) {
  // Five digits at most keep std::stoi within range: 99999 still converts and is then refused as
  // above 65535. Signs and spaces are refused here, while 0 is accepted and asks for any free
  // port.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int port = std::stoi(text);
  if (port > 65535) return std::nullopt;
  return port;
}

int usage() {
  std::cerr << "usage: tollvane-test-service [--data-folder DIR]... [--host ADDR] [--port N] [--state-dir DIR]\n"
               "                             [--issuer-seed HEX64]\n";
  return 2;
}

int fatal(const std::string& why) {
  std::cerr << "tollvane-test-service: " << why << std::endl;
  return 1;
}

// Replaces the file in one step, so a client never reads half of it.
platform::Status replace_file(const fs::path& path, const std::string& bytes) {
  // The new file lies beside the old one, so the rename stays on one file system. If writing fails
  // the function returns before the rename, and the old file is untouched.
  fs::path fresh = path;
  fresh += ".new";
  (void)platform::fs::remove_file(fresh);
  TRY_STATUS(platform::fs::write_new_file(fresh, bytes));
  TRY_ASSIGN(auto moved, platform::fs::rename_replace(fresh, path));
  return moved.flushed;
}

// The certificate of an earlier run on this state folder while it is valid, else a new one. `written` says
// whether the files already hold it.
Certificate certificate_for(const fs::path& state_dir, bool& written) {
  auto pem = platform::fs::read_file_if_exists(state_dir / "service-ca.pem");
  auto key = platform::fs::read_file_if_exists(state_dir / "service-key.pem");
  // For each file the first test is whether reading worked, the second whether the file exists. If
  // either fails for either file a new pair is made, because a certificate is of no use without
  // its own key.
  if (pem && *pem && key && *key) {
    Certificate kept = read_certificate(**pem, **key);
    written = !kept.pem.empty();
    if (written) return kept;
  }
  written = false;
  return make_certificate();
}

// The default options set SO_REUSEPORT, which lets a second service listen on the same port and take half of
// its connections; only SO_REUSEADDR here (a port left in TIME_WAIT is free again at once). TCP_NODELAY is set
// on the listening socket, before it listens, because accepted sockets take it from there: without it an answer
// written in two parts waits for the client's delayed acknowledgement (about 40 ms a request on a kept-alive
// connection).
void socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies or hangs must not leave the service behind: it would hold the test runner's output open.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may die between getppid and prctl, and then the signal would never come; a changed
  // parent id shows it.
  if (::getppid() != parent) return 1;

  std::vector<fs::path> folders;
  std::string host = "127.0.0.1";
  int port = 0;
  fs::path state_dir;
  std::string seed_hex = TOLLVANE_TEST_ISSUER_SEED;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--data-folder") {
      folders.emplace_back(v);
    } else if (a == "--host") {
      host = v;
    } else if (a == "--port") {
      auto p = parse_port(v);
      if (!p) {
        std::cerr << "tollvane-test-service: the port must be a number from 0 to 65535, not \"" << v << "\"\n";
        return 2;
      }
      port = *p;
    } else if (a == "--state-dir") {
      state_dir = v;
    } else if (a == "--issuer-seed") {
      seed_hex = v;
    } else {
      return usage();
    }
  }
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    std::cerr << "tollvane-test-service: loopback addresses only\n";
    return 2;
  }
  std::error_code ec;
  bool own_state_dir = state_dir.empty();
  if (!own_state_dir && !fs::is_directory(state_dir, ec)) {
    std::cerr << "tollvane-test-service: the state folder " << state_dir.string() << " does not exist\n";
    return 2;
  }
  // Must come before any other use of the library. It returns 1 if already initialised, so only a
  // negative result is a failure.
  if (sodium_init() < 0) return 1;
  std::array<unsigned char, 32> seed{};
  if (!parse_seed(seed_hex, seed)) {
    std::cerr << "tollvane-test-service: the issuer seed must be 64 hex digits\n";
    return 2;
  }

  bool cert_written = false;
  Certificate cert = own_state_dir ? make_certificate() : certificate_for(state_dir, cert_written);
  if (cert.pem.empty()) return fatal("certificate generation failed");

  // Stop on SIGTERM or SIGINT: the signals go to one waiting thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Set before any thread is started, since new threads inherit the mask. With SIGTERM open in any
  // of them, its default action would end the process at once and leave a temporary state folder
  // behind.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::SSLServer server(cert.cert, cert.key);
  if (!server.is_valid()) return fatal("TLS set-up failed");
  server.set_socket_options(socket_options);
  // The port first: a service that finds it taken leaves the state folder as it was.
  errno = 0;
  // bind_to_any_port gives the chosen port or a negative number, bind_to_port only success or
  // failure, so both are brought to one form. errno was cleared so that a value left by an earlier
  // call is not reported as the reason.
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::string where = host + ":" + std::to_string(port);
    if (errno == EADDRINUSE) return fatal(where + " is already in use (another service or program listens there)");
    return fatal("cannot listen on " + where + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
  }

  if (own_state_dir) {
    std::string pattern = (fs::temp_directory_path() / "tollvane-service-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fatal("cannot make a temporary state folder");
    state_dir = pattern;
  }
  // Everything below returns through here, so a temporary state folder goes with the process.
  auto run = [&]() -> int {
    auto store = Store::open(state_dir / "world.sqlite");
    if (!store) return fatal(store.error().text());
    auto kept = (*store)->load();
    if (!kept) return fatal(kept.error().text());
    (*store)->begin();
    for (const auto& f : folders) {
      // The list grows as folders are added, so one named twice on the command line, or already
      // served in an earlier run, is stored once.
      if (std::find(kept->folders.begin(), kept->folders.end(), f) != kept->folders.end()) continue;
      kept->folders.push_back(f);
      (*store)->folder_served(f);
    }
    if (auto s = (*store)->commit(); !s) return fatal(s.error().text());

    fs::path ca_file = state_dir / "service-ca.pem";
    if (!cert_written) {
      // The key first: a CA file on disk always has its key beside it.
      auto s = replace_file(state_dir / "service-key.pem", cert.key_pem);
      if (s) s = replace_file(ca_file, cert.pem);
      if (!s) return fatal("cannot write " + ca_file.string() + ": " + s.error().text());
    }

    // A new control token for every start, written once the state folder is ours (a service refused the folder
    // leaves the running one's token alone).
    std::array<unsigned char, 32> token_bytes{};
    platform::random_bytes(token_bytes.data(), token_bytes.size());
    std::string control_token = hex(token_bytes.data(), token_bytes.size());
    sodium_memzero(token_bytes.data(), token_bytes.size());
    fs::path token_file = state_dir / "control-token";
    if (auto s = replace_file(token_file, control_token); !s)
      return fatal("cannot write " + token_file.string() + ": " + s.error().text());

    Service service(**store, std::move(*kept), seed, std::move(control_token));
    auto handler = [&service](const httplib::Request& req, httplib::Response& res) { service.handle(req, res); };
    // A kept-alive connection keeps its worker until it closes, and a request waiting in a delayed
    // fault keeps one too, so the pool has to be larger than the number of clients connected at
    // once.
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    server.set_read_timeout(30);
    server.set_write_timeout(30);
    // One handler for every path: handle() does the routing, so unknown paths get its 404 and land
    // in the log as well.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);

    std::string shown_host = host == "::1" ? "[::1]" : host;
    // Printed after the files it names are written, and flushed by endl, so a parent that reads
    // this line from a pipe can use them at once.
    std::cout << "TOLLVANE_TEST_SERVICE port=" << bound << " origin=https://" << shown_host << ":" << bound
              << " ca_file=" << ca_file.string() << " issuer_public_key=" << service.issuer_public_key()
              << " control_token_file=" << token_file.string() << std::endl;

    // The stopper waits in sigwait, which no stop reaches: it is woken by a signal of its own, sent to it by its
    // handle, which it gives before it waits.
    std::promise<pthread_t> stopper_handle;
    std::future<pthread_t> stopper_known = stopper_handle.get_future();
    auto stopper = platform::OwnedThread::start([&](std::stop_token) {
      stopper_handle.set_value(pthread_self());
      int sig = 0;
      sigwait(&stop_signals, &sig);
      server.stop();
    });
    if (!stopper) return fatal("no thread for the stopper: " + stopper.error().text());
    // Waits until the thread has given its handle, so the pthread_kill below has a valid target.
    const pthread_t stopper_thread = stopper_known.get();
    bool listened = server.listen_after_bind();
    // Wakes the stopper if the server ended by itself; after a stop signal this one is dropped.
    pthread_kill(stopper_thread, SIGTERM);
    // The thread uses the server, the promise and the signal set by reference, so it has to end
    // before run returns.
    stopper->join();
    return listened ? 0 : fatal("the server stopped listening");
  };
  int status = run();
  // Runs after the lambda has returned and let go of the store, so the database is closed when its
  // folder is removed. A folder given by the caller stays.
  if (own_state_dir) fs::remove_all(state_dir, ec);
  return status;
}
