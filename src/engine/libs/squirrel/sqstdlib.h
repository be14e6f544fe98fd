#pragma once
// Standard libraries of the script language. Each register function adds its functions (and
// constants) to the table on top of the stack, which stays there.

#include "squirrel/squirrel.h"

SQRESULT sqstd_register_mathlib(HSQUIRRELVM v);
SQRESULT sqstd_register_stringlib(HSQUIRRELVM v);
SQRESULT sqstd_register_bloblib(HSQUIRRELVM v);
SQRESULT sqstd_register_systemlib(HSQUIRRELVM v);
SQRESULT sqstd_register_iolib(HSQUIRRELVM v);
SQRESULT sqstd_getblob(HSQUIRRELVM v, SQInteger idx, SQUserPointer* ptr); // the blob's bytes (in place)
SQInteger sqstd_getblobsize(HSQUIRRELVM v, SQInteger idx);                // its length, SQ_ERROR if no blob
