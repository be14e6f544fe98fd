#include "containers/logging.h"
