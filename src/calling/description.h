#pragma once

#include <string_view>

#include "core/json.h"
#include "platform/webrtc.h"

// Session descriptions as they travel through the calling service: {"sdp", "type"} objects, handed back
// inside call entries as strings holding that JSON text.
namespace voice_call {

json::Value description_json(const platform::webrtc::SessionDescription& description);

// Fails with the reader's message.
platform::Result<platform::webrtc::SessionDescription> parse_description(std::string_view text);

}  // namespace voice_call
