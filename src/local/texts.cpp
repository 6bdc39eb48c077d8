#include "texts.hpp"

namespace sv_app::texts {

// ---------------------------------------------------------------- bridge and window

}  // namespace sv_app::texts
