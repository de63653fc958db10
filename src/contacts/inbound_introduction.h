#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "contacts/inbound_introduction_relationship.h"
#include "contacts/zel_introduction.h"
#include "platform/result.h"

// An introduction someone else sent, arrived as a file: presented (read, verified, reported), declined (the
// same, keeping nothing) or accepted (recorded as a contact relationship file).
namespace inbound_introduction {

struct PresentedIntroduction {
  zel_introduction::ZelAuthorizedIntroduction introduction;
  // Exactly as the caller gave it.
  std::filesystem::path path;
  // SHA-256 of the file's bytes as read, 64 lower-case hexadecimal digits.
  std::string sha256;
};

struct AcceptedIntroduction {
  ContactRelationship relationship;
  std::filesystem::path path;
};

// Reads the whole file and verifies it with the built-in issuer key at the current time. Any seat may be
// introduced, this installation's own included. A verification failure reads
// "REMOTE_INTRODUCTION_VERIFY_FAILED:<cause>"; reading and JSON errors are passed on unchanged.
platform::Result<PresentedIntroduction> present_introduction(const std::filesystem::path& path);

// Exactly present_introduction: declining stores, moves and deletes nothing.
platform::Result<PresentedIntroduction> decline_introduction(const std::filesystem::path& path);

// Presents the file, then creates the relationship file of this installation and the introducing seat as a
// new file in the contacts folder. An introduction of this installation itself fails with
// "SELF_CONTACT_NOT_PERMITTED"; an existing relationship of the pair fails with the already-exists error and
// stays as it is.
platform::Result<AcceptedIntroduction> accept_introduction(const std::filesystem::path& path);

// "contact-" and the first 32 hex digits of SHA-256 over the domain text, a zero byte and both seats (smaller
// first in byte order), each after its length as 8 big-endian bytes. The same for both sides of a pair.
std::string contact_id(std::string_view x, std::string_view y);

}  // namespace inbound_introduction
