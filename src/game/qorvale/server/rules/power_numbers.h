// Numbers of the powers configuration, as the powers and the player mechanics read them.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CQorServer;

// The number at the power's entry followed by key (such as "|duration") in the server's powers configuration: a
// real or an integer; 0 for anything else or nothing.
f32 PowerNumber(CQorServer* server, CSymbol64 power, const char* key);
} // namespace NZyrEngine
