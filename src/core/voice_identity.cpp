/*
 * Loads the device's identity from disk, or creates it on a first run, and sends signed requests
 * with it. Identity::prepare() handles three files in a fixed order: the installation id, the
 * protected key seed, and a binding file that ties the two together. A file is created only while
 * the files after it in that order are absent too, so a gap in an older profile is reported and
 * not filled. The seed passes through crypt() in both directions, and the loaded parts end up in
 * one Parts object that send() uses for each request.
 */
#include "core/voice_identity.h"

#include <sys/stat.h>

#include <sodium.h>

#include <array>
#include <chrono>

#include "core/local_settings.h"
#include "core/service_settings.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/protect.h"
#include "platform/random.h"

namespace voice_identity {

using platform::Error;
using platform::ErrorKind;
namespace fs = platform::fs;
using signed_request::SigningKey;

namespace {

constexpr std::size_t kMaxProtectInput = 0xFFFFFFFFull;

// Present means its metadata can be read; any failure counts as absent.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link whose target is gone counts as absent too.
  return ::stat(path.c_str(), &st) == 0;
}

// Creates "device-key.dpapi" through a temporary file and a hard link; losing the race to another process
// is fine, its key is the one loaded afterwards.
platform::Status create_key_file(const std::filesystem::path& voice, const std::filesystem::path& key_path) {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Error::other("Device key generation failed");
  std::array<unsigned char, 32> seed{};
  platform::random_bytes(seed.data(), seed.size());
  auto blob = crypt(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), true);
  // Wiped before the result is checked, so the plain seed is cleared on the failure path as well.
  platform::wipe(seed.data(), seed.size());
  if (!blob) return blob.error();

  // The temporary file sits in the folder of the key because a hard link cannot cross file
  // systems; the random name keeps two processes from writing the same file.
  auto tmp = voice / (platform::uuid_v4() + ".tmp");
  {
    auto file = fs::File::create_new(tmp);
    if (!file) return file.error();
    // Each step runs only if the one before it succeeded, so `s` keeps the first failure. The
    // bytes are flushed before the link is made, so the final name does not appear ahead of its
    // content.
    platform::Status s = file->write_all(*blob);
    if (s) s = file->sync();
    if (s) s = file->close();
    if (!s) {
      (void)fs::remove_file(tmp);
      return s;
    }
  }
  // A hard link fails when the name exists, where a rename would replace the key already there.
  auto linked = fs::hard_link(tmp, key_path);
  (void)fs::remove_file(tmp);
  // A key that was linked is in place, also when flushing the folder afterwards failed.
  if (!linked && linked.error().kind() != ErrorKind::AlreadyExists) return linked.error();
  return {};
}

Result<SigningKey> load_key(const std::filesystem::path& key_path) {
  auto blob = fs::read_file(key_path);
  if (!blob) return blob.error();
  auto plain = crypt(*blob, false);
  if (!plain) return plain.error();
  // Checked before the copy, because the array below has room for exactly 32 bytes.
  if (plain->size() != 32) {
    platform::wipe(*plain);
    return Error::other("Device key invalid; recovery required");
  }
  std::array<unsigned char, 32> seed{};
  std::copy(plain->begin(), plain->end(), seed.begin());
  platform::wipe(*plain);
  return SigningKey::from_seed(seed);
}

std::string key_text(const SigningKey& key) {
  auto pk = key.public_key();
  return platform::base64::encode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
}

}  // namespace

Result<std::string> crypt(std::string_view bytes, bool protect) {
  if (static_cast<std::uint64_t>(bytes.size()) > kMaxProtectInput)
    return Error(ErrorKind::InvalidInput, "Data to protect must be smaller than 4 GiB");
  return protect ? platform::protect(bytes) : platform::unprotect(bytes);
}

struct Identity::Parts {
  std::string installation_id;
  SigningKey key;
  platform::HttpsClient client;
  std::string origin;
};

Identity::Identity(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here, where Parts is a complete type. A move leaves parts_ null, and the accessors and
// send() dereference it, so a moved-from object may only be assigned to or destroyed.
Identity::Identity(Identity&&) noexcept = default;
Identity& Identity::operator=(Identity&&) noexcept = default;
Identity::~Identity() = default;  // the key wipes itself

const std::string& Identity::installation_id() const { return parts_->installation_id; }
std::string Identity::public_key() const { return key_text(parts_->key); }

Result<Identity> Identity::prepare(std::stop_token stop) {
  auto data = local_settings::data_directory();
  if (!data) return data.error();
  const auto voice = *data / "Voice";
  const auto beta = *data / "Beta";
  const auto id_path = beta / "installation-id.txt";
  const auto key_path = voice / "device-key.dpapi";
  const auto binding_path = voice / "device-binding.json";

  // A key or binding without an id means a damaged profile, not a first run; a new id would not
  // match the saved binding.
  if (!present(id_path)) {
    if (present(key_path) || present(binding_path))
      return Error::other(
          "Installation identity is missing. Restore the existing profile; setup will not create a replacement.");
    if (auto s = local_settings::publish_new(id_path, "install-" + platform::uuid_v4() + "\n"); !s) return s.error();
  }
  auto installation_id = local_settings::load_installation_id();
  if (!installation_id) return installation_id.error();
  // create_key_file() writes its temporary file into this folder, so it must exist first.
  if (auto s = fs::create_directories(voice); !s) return s.error();

  if (!present(key_path)) {
    // With id and key present but no binding, as after a first run cut short, setup simply goes
    // on. A binding without its key stops here, since a fresh key would have another public key
    // and fail the comparison below.
    if (present(binding_path))
      return Error::other(
          "The saved device key is missing. Restore this Windows user profile; setup will not replace your "
          "identity.");
    if (auto s = create_key_file(voice, key_path); !s) return s.error();
  }
  auto key = load_key(key_path);
  if (!key) return key.error();

  // Built from the values just loaded; it is both the content of a new binding file and the value
  // an existing one must equal.
  json::Value binding = json::Value::object();
  binding["installation_id"] = *installation_id;
  binding["public_key_b64"] = key_text(*key);
  if (!present(binding_path)) {
    if (auto s = local_settings::publish_new(binding_path, json::compact(binding)); !s) return s.error();
  } else {
    auto bytes = fs::read_file(binding_path);
    if (!bytes) return bytes.error();
    auto existing = json::parse(*bytes);
    if (!existing) return existing.error();
    // Parsed values are compared, not text, so spacing in the file does not matter.
    if (*existing != binding) return Error::other("Device identity mismatch. Restore the original installation and key.");
  }

  platform::HttpsSettings settings;
  // A signed request goes to the configured origin and does not follow a reply to another address.
  settings.follow_redirects = false;
  settings.total_timeout = std::chrono::seconds(8);
  settings.stop = std::move(stop);
  auto client = platform::HttpsClient::create(service_settings::with_trust(settings));
  if (!client) return client.error();

  return Identity(std::make_unique<Parts>(Parts{std::move(*installation_id), std::move(*key), std::move(*client),
                                                service_settings::service_origin()}));
}

Result<json::Value> Identity::send(std::string_view route, const json::Value& body) {
  return signed_request::send(parts_->client, parts_->origin, parts_->key, parts_->installation_id, route, body);
}

Result<json::Value> Identity::request(std::string_view route, const json::Value& body) { return send(route, body); }

}  // namespace voice_identity
