#include "containers/error_db.h"
