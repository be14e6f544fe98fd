#include "containers/array.h"

#include <gtest/gtest.h>
