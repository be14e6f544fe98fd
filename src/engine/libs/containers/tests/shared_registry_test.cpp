#include "containers/shared_registry.h"

#include <gtest/gtest.h>
