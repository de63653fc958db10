#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The calling window's two-press confirmation before a rename is saved.
namespace contact_rename {

class RenameConfirmation {
 public:
  // True on the second press with the same seat id and name (and disarms); otherwise arms with them.
  bool confirm(std::string_view seat_id, std::string_view name);
  void clear() { armed_.reset(); }

 private:
  std::optional<std::pair<std::string, std::string>> armed_;
};

}  // namespace contact_rename
