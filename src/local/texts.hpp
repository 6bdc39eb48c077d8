// Every message a user reads that the core composes from a failure: the kinds
// the platform backends report are turned into Korean text here and nowhere else.
// Each section belongs to one facility.
#pragma once

#include <string>

namespace sv_app::texts {

// ---------------------------------------------------------------- bridge and window

}  // namespace sv_app::texts
