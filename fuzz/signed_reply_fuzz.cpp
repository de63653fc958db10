// Replies of the calling service to signed requests: the status and body as received, then what the worker and
// the call read from them (call entries, offers and answers, the contact list).
#include <cstdint>
#include <string>

#include "calling/description.h"
#include "calling/view.h"
#include "contacts/pairing.h"
#include "core/signed_request.h"
#include "fuzz_support.h"

namespace {

constexpr long kStatuses[] = {200, 201, 204, 299, 300, 302, 400, 401, 404, 409, 429, 500};

void read_description(const json::Value& entry, const char* key) {
  auto it = entry.find(key);
  if (it != entry.end() && it->is_string()) (void)voice_call::parse_description(it->get_ref<const std::string&>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Input in(data, size);
  const long status = kStatuses[in.byte() % std::size(kStatuses)];
  auto reply = signed_request::reply_value(status, in.rest());
  if (!reply) {
    fuzz_support::check(reply.error().message().size() < 1000 || reply.error().kind() == platform::ErrorKind::Service,
                        "long message", reply.error().message());
    return 0;
  }
  fuzz_support::check(status >= 200 && status <= 299, "a failing status gave a value");
  if (!reply->is_object()) return 0;
  auto calls = reply->find("calls");
  if (calls != reply->end() && calls->is_array()) {
    for (const json::Value& entry : *calls) {
      (void)voice_call::active(entry);
      if (!entry.is_object()) continue;
      read_description(entry, "offer");
      read_description(entry, "answer");
    }
  }
  auto contacts = reply->find("contacts");
  if (contacts != reply->end()) (void)pairing::checked(*contacts, fuzz_support::kOwnSeat);
  return 0;
}
