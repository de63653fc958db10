#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

// The desktop clipboard (the X11 CLIPBOARD selection) as UTF-8 text.
//
// X11 keeps no clipboard contents of its own: the owning window serves each paste, and the text is gone when the
// owner exits. So a write hands the text to a holder: a small forked process, detached from the caller's session,
// pipes and locks, that serves the text until another program takes the clipboard or the display goes away.
namespace platform::clipboard {

// The message of the failures that have no display to talk to (no DISPLAY, or a display that refuses us).
inline constexpr std::string_view kNoDisplayWord = "DISPLAY_NOT_AVAILABLE";

// The longest text a holder serves: it answers in one property change, within the core request size.
inline constexpr std::size_t kMaxHeldBytes = 200000;

// Exclusive use of the display's clipboard among this user's processes of the application. X11 has no clipboard lock, so
// this only keeps our own writers and readers from interleaving; other programs are not held back by it.
Result<std::optional<NamedMutex>> try_lock();

// A forked holder process that is connected to the display and has its window, ready to take the clipboard.
class Holder {
 public:
  // Forks the holder with its own copy of `text` (UTF-8, at most kMaxHeldBytes) and waits up to `timeout` until
  // it is connected. Fails when the process cannot be made or the display does not accept it (kNoDisplayWord
  // when there is no display to reach).
  static Result<Holder> start(std::string_view text, std::chrono::milliseconds timeout);

  // Makes the holder the clipboard's owner; from then on it serves on its own and this object lets it go.
  // Fails when the display did not give it the selection.
  Status take(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }

  Holder(Holder&& other) noexcept;
  Holder& operator=(Holder&& other) noexcept;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // A holder that never took the clipboard ends.
  ~Holder();

 private:
  Holder(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  void abandon();
  UniqueFd fd_;
  pid_t pid_ = -1;
};

// What the clipboard held when it was read.
struct Read {
  enum class Outcome {
    Text,      // `bytes` is the owner's text, as UTF-8 (Latin-1 owners are converted)
    NoText,    // nobody owns the clipboard, or the owner offers no text
    TooLarge,  // the owner's text is over the reader's limit
    NoAnswer,  // the owner did not answer in time
  };
  Outcome outcome = Outcome::NoText;
  std::string bytes;
};

// Asks the clipboard's owner for its text, taking at most `max_bytes` and waiting at most `timeout` for each
// answer. Fails only when the display cannot be reached, with kNoDisplayWord.
Result<Read> read_text(std::size_t max_bytes, std::chrono::milliseconds timeout);

}  // namespace platform::clipboard
