#include "platform/protect.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <atomic>
#include <stop_token>

#include "platform/base64.h"
#include "platform/g_owned.h"
#include "platform/named_mutex.h"
#include "platform/owned_thread.h"
#include "platform/random.h"

namespace platform {

TOLLVANE_G_RELEASE(SecretService, g_object_unref);

namespace {

constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeyIdSize = 16;
// Envelope: magic, version, key id, nonce, then ciphertext and tag. Magic, version and key id are
// authenticated as additional data.
constexpr std::string_view kMagic = "STVP";
constexpr unsigned char kVersion = 1;
// 21 bytes: magic at 0, version at 4, key id at 5. The 24-byte nonce follows at 21 and the
// ciphertext at 45, so with the 16-byte tag even an empty secret makes a blob of 61 bytes.
constexpr std::size_t kHeaderSize = 4 + 1 + kKeyIdSize;
constexpr std::uint64_t kMaxInput = 0xFFFFFFFFull;
constexpr auto kServiceTimeout = std::chrono::seconds(5);

const SecretSchema* schema() {
  static const SecretSchema s = {"org.securetollvane.ProtectionKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}
// Part of what finds the stored key: with another value here `lookup` would miss it, and `protect`
// would make a new key that cannot open existing blobs.
constexpr const char* kPurpose = "device-data-protection-v1";

// The wrapping key, wiped when dropped.
struct WrappingKey {
  std::array<unsigned char, kKeySize> bytes{};
  ~WrappingKey() { sodium_memzero(bytes.data(), bytes.size()); }
  // A 16-byte BLAKE2b hash of the key, with the fixed context as the hash key. Blobs carry it in
  // the clear to tell which key sealed them; a change to context or length would make existing
  // blobs look foreign.
  std::array<unsigned char, kKeyIdSize> id() const {
    std::array<unsigned char, kKeyIdSize> out{};
    static constexpr unsigned char context[] = "secure-tollvane key id";
    crypto_generichash(out.data(), out.size(), bytes.data(), bytes.size(), context, sizeof context - 1);
    return out;
  }
};

Error service_error(const char* what, const GError* e) {
  return Error::system(ErrorKind::System,
                       std::string("Secret Service unavailable (") + what + "): " + (e ? e->message : "no reply"),
                       e ? static_cast<std::uint32_t>(e->code) : 0u);
}

Error timeout_error() {
  // ERROR_TIMEOUT, as the system would report a call that did not complete.
  return Error::system(ErrorKind::System,
                       "Secret Service did not answer within 5 seconds (the keyring is locked or waits for a prompt)",
                       0x000005B4u);
}

// How one Secret Service call ended besides its own result.
struct Cut {
  bool timed_out = false;  // the time limit cancelled it
  bool stopped = false;    // the caller's stop cancelled it
  std::optional<Error> failure;  // it could not be made
};

// Runs one blocking libsecret call with a cancellable that a watchdog cancels after the time limit, so a locked
// keyring that wants to prompt can never hang the caller, and that the caller's stop cancels at once. A call
// that was not made returns the value-initialised result.
template <class F>
auto with_time_limit(const std::stop_token& stop, Cut& cut, F&& call) {
  cut = Cut{};
  decltype(call(nullptr)) result{};
  if (stop.stop_requested()) {
    cut.stopped = true;
    return result;
  }
  GOwned<GCancellable> owned_cancellable(g_cancellable_new());
  GCancellable* cancellable = owned_cancellable.get();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto watchdog = OwnedThread::start([cancellable, timed_out](std::stop_token ended) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Woken early only by the end of the call (the watchdog's own stop).
    cv.wait_for(lock, ended, kServiceTimeout, [] { return false; });
    if (ended.stop_requested()) return;
    timed_out->store(true);
    g_cancellable_cancel(cancellable);
  });
  if (!watchdog) {
    cut.failure = Error::system(ErrorKind::System, "Secret Service call could not start: " + watchdog.error().text(),
                                0x000005AAu);  // ERROR_NO_SYSTEM_RESOURCES
    return result;
  }
  {
    std::stop_callback on_stop(stop, [cancellable] { g_cancellable_cancel(cancellable); });
    result = call(cancellable);
  }
  watchdog->join();
  cut.stopped = stop.stop_requested();
  cut.timed_out = !cut.stopped && timed_out->load();
  return result;
}

// The error of a call that was cut off, if it was.
std::optional<Error> cut_error(const Cut& cut, const char* what) {
  if (cut.failure) return cut.failure;
  if (cut.stopped) return stopped(std::string("The Secret Service ") + what);
  if (cut.timed_out) return timeout_error();
  return std::nullopt;
}

// Found: the key is filled in. Not stored yet: neither found nor an error.
struct Lookup {
  bool found = false;
  std::optional<Error> error;
};

// A lookup that finds nothing may mean a locked keyring: its items are listed but their secrets withheld.
bool stored_but_locked(const std::stop_token& stop) {
  Cut cut;
  return with_time_limit(stop, cut, [](GCancellable* c) {
    GError* e = nullptr;
    GOwned<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, c, &e));
    GOwned<GError> service_failure(std::exchange(e, nullptr));
    bool locked = false;
    if (service != nullptr) {
      GOwned<GHashTable> attributes(secret_attributes_build(schema(), "purpose", kPurpose, nullptr));
      GList* items = secret_service_search_sync(service.get(), schema(), attributes.get(), SECRET_SEARCH_ALL, c, &e);
      GOwned<GError> search_failure(e);
      for (GList* i = items; i != nullptr; i = i->next) locked = locked || secret_item_get_locked(SECRET_ITEM(i->data));
      // A list of items, each one of ours.
      g_list_free_full(items, g_object_unref);
    }
    return locked;
  });
}

Lookup lookup(WrappingKey& key, const std::stop_token& stop) {
  GError* e = nullptr;
  Cut cut;
  gchar* text = with_time_limit(stop, cut, [&](GCancellable* c) {
    return secret_password_lookup_sync(schema(), c, &e, "purpose", kPurpose, nullptr);
  });
  GOwned<GError> failure(e);
  Lookup out;
  if (auto cut_off = cut_error(cut, "lookup")) {
    out.error = std::move(cut_off);
  } else if (e != nullptr) {
    out.error = service_error("lookup", e);
  } else if (text != nullptr) {
    std::size_t len = 0;
    std::string_view t(text);
    if (sodium_base642bin(key.bytes.data(), key.bytes.size(), t.data(), t.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != kKeySize) {
      out.error = Error::system(ErrorKind::System, "The stored protection key is damaged.", 0x8009000Bu);
    } else {
      out.found = true;
    }
  }
  if (text) secret_password_free(text);  // wipes the text
  if (!out.found && !out.error && stored_but_locked(stop)) {
    out.error = Error::system(ErrorKind::System, "The keyring that holds the data protection key is locked",
                              0x80090016u);
  }
  if (!out.found && !out.error && stop.stop_requested()) out.error = stopped("The Secret Service lookup");
  return out;
}

std::optional<Error> store(const WrappingKey& key, const std::stop_token& stop) {
  std::array<char, sodium_base64_ENCODED_LEN(kKeySize, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), key.bytes.data(), key.bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  GError* e = nullptr;
  Cut cut;
  gboolean ok = with_time_limit(stop, cut, [&](GCancellable* c) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Secure Tollvane data protection key",
                                      text.data(), c, &e, "purpose", kPurpose, nullptr);
  });
  sodium_memzero(text.data(), text.size());
  GOwned<GError> failure(e);
  std::optional<Error> out;
  if (auto cut_off = cut_error(cut, "store")) out = std::move(cut_off);
  else if (!ok || e != nullptr) out = service_error("store", e);
  return out;
}

// Serialises the creation of the wrapping key between processes of this user, so two first runs cannot
// store two different keys one after the other (the second would orphan blobs made under the first). The
// holder makes at most three Secret Service calls, each cut off after kServiceTimeout; a lock held longer than
// that is not held by a key creation that will finish.
constexpr auto kCreationWait = 3 * kServiceTimeout + std::chrono::seconds(5);

Result<NamedMutex> creation_lock(const std::stop_token& stop) {
  auto lock = NamedMutex::acquire_for("Local\\SecureTollvaneProtectionKey",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kCreationWait), stop);
  if (!lock) return lock.error();
  if (!*lock) {
    // ERROR_TIMEOUT, as for a Secret Service call that did not complete.
    return Error::system(ErrorKind::System,
                         "Another process has been creating the data protection key for " +
                             std::to_string(kCreationWait.count()) + " seconds without finishing",
                         0x000005B4u);
  }
  return std::move(**lock);
}

