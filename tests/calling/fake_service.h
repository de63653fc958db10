/*
 * Replaces the calling service in tests, either with replies a test scripts or with an in-memory
 * relay between installations. A RelayClient adds its own identity to each request and passes it
 * to a shared Relay, which stores the calls and moves them from ringing through connecting to
 * connected, or to ended or declined. Each class with shared state guards it with its own mutex.
 * Both clients call the test's functions only after releasing theirs, so such a function may block
 * or query the client.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "calling/service_client.h"

namespace calls_test {

struct Request {
  std::string route;
  json::Value body;
};

// A service client whose replies a test scripts; it records every request.
class ScriptedService : public voice_call::ServiceClient {
 public:
  using Script = std::function<platform::Result<json::Value>(const std::string& route, const json::Value& body)>;
  explicit ScriptedService(Script script) : script_(std::move(script)) {}

  platform::Result<json::Value> send(const std::string& route, const json::Value& body) override {
    Script script;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the script runs, so a test can see a request whose reply is still being
      // held back.
      requests_.push_back({route, body});
      script = script_;
    }
    // Runs on the requesting thread without the lock; a script that calls requests() or count()
    // would otherwise deadlock.
    return script(route, body);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    // Works on the copy that requests() returns, so the lock is not held during the loop.
    for (const auto& r : requests()) out.push_back(r.route);
    return out;
  }
  int count(const std::string& route) {
    int n = 0;
    for (const auto& r : requests()) n += r.route == route;
    return n;
  }

 private:
  std::mutex mutex_;
  Script script_;
  std::vector<Request> requests_;
};

// An in-memory calling service relaying calls between installations, as far as calls need it.
class Relay {
 public:
  platform::Result<json::Value> handle(const std::string& me, const std::string& route, const json::Value& body) {
    // Held for the whole request, so two installations never see or make half a state change.
    std::lock_guard lock(mutex_);
    if (route == "/v2/call") {
      // Numbering starts at call-1, because the counter is raised before use.
      const std::string id = "call-" + std::to_string(++next_);
      // The offer is kept as compact JSON text, not as an object, and a poll returns it in that
      // form. The answer stays null until /v2/answer stores one the same way.
      calls_[id] = json::Value{{"id", id},
                               {"state", "ringing"},
                               {"caller", me},
                               {"recipient", body["recipient"]},
                               {"offer", json::compact(body["offer"])},
                               {"answer", nullptr}};
      return json::Value{{"call_id", id}};
    }
    if (route == "/v2/poll") {
      // Lists the calls where this installation is caller or recipient, finished ones included
      // with their last state. The order is that of the id strings, so call-10 comes before
      // call-2.
      json::Value calls = json::Value::array();
      for (const auto& [id, c] : calls_)
        if (c["caller"] == me || c["recipient"] == me) calls.push_back(c);
      return json::Value{{"calls", calls}};
    }
    // The routes below act on an existing call. A missing, non-string or unknown call_id ends up
    // at end() and gets call_not_found.
    auto it = body.contains("call_id") && body["call_id"].is_string() ? calls_.find(body["call_id"].get<std::string>())
                                                                        : calls_.end();
    if (it == calls_.end()) return platform::Error(platform::ErrorKind::Service, "call_not_found");
    json::Value& c = it->second;
    // Taken before any change below. Connected, hangup and decline use it so that they cannot
    // overwrite a final state or its reason.
    const bool active = c["state"] == "ringing" || c["state"] == "connecting" || c["state"] == "connected";
    if (route == "/v2/answer") {
      c["answer"] = json::compact(body["answer"]);
      c["state"] = "connecting";
    } else if (route == "/v2/connected") {
      connected_[it->first].insert(me);
      // The set holds installations, not reports: a caller reporting twice still counts as one,
      // and the call becomes connected only when the second side reports.
      if (connected_[it->first].size() == 2 && active) c["state"] = "connected";
    } else if (route == "/v2/hangup") {
      // Hanging up a call that is already over changes nothing and still succeeds.
      if (active) {
        c["state"] = "ended";
        c["reason"] = "hangup";
      }
    } else if (route == "/v2/decline") {
      if (active) {
        c["state"] = "declined";
        c["reason"] = "declined";
      }
    }
    return json::Value::object();
  }

  json::Value entry(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Returns a copy; at() throws for an id the relay never gave out.
    return calls_.at(id);
  }

 private:
  std::mutex mutex_;
  int next_ = 0;
  std::map<std::string, json::Value> calls_;
  std::map<std::string, std::set<std::string>> connected_;
};

// One installation's view of the relay.
class RelayClient : public voice_call::ServiceClient {
 public:
  // The relay is held by reference and must outlive its clients.
  RelayClient(Relay& relay, std::string me) : relay_(relay), me_(std::move(me)) {}
  platform::Result<json::Value> send(const std::string& route, const json::Value& body) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      // Counted before the hook runs, so count() includes a request that the hook is holding back.
      routes_.push_back(route);
      hook = before_;
    }
    // Called on a copy and without the lock, so a hook can block here while the test calls count()
    // or replaces it.
    if (hook) hook(route);
    return relay_.handle(me_, route, body);
  }
  // Runs before each request is relayed, on the requesting thread.
  void before_each(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
  }
  int count(const std::string& route) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : routes_) n += r == route;
    return n;
  }

 private:
  Relay& relay_;
  std::string me_;
  std::mutex mutex_;
  std::vector<std::string> routes_;
  std::function<void(const std::string&)> before_;
};

}  // namespace calls_test
