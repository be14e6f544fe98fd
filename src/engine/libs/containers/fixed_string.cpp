#include "containers/fixed_string.h"
