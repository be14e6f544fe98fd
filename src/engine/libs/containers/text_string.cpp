#include "containers/text_string.h"
