// The encodings of the player state record: levels in 63rds, times in 30ths, amounts in tenths, directions in
// 255ths and input axes in 127ths. A product outside the i32 range (or not a number) is stored as 0x80000000.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
i32 EncodeLevel63(f32 x);
i32 EncodeTime30(f32 x);
i32 EncodeTenths(f32 x);
i32 EncodeDirection255(f32 c);
// x clamped to [-1, 1], times 127.9, truncated toward zero.
i32 EncodeAxis127(f32 x);
} // namespace NZyrEngine
