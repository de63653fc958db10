// The JSON reader: the dynamic parse and the skip agree on every document, what is read writes back to the same
// value, and typed records read without crashing whatever the document holds.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz_support.h"

namespace {

struct Item {
  std::string name;
  std::optional<std::int16_t> level;
  static constexpr std::string_view json_name = "Item";
  static auto json_fields() { return std::tuple{json::field("name", &Item::name), json::field("level", &Item::level)}; }
  friend bool operator==(const Item&, const Item&) = default;
};

struct Record {
  std::string owner;
  std::uint64_t created = 0;
  std::int8_t offset = 0;
  bool on = false;
  double ratio = 0;
  std::vector<Item> items;
  std::map<std::string, std::uint32_t> counts;
  json::Value extra;
  static constexpr std::string_view json_name = "Record";
  static auto json_fields() {
    return std::tuple{json::field("owner", &Record::owner),   json::field("created", &Record::created),
                      json::field("offset", &Record::offset), json::field("on", &Record::on),
                      json::field("ratio", &Record::ratio),   json::field("items", &Record::items),
                      json::field("counts", &Record::counts), json::field("extra", &Record::extra)};
  }
};

std::string outcome(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::text(data, size);

  // Skipping keeps nothing but must accept and refuse exactly what parsing does, with the same message.
  json::Parser skipper(text);
  platform::Status skipped = skipper.skip_value();
  if (skipped) skipped = skipper.finish();
  auto parsed = json::parse(text);
  const std::string parse_outcome = parsed ? std::string("ok") : parsed.error().message();
  fuzz_support::check(outcome(skipped) == parse_outcome, "skip and parse differ", outcome(skipped) + " / " + parse_outcome);

  if (parsed) {
    // Written out and read again, a value is the same value.
    auto again = json::parse(json::compact(*parsed));
    fuzz_support::check(again && *again == *parsed, "compact output does not read back", text);
  }

  auto record = json::read<Record>(text);
  if (record) {
    auto again = json::read<Record>(json::compact(json::encode(*record)));
    fuzz_support::check(again && again->owner == record->owner && again->items == record->items &&
                            again->counts == record->counts && again->extra == record->extra,
                        "a record does not read back", text);
  } else {
    // Messages stay short whatever the document holds.
    fuzz_support::check(record.error().message().size() < 1000, "long message", record.error().message());
  }
  (void)json::read<std::vector<std::optional<bool>>>(text);
  (void)json::read<std::map<std::string, std::int64_t>>(text);
  return 0;
}
