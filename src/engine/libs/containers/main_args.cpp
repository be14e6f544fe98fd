#include "containers/main_args.h"
