#pragma once

#include <string>
#include <vector>

// The legacy window's saved contacts: which files of the contacts folder count, read strictly. desktop's, in the
// contacts library beside voice_call's callable contacts, which read the same folder by rules of their own.
namespace desktop {

// The contacts folder as the list shows it: the other seats in byte order without duplicates, and whether
// any entry could not be taken.
struct SavedContacts {
  std::vector<std::string> seats;
  bool problem = false;
};
// Anything that is not a plain, small, valid relationship record of this installation (a link, a folder, a FIFO,
// a longer file, another schema, another seat's record) is noted as a problem and left out.
SavedContacts read_saved_contacts();

}  // namespace desktop
