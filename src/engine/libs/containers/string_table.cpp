#include "containers/string_table.h"
