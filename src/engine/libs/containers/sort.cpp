#include "containers/sort.h"
