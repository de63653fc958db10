/*
 * Holds one armed pair: pressing A, B, B confirms on the third press, because B replaced A.
 */
#include "contacts/contact_rename.h"

namespace contact_rename {

bool RenameConfirmation::confirm(std::string_view seat_id, std::string_view name) {
  if (armed_ && armed_->first == seat_id && armed_->second == name) {
    armed_.reset();
    return true;
  }
  armed_.emplace(std::string(seat_id), std::string(name));
  return false;
}

}  // namespace contact_rename
