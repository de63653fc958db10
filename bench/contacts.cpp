// Measures the contact reads the calling window and the call worker repeat several times a second:
// the callable contacts over 1,000 relationship files and 200 paired contacts, and a sync whose reply did not
// change.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "contacts/inbound_introduction_relationship.h"
#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "contacts/voice_call_contacts.h"
#include "core/local_settings.h"

namespace {

const std::string kOwnId = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";

// Formats the number twice, in hex in the first group and in decimal in the last: 900 gives
// install-00000384-0000-4000-8000-000000000900. Different numbers therefore give different ids,
// and the 44 characters fit the buffer.
std::string seat(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "install-%08x-0000-4000-8000-%012d", i, i);
  return buf;
}

bool fail(const char* what, const platform::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  return false;
}

// Fills the folder in a fixed order: environment, own id, five codes, relationship files, then the
// first sync. The caller gets back the exact reply that was synced, so that repeating it changes
// nothing.
bool prepare(const std::filesystem::path& root, json::Value& reply) {
  // Set before any contact call, because those calls take no path and would otherwise work outside
  // the temporary folder.
  setenv("LOCALAPPDATA", root.c_str(), 1);
  std::filesystem::create_directories(root / "runtime");
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  auto app = root / "SecureTollvane";
  if (auto s = local_settings::write(app / "Beta" / "installation-id.txt", kOwnId); !s) return fail("id", s.error());
  // A few codes made while there were no contacts yet.
  for (int i = 0; i < 5; ++i) {
    auto s = pending_contacts::add("Invited " + std::to_string(i), "code-" + std::to_string(i), 0,
                                   "other-inv-" + std::to_string(i));
    if (!s) return fail("pending", s.error());
  }
  for (int i = 0; i < 1000; ++i) {
    inbound_introduction::ContactRelationship r;
    r.schema = std::string(inbound_introduction::kRelationshipSchema);
    r.contact_id = "contact-0123456789abcdef0123456789abcdef";
    // The two seats are stored in text order, whichever of them introduced the other. Every id
    // from seat(0) to seat(999) sorts before kOwnId, so here the own seat is always seat_b_id.
    r.seat_a_id = std::min(kOwnId, seat(i));
    r.seat_b_id = std::max(kOwnId, seat(i));
    r.introducing_seat_id = seat(i);
    r.accepted_by_seat_id = kOwnId;
    r.introducing_seat_entitlement_id = "entitlement-" + std::to_string(i);
    r.source_introduction_id = "introduction-" + std::to_string(i);
    r.source_introduction_sha256 = std::string(64, 'a');
    r.accepted_at_unix = 1767225600 + static_cast<std::uint64_t>(i);
    auto file = app / "Contacts" / (seat(i) + ".json");
    if (auto s = local_settings::write(file, inbound_introduction::relationship_file_text(r)); !s)
      return fail("relationship", s.error());
  }
  json::Value contacts = json::Value::array();
  for (int i = 0; i < 200; ++i) {
    // Peers run from 900 to 1099, so the first 100 also have a relationship file and the two
    // sources together give 1,100 distinct seats. The "inv-" ids never match the "other-inv-" ids
    // of the pending codes.
    contacts.push_back({{"peer", seat(900 + i)},
                        {"name", "Paired contact " + std::to_string(i)},
                        {"invitation_ids", {"inv-" + std::to_string(i)}}});
  }
  reply = {{"calls", json::Value::array()}, {"contacts", contacts}};
  if (auto s = pairing::sync(kOwnId, reply); !s) return fail("sync", s.error());
  return true;
}

// Returns the plain mean over all rounds, so one slow round raises the figure. The number of
// rounds must be above zero.
template <class F>
double mean_ms(int rounds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double, std::milli> total = std::chrono::steady_clock::now() - start;
  return total.count() / rounds;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tollvane-bench-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string itself, so the root path can only be taken
  // from it afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  json::Value reply;
  bool ok = prepare(root, reply);
  if (ok) {
    std::size_t count = voice_call::contacts().size();
    std::printf("Callable contacts from 1000 relationship files and 200 paired contacts: %zu seats\n", count);
    double contacts_ms = mean_ms(50, [] { (void)voice_call::contacts(); });
    bool sync_ok = true;
    // The sync stands before && so that it still runs after a failed round; the other way round,
    // later rounds would do no work and lower the mean.
    double sync_ms = mean_ms(500, [&] { sync_ok = pairing::sync(kOwnId, reply) && sync_ok; });
    // Codes made once 1,100 contacts existed carry all of them in "known_peers": the history grows large.
    for (int i = 5; i < 25 && ok; ++i) {
      ok = static_cast<bool>(pending_contacts::add("Invited " + std::to_string(i), "code-" + std::to_string(i), 0,
                                                   "other-inv-" + std::to_string(i)));
    }
    double large_ms = mean_ms(100, [&] { sync_ok = pairing::sync(kOwnId, reply) && sync_ok; });
    if (!sync_ok) ok = false;
    std::printf("callable_contacts_1000_files_200_paired: %.3f ms\n", contacts_ms);
    std::printf("pairing_sync_unchanged_200_contacts: %.3f ms\n", sync_ms);
    std::printf("pairing_sync_unchanged_25_pending_of_1100_known_peers: %.3f ms\n", large_ms);
  }
  std::error_code ec;
  // Also reached when preparation failed. With the error code passed in, a folder that can't be
  // removed does not alter the exit status.
  std::filesystem::remove_all(root, ec);
  return ok ? 0 : 1;
}
