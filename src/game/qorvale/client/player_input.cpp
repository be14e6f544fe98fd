#include "game/qorvale/client/player_input.h"

#include <cstring>

namespace NZyrEngine
{
void SQorPlayerInput::Reset()
{
    std::memset(this, 0, sizeof(*this));
    forward[2] = 1.0f;
    side[0] = 1.0f;
    up[1] = 1.0f;
}

void SQorPlayerInput::WriteTo(u8* out) const
{
    // The record's layout is its wire layout (asserted in the header); the machine is little-endian.
    std::memcpy(out, this, kBytes);
}
} // namespace NZyrEngine
