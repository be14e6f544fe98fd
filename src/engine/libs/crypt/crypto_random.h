#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The RFC 4648 base64 alphabet (ending "+/") followed by the base64url alphabet (ending "-_").
extern const char kBase64Alphabets[129];
// The standard base64 alphabet: the first half of kBase64Alphabets.
inline const char* const kBase64Standard = kBase64Alphabets;
// The URL-safe base64 alphabet: the second half of kBase64Alphabets.
inline const char* const kBase64Url = kBase64Alphabets + 64;
// Padding value that turns padding off (any negative value does).
constexpr int kBase64NoPadding = -1;

// Fills length bytes with cryptographically strong random bytes.
ErrCode GenerateRandomBytes(void* buffer, u64 length);
// Base64 of inputLength bytes with a 64-character alphabet and a padding character (negative: none); returns the
// characters written (no terminator), or 0 without writing when they would not fit in capacity characters.
u64 Base64Encode(char* output, u64 capacity, const void* input, u64 inputLength, const char* alphabet, int padding);
// Characters Base64Encode writes for inputLength bytes, with or without padding.
u64 Base64EncodedLength(u64 inputLength, bool padded);
// Decodes inputLength characters of base64 (padded or not); *outputLength holds the output capacity in bytes and
// receives the bytes decoded. Nothing is written when the input is malformed or does not fit.
ErrCode Base64Decode(void* output, u64* outputLength, const char* input, u64 inputLength, const char* alphabet,
                     int padding);
} // namespace NZyrEngine
