#include "containers/text.h"
