#include "containers/symbol_map.h"
