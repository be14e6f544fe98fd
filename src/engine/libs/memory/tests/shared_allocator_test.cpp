#include "memory/shared_allocator.h"
#include <gtest/gtest.h>
