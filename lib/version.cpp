// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"

#include "heightfield_version.h"

// Reports the HEIGHTFIELD_VERSION this library was compiled with, whatever header callers have.
const char* heightfield_version() { return HEIGHTFIELD_VERSION; }
