#include "containers/date_time.h"
