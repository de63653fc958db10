/*
 * Writes up to three JSON files per call, told apart by the endings ".json", "-exit.json" and
 * "-result.json". Each writer starts from base, adds its own fields and hands the object to
 * write_file, which checks the id, prepares the folder and replaces an earlier file of the same
 * name. The counters file is written when the call's Diagnostic is destroyed, so it holds the
 * totals of that moment.
 */
#include "calling/diagnostics.h"

#include <string_view>

#include "core/build_settings.h"
#include "core/json.h"
#include "core/local_settings.h"
#include "platform/fs.h"

namespace voice_call {

namespace {

void write_file(const std::string& call_id, const char* suffix, const json::Value& body) {
  if (!usable_call_id(call_id)) return;
  auto dir = diagnostics_directory();
  if (!dir) return;
  (void)platform::fs::create_directories(*dir);
  std::string text;
  // Diagnostic's destructor reaches this code, and an exception leaving a destructor would end the
  // process. Text that cannot be serialised therefore costs only the file.
  try {
    text = json::pretty(body);
  } catch (const std::exception&) {
    return;
  }
  (void)platform::fs::overwrite_file(*dir / (call_id + suffix), text);
}

json::Value base(const std::string& call_id) {
  json::Value v = json::Value::object();
  v["audio_recording_saved"] = false;
  v["build"] = SECURE_TOLLVANE_BUILD_LABEL;
  v["call_id"] = call_id;
  return v;
}

}  // namespace

bool usable_call_id(const std::string& call_id) {
  // These two names contain no forbidden character, so the loop below would let them through.
  if (call_id == "." || call_id == "..") return false;
  // Separators, control bytes (NUL included, which would cut the name short) and what a Windows file name
  // cannot hold: such an id names no file of its own.
  for (unsigned char c : call_id) {
    // The byte is unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fail this test.
    if (c < 0x20) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::filesystem::path> diagnostics_directory() {
  auto data = local_settings::data_directory();
  if (!data) return std::nullopt;
  return *data / "Voice" / "Diagnostics";
}

void write_call_exit(const std::string& call_id, const std::string& exit_kind, const std::optional<std::string>& error,
                     const std::string& connection_state) {
  json::Value v = base(call_id);
  v["connection_state"] = connection_state;
  // The key is present either way, with null for a call that ended without an error.
  v["error"] = error ? json::Value(*error) : json::Value(nullptr);
  v["exit_kind"] = exit_kind;
  write_file(call_id, "-exit.json", v);
}

void write_diagnostic(const std::string& call_id, const Counts& c) {
  json::Value v = base(call_id);
  v["counters"] = json::Value{{"concealed", c.concealed},     {"decoded_samples", c.decoded_samples},
                              {"duplicates_or_late", c.duplicates_or_late}, {"nonzero_samples", c.nonzero_samples},
                              {"received", c.received},       {"sent", c.sent}};
  v["owner_observed_speech"] = "NOT_RECORDED";
  write_file(call_id, ".json", v);
}

void write_call_result(const std::string& call_id, const std::string& state, const std::string& reason) {
  json::Value v = base(call_id);
  v["reason"] = reason;
  v["state"] = state;
  write_file(call_id, "-result.json", v);
}

Diagnostic::~Diagnostic() {
  if (!counts_) return;
  // Held through the file write, so a media task that is still counting waits until the file is
  // done.
  std::lock_guard lock(counts_->mutex);
  write_diagnostic(call_id_, counts_->counts);
}

}  // namespace voice_call
