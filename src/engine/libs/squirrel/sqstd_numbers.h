#pragma once
// Numbers in the byte layouts of the stream type letters: 'c' i8, 'b' u8, 's' i16, 'w' u16,
// 'i' i32, 'l' i64, 'f' f32, 'd' f64 (native byte order).

#include "squirrel/sq_object.h"

#include <cstdint>

namespace NZyrEngine
{
// Bytes of a type letter; 0 for a letter that is none.
int SqNumberWidth(SQInteger letter);
// The value of the letter's bytes at raw.
SSqValue SqDecodeNumber(SQInteger letter, const std::uint8_t* raw);
// Writes a numeric value as the letter's bytes to raw (8 bytes of room).
void SqEncodeNumber(const SSqValue& value, SQInteger letter, std::uint8_t* raw);
} // namespace NZyrEngine
