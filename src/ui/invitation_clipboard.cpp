#include "ui/invitation_clipboard.h"

#include <algorithm>
#include <thread>

#include "core/unicode.h"
#include "platform/clipboard.h"
#include "ui/message_box.h"

namespace invitation_clipboard {

namespace {

namespace clipboard = platform::clipboard;

// Generous for a loaded machine: a holder that needs longer than this is not coming.
constexpr std::chrono::milliseconds kHolderTimeout{5000};
// How long a clipboard owner may take to answer a paste.
constexpr std::chrono::milliseconds kOwnerAnswerTimeout{2000};
// Valid UTF-8 of at most 90,000 UTF-16 units has at most three bytes per unit: anything longer is refused
// without being fetched whole.
constexpr std::size_t kMaxOwnerBytes = (kMaxBlockBytes / 2 - 1) * 3;

}  // namespace

platform::Error fail(std::string_view code_word) { return platform::Error::other(std::string(code_word)); }

namespace {

// Without a display there is no clipboard at all: saying so tells the person what to change, where "busy" or
// "owner failed" would send them retrying.
bool no_display(const platform::Error& e) { return e.message() == clipboard::kNoDisplayWord; }

}  // namespace

Result<platform::NamedMutex> open() {
  for (int attempt = 1;; ++attempt) {
    auto lock = clipboard::try_lock();
    // A lock that cannot be used at all is a fault of its own, not a busy clipboard.
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);
    if (attempt == kOpenTries) return fail(kBusy);
    std::this_thread::sleep_for(kOpenRetryDelay);
  }
}

Status write_text(std::string_view text) {
  if (text.size() > kMaxTextBytes) return fail(kTooLarge);
  // The clipboard's text type is UTF-8: bytes that are not would reach other programs as garbage.
  if (!unicode::is_valid_utf8(text)) return fail(kWriteFailed);
  // The owner outlives this call: a holder process serves the text once this process has gone.
  auto holder = clipboard::Holder::start(text, kHolderTimeout);
  if (!holder) return fail(no_display(holder.error()) ? clipboard::kNoDisplayWord : kOwnerFailed);
  auto lock = open();
  if (!lock) return lock.error();
  if (!holder->take(kHolderTimeout)) return fail(kWriteFailed);
  return {};
}

Result<std::string> read_text() {
  auto lock = open();
  if (!lock) return lock.error();
  auto read = clipboard::read_text(kMaxOwnerBytes, kOwnerAnswerTimeout);
  // A display that cannot be reached is a clipboard that cannot be opened, unless there is none at all.
  if (!read) return fail(no_display(read.error()) ? clipboard::kNoDisplayWord : kBusy);
  switch (read->outcome) {
    case clipboard::Read::Outcome::NoText:
      return fail(kHasNoText);
    case clipboard::Read::Outcome::NoAnswer:
      return fail(kBusy);
    case clipboard::Read::Outcome::TooLarge:
      return fail(kTextSizeInvalid);
    case clipboard::Read::Outcome::Text:
      break;
  }
  if (!unicode::is_valid_utf8(read->bytes)) return fail(kTextInvalid);
  // Measured as the UTF-16 text with its terminating NUL unit, so the limits are those of the text itself.
  std::u16string block = unicode::to_utf16(read->bytes);
  block.push_back(u'\0');
  const std::size_t size = block.size() * 2;
  if (size < kMinBlockBytes || size > kMaxBlockBytes) return fail(kTextSizeInvalid);
  // Text after an embedded NUL is not part of the text.
  auto end = std::find(block.begin(), block.end(), u'\0');
  auto text = unicode::utf16_to_utf8(std::u16string_view(block.data(), static_cast<std::size_t>(end - block.begin())));
  if (!text) return fail(kTextInvalid);
  return std::move(*text);
}

void show_error(bool copy) {
  (void)message_box::show({}, kErrorCaption, copy ? kCopyErrorText : kPasteErrorText, message_box::BoxIcon::Error);
}

}  // namespace invitation_clipboard