std::optional<Error> load_key(WrappingKey& key, bool create, const std::stop_token& stop) {
  Lookup first = lookup(key, stop);
  if (first.error) return first.error;
  if (first.found) return std::nullopt;
  if (!create) return Error::system(ErrorKind::System, "Key not valid for use in specified state.", 0x8009000Bu);
  auto lock = creation_lock(stop);
  if (!lock) return lock.error();
  Lookup again = lookup(key, stop);
  if (again.error) return again.error;
  if (again.found) return std::nullopt;
  random_bytes(key.bytes.data(), key.bytes.size());
  return store(key, stop);
}

}  // namespace

void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

void wipe(std::string& secret) {
  // Comes before `clear`, which sets the size to 0 and would leave nothing to overwrite.
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

Result<std::string> protect(std::string_view plain, std::stop_token stop) {
  if (static_cast<std::uint64_t>(plain.size()) > kMaxInput)
    return Error(ErrorKind::InvalidInput, "Data to protect must be smaller than 4 GiB");
  if (sodium_init() < 0) return Error::system(ErrorKind::System, "Random generator unavailable", 0x80090020u);
  WrappingKey key;
  if (auto e = load_key(key, true, stop)) return *e;
  auto id = key.id();
  std::string blob(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::copy(kMagic.begin(), kMagic.end(), out);
  out[4] = kVersion;
  std::copy(id.begin(), id.end(), out + 5);
  unsigned char* nonce = out + kHeaderSize;
  random_bytes(nonce, kNonceSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &written,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                                             kHeaderSize, nullptr, nonce, key.bytes.data());
  return blob;
}

Result<std::string> unprotect(std::string_view blob, std::stop_token stop) {
  if (static_cast<std::uint64_t>(blob.size()) > kMaxInput + kHeaderSize + kNonceSize + kTagSize)
    return Error(ErrorKind::InvalidInput, "Data to unprotect must be smaller than 4 GiB");
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  Error invalid = Error::system(ErrorKind::System, "The data is invalid.", 0x0000000Du);
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, 4) != kMagic || in[4] != kVersion)
    return invalid;
  if (sodium_init() < 0) return Error::system(ErrorKind::System, "Random generator unavailable", 0x80090020u);
  WrappingKey key;
  if (auto e = load_key(key, false, stop)) return *e;
  auto id = key.id();
  if (!std::equal(id.begin(), id.end(), in + 5))
    return Error::system(ErrorKind::System, "Key not valid for use in specified state.", 0x8009000Bu);
  const unsigned char* nonce = in + kHeaderSize;
  std::size_t cipher_len = blob.size() - kHeaderSize - kNonceSize;
  std::string plain(cipher_len - kTagSize, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr,
                                                 nonce + kNonceSize, cipher_len, in, kHeaderSize, nonce,
                                                 key.bytes.data()) != 0) {
    wipe(plain);
    return invalid;
  }
  return plain;
}

}  // namespace platform
