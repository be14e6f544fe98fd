#pragma once
// Standard libraries of the script language. Each register function adds its functions (and
// constants) to the table on top of the stack, which stays there.

#include "squirrel/squirrel.h"

SQRESULT sqstd_register_mathlib(HSQUIRRELVM v);
SQRESULT sqstd_register_stringlib(HSQUIRRELVM v);
