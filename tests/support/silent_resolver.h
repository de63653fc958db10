#pragma once

// The name servers of /etc/resolv.conf taken over inside the test's own loopback-only network namespace
// (scripts/netns-run.sh): each address is put on loopback there and held on port 53 by sockets that take every
// query and never answer, so any lookup of a name that is not in /etc/hosts waits for the resolver's whole
// time-out. Nothing leaves the namespace, and no other program's server is asked.

#include <vector>

namespace test_support {

// A name no hosts file holds; looking it up asks the name servers.
inline constexpr const char* kUnansweredName = "never-answered.tollvane.test";

class SilentResolver {
 public:
  SilentResolver();
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Whether every name server is held (only inside a network namespace of the test's own).
  bool ready() const { return ready_; }
  // Drops the queries that arrived so far, so that asked() tells of the next one.
  void forget();
  // Whether a query has arrived and waits, unanswered.
  bool asked() const;

 private:
  std::vector<int> sockets_, udp_;
  bool ready_ = false;
};

}  // namespace test_support
