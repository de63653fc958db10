/*
 * Converts session descriptions to and from their JSON form. Parsing goes through
 * DescriptionRecord, so the type arrives as plain text and is matched against the known names only
 * after the JSON itself has been read.
 */
#include "calling/description.h"

namespace voice_call {

namespace {

struct DescriptionRecord {
  std::string type;
  std::string sdp;
  static constexpr std::string_view json_name = "RTCSessionDescription";
  static auto json_fields() {
    return std::tuple{json::field("type", &DescriptionRecord::type), json::field("sdp", &DescriptionRecord::sdp)};
  }
};

}  // namespace

json::Value description_json(const platform::webrtc::SessionDescription& d) {
  return json::Value{{"sdp", d.sdp}, {"type", std::string(platform::webrtc::sdp_type_name(d.type))}};
}

platform::Result<platform::webrtc::SessionDescription> parse_description(std::string_view text) {
  auto record = json::read<DescriptionRecord>(text);
  if (!record) return record.error();
  auto type = platform::webrtc::sdp_type_from_name(record->type);
  if (!type) {
    // The name comes from the parsed text and may be long, so the message quotes only its first
    // part and passes the number of bytes cut to left_out.
    const std::size_t shown = json::shown_length(record->type);
    return platform::Error(platform::ErrorKind::JsonParse,
                           "unknown variant `" + record->type.substr(0, shown) + "`" +
                               json::left_out(record->type.size() - shown) +
                               ", expected one of `offer`, `pranswer`, `answer`, `rollback`, `Unspecified`");
  }
  return platform::webrtc::SessionDescription{*type, std::move(record->sdp)};
}

}  // namespace voice_call
