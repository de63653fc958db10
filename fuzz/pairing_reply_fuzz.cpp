// Pairing and pending-invitation replies of the service, applied to a real data folder: the contact sync, the
// status of a pending code and the confirmation of a revoke. The folder is set back before every input.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "core/local_settings.h"
#include "core/signed_request.h"
#include "fuzz_support.h"

namespace {

std::filesystem::path root;
std::filesystem::path app;

const std::string kPending =
    R"({"owner":")" + std::string(fuzz_support::kOwnSeat) +
    R"(","rows":[{"code":"code-1","expires":-5,"invitation_id":"inv-1","known_peers":["p-old"],"label":" Ann ",)"
    R"("state":"pending"},{"code":"code-2","expires":9,"invitation_id":"inv-2","known_peers":[],"label":"Bo",)"
    R"("state":"expired"}],"schema":1})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = fuzz_support::temporary_folder();
  app = root / "SecureTollvane";
  std::filesystem::create_directories(root / "run");
  setenv("LOCALAPPDATA", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  fuzz_support::check(local_settings::write(app / "Beta" / "installation-id.txt", fuzz_support::kOwnSeat).ok(),
                      "no installation id");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ignored;
  std::filesystem::remove(app / "Voice" / "paired-contacts.json", ignored);
  std::filesystem::remove_all(app / "Contacts", ignored);
  fuzz_support::check(local_settings::write(app / "Voice" / "pending-invitations.json", kPending).ok(),
                      "cannot reset the pending file");

  auto reply = signed_request::reply_value(200, fuzz_support::text(data, size));
  if (!reply) return 0;
  const auto synced = pairing::sync(fuzz_support::kOwnSeat, *reply);
  auto names = pairing::names();
  // A contact list that synced is what the cache gives back.
  if (synced && reply->is_object() && reply->contains("contacts"))
    fuzz_support::check(names && *names == *pairing::checked((*reply)["contacts"], fuzz_support::kOwnSeat),
                        "the cache differs from the synced contacts");
  (void)pending_contacts::apply("code-1", *reply);
  (void)pending_contacts::apply("code-2", *reply);
  (void)pending_contacts::forget_after_revoke("code-2", *reply);
  auto rows = pending_contacts::load();
  fuzz_support::check(rows.ok(), "the pending file no longer reads", rows ? "" : rows.error().text());
  (void)pending_contacts::summary();
  return 0;
}
