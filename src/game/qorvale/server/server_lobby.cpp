// The lobby queries of the match server; the online identity they use is the online services'.
#include "game/qorvale/server/server_lobby.h"
