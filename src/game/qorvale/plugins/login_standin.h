#pragma once

// The game's login service as it stands on a machine without one: the game's own provider module opens it when
// the host sets the module up, at the front end's default login address (127.0.0.1:47810), so that the login
// connection of a player of this machine connects instead of being refused every 5 s. It keeps no accounts: it
// answers every login request with a refusal, and the front end then plays offline as after any failed login.
// Every other message (keep-alives, profile updates, the matchmaker's requests) is read and left unanswered.
//
// Several programs may run on one machine: each opens the address shared (SO_REUSEPORT), and any of them
// answers; when one ends, the connections it served reconnect to another. A port held by something else leaves
// the service closed (the host then sees its connection refused, as without the module's service).
//
// Framing is the TCP broadcaster's: a 16-byte header (u64 message symbol, u64 payload length, little-endian),
// then the payload. A frame announcing more than 64 KiB closes its connection. The service runs on a thread of
// its own with no shared state; starting or stopping it twice does nothing more.

#include <cstdint>
#include <vector>

// The service's reading of one connection: answers every complete frame at the front of pending (consuming it)
// by appending the answer frames to answers; a trailing partial frame stays in pending. False when a frame
// announces more than 64 KiB (the connection then closes; pending is left as it was from that frame on).
bool TakeLoginStandInFrames(std::vector<uint8_t>* pending, std::vector<uint8_t>* answers);

// Opens the service; false when the address could not be taken (the service stays closed).
bool StartLoginStandIn();
// Closes the service and its connections and waits for its thread (also done when the module is unloaded).
void StopLoginStandIn();
