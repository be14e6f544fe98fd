// Stream number layouts shared by blobs and files.
#include "squirrel/sqstd_numbers.h"

#include <cstring>

namespace NZyrEngine
{
// Callers must reject a 0 before decoding or encoding, since both functions below take an unlisted
// letter as 'd'. The largest result, 8, sets the size of the callers' buffers.
int SqNumberWidth(SQInteger letter)
{
    switch (letter)
    {
    case 'c':
    case 'b': return 1;
    case 's':
    case 'w': return 2;
    case 'i':
    case 'f': return 4;
    case 'l':
    case 'd': return 8;
    default: return 0;
    }
}

namespace
{
// Copies instead of casting the pointer, so raw needs no alignment.
template <typename T>
T Load(const std::uint8_t* raw)
{
    T x;
    std::memcpy(&x, raw, sizeof x);
    return x;
}

// T decides how many bytes are written, so the casts in SqEncodeNumber set the width.
template <typename T>
void Store(std::uint8_t* raw, T x)
{
    std::memcpy(raw, &x, sizeof x);
}
} // namespace

SSqValue SqDecodeNumber(SQInteger letter, const std::uint8_t* raw)
{
    switch (letter)
    {
    // Signedness matters when reading: the byte 0xFF is -1 as 'c' and 255 as 'b'.
    case 'c': return SSqValue::Integer(Load<std::int8_t>(raw));
    case 'b': return SSqValue::Integer(Load<std::uint8_t>(raw));
    case 's': return SSqValue::Integer(Load<std::int16_t>(raw));
    case 'w': return SSqValue::Integer(Load<std::uint16_t>(raw));
    case 'i': return SSqValue::Integer(Load<std::int32_t>(raw));
    case 'l': return SSqValue::Integer(Load<std::int64_t>(raw));
    case 'f': return SSqValue::Float(Load<float>(raw));
    // Reads 'd' and narrows it to SQFloat, so precision can be lost.
    default: return SSqValue::Float(static_cast<SQFloat>(Load<double>(raw)));
    }
}

void SqEncodeNumber(const SSqValue& value, SQInteger letter, std::uint8_t* raw)
{
    SQInteger i = value.ToInteger();
    switch (letter)
    {
    // Signed and unsigned letters share a case because their low bits are the same. Excess bits
    // are dropped: 300 stores 44.
    case 'c':
    case 'b': Store(raw, static_cast<std::uint8_t>(i)); break;
    case 's':
    case 'w': Store(raw, static_cast<std::uint16_t>(i)); break;
    case 'i': Store(raw, static_cast<std::uint32_t>(i)); break;
    // Stores the integer uncast, so the eight-byte layout relies on SQInteger being 64 bits wide.
    case 'l': Store(raw, i); break;
    case 'f': Store(raw, value.ToFloat()); break;
    default: Store(raw, static_cast<double>(value.ToFloat())); break;
    }
}
} // namespace NZyrEngine
