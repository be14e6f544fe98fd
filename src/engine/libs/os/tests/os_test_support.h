#pragma once

// The shared test helpers (scratch folders, environment scopes, death-test folders, error database fixtures) live
// in containers/testing, where every library's tests can reach them; this name stays for tests above the platform
// layer that still include it.
#include "containers/testing/test_support.h"
