#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The small JSON files a call leaves in "Voice/Diagnostics": how it ended and how much audio flowed.
// Written best effort: a failure to write never reaches the call.
namespace voice_call {

struct Counts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t decoded_samples = 0;
  std::uint64_t nonzero_samples = 0;
  std::uint64_t concealed = 0;
  std::uint64_t duplicates_or_late = 0;
};

// One per call, shared by the media tasks, the session and the call's Diagnostic.
struct SharedCounts {
  std::mutex mutex;
  Counts counts;
};

// The call id names files only when it is a plain file name: no separator, control byte or other byte a file
// name cannot hold.
bool usable_call_id(const std::string& call_id);

// "Voice/Diagnostics" of the application-data folder, or none when that folder is unknown.
std::optional<std::filesystem::path> diagnostics_directory();

void write_call_exit(const std::string& call_id, const std::string& exit_kind, const std::optional<std::string>& error,
                     const std::string& connection_state);
// Callers hold the counts' lock.
void write_diagnostic(const std::string& call_id, const Counts& counts);
void write_call_result(const std::string& call_id, const std::string& state, const std::string& reason);

// Writes the call's counters file when released, whatever path the call leaves by.
class Diagnostic {
 public:
  Diagnostic(std::string call_id, std::shared_ptr<SharedCounts> counts)
      : call_id_(std::move(call_id)), counts_(std::move(counts)) {}
  ~Diagnostic();
  Diagnostic(const Diagnostic&) = delete;
  Diagnostic& operator=(const Diagnostic&) = delete;

 private:
  std::string call_id_;
  std::shared_ptr<SharedCounts> counts_;
};

}  // namespace voice_call
