#include "contacts/pending_contacts_store_lock.h"

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/local_settings.h"

namespace pending_contacts {

namespace {

// This thread's hold on the named mutex: the outermost guard owns it, inner guards only count.
struct Hold {
  int depth = 0;
  std::optional<platform::NamedMutex> mutex;
};
thread_local Hold hold;

// One lock per data folder, however the environment names it: a digest of the resolved folder joins the name,
// so two installations on one account stay independent and one installation never has two locks.
std::string lock_name() {
  std::string name = StoreLock::kName;
  auto folder = local_settings::data_directory();
  if (!folder) return name;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(*folder, ec);
  const std::string text = (ec ? folder->lexically_normal() : resolved).string();
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     nullptr, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  name += '-';
  for (unsigned char b : digest) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

}  // namespace

platform::Result<StoreLock> StoreLock::acquire() {
  if (hold.depth > 0) {
    ++hold.depth;
    return StoreLock();
  }
  // In the user's folder, not the session's: the lock guards files, which every process of the user shares.
  auto mutex = platform::NamedMutex::acquire_for_in(platform::NamedMutex::user_folder(), lock_name(),
                                                    std::chrono::milliseconds(kWaitMs));
  if (!mutex) return mutex.error();
  if (!*mutex) return platform::Error::other("Invitation storage busy; retry");
  hold.mutex = std::move(**mutex);
  hold.depth = 1;
  return StoreLock();
}

StoreLock::~StoreLock() {
  if (!active_) return;
  if (--hold.depth == 0) hold.mutex.reset();
}

}  // namespace pending_contacts
