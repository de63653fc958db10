#pragma once

#include "core/entry.h"

// The roles that request a signed introduction of this installation, or scan one with the camera.
namespace console_roles {

entry::Outcome introduction();
entry::Outcome add_tollvane();
entry::Outcome scan_tollvane();

}  // namespace console_roles
