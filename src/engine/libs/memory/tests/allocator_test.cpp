#include "memory/allocator.h"
#include <gtest/gtest.h>
