// The lobby natives' view of the lobby screen and its replay viewer (kept with the lobby screen).
#pragma once

#include "game/qorvale/frontend/lobby_screen_view.h"
