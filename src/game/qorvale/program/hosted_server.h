#pragma once

#include "game/qorvale/game_links.h"

namespace NZyrEngine
{
// The client program's maker of the hosted match server: a CQorServer of the game over the front end's UDP
// broadcaster and online lobby (through the server's lobby adapter, owned with it), offline for
// kServerModeOffline. Null without a running game or a front-end broadcaster.
CQorServerLink* MakeHostedServer(int mode);
} // namespace NZyrEngine
