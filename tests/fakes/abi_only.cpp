// A component library that stops after the version check: every other symbol
// of the contract is missing, for the loader's missing-symbol test.
#include "sv_local_api.h"

extern "C" SV_LOCAL_EXPORT int sv_local_abi_version(void) { return 1; }
