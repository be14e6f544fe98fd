/*
 * Fills buffers with strong random bytes and converts between bytes and base64 text. Encoding
 * computes the exact text length first and writes only if it fits. Decoding builds a reverse table
 * from the caller's alphabet, works out from the tail how many characters carry data, then goes
 * over the text twice: once to check, once to write. Decoder failures before the second pass
 * therefore leave the output and its length as they were.
 */
#include "crypt/crypto_random.h"

#include "containers/error.h"
#include "crypt/crypto.h"

#include <openssl/rand.h>

namespace NZyrEngine
{
// Two alphabets of 64 characters plus the terminator make 129. The header reaches the second half
// by adding 64, so neither half may change its length.
const char kBase64Alphabets[129] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace
{
// Marks a byte outside the alphabet; real digits are 0 to 63, so the two cannot clash.
constexpr u8 kInvalid = 0xFF;
// Bytes asked of the random generator in one call, within its int count.
constexpr u64 kRandomStep = u64(1) << 30;

// Decodes up to four characters of one group into its 24-bit value; false when one is not in the alphabet.
bool DecodeGroup(const u8 (&table)[256], const char* chars, u32 count, u32* outValue)
{
    u32 value = 0;
    // Runs four times even for a short group, so the digits stay left-aligned: "YQ" is 24 and 16,
    // giving 0x610000, whose top byte is 'a'.
    for (u32 i = 0; i < 4; ++i)
    {
        u32 digit = 0;
        if (i < count)
        {
            digit = table[static_cast<u8>(chars[i])];
            if (digit == kInvalid)
                return false;
        }
        value = (value << 6) | digit;
    }
    *outValue = value;
    return true;
}

ErrCode NotInSet(char character)
{
    return ZYR_RAISE(kCryptographyError, "Base64Decode: character '%c' is not in set", character);
}

ErrCode Malformed()
{
    return ZYR_RAISE(kCryptographyError, "Base64Decode: input is malformed");
}

// The first character of chars[0..count) that is not in the alphabet.
char FirstStranger(const u8 (&table)[256], const char* chars, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        if (table[static_cast<u8>(chars[i])] == kInvalid)
            return chars[i];
    // Not reached from Base64Decode, which asks only after DecodeGroup has failed on the same
    // characters.
    return '?';
}
} // namespace

ErrCode GenerateRandomBytes(void* buffer, u64 length)
{
    if (buffer == nullptr && length != 0)
        return ZYR_RAISE(kCryptographyError, "GenRandom failed: 0x%08X", InvalidArgumentStatus());
    u8* bytes = static_cast<u8*>(buffer);
    for (u64 done = 0; done < length;)
    {
        // The cap keeps the step within the int that RAND_bytes takes; longer requests loop. A
        // failure in a later step leaves the earlier bytes filled.
        const u64 step = length - done < kRandomStep ? length - done : kRandomStep;
        if (RAND_bytes(bytes + done, static_cast<int>(step)) != 1)
            return ZYR_RAISE(kCryptographyError, "GenRandom failed: 0x%08X", TakeCryptoStatus(InvalidArgumentStatus()));
        done += step;
    }
    return kOk;
}

u64 Base64EncodedLength(u64 inputLength, bool padded)
{
    const u64 rest = inputLength % 3;
    // Five bytes leave a rest of 2: 8 characters with padding, 4 + 3 = 7 without.
    return inputLength / 3 * 4 + (rest == 0 ? 0 : (padded ? 4 : rest + 1));
}

u64 Base64Encode(char* output, u64 capacity, const void* input, u64 inputLength, const char* alphabet, int padding)
{
    // The bound keeps the 4/3 growth of the length from overflowing u64.
    if (inputLength > ~u64(0) / 4 || (input == nullptr && inputLength != 0) || alphabet == nullptr)
        return 0;
    const u64 length = Base64EncodedLength(inputLength, padding >= 0);
    if (length > capacity || (output == nullptr && length != 0))
        return 0;
    const u8* in = static_cast<const u8*>(input);
    char* out = output;
    u64 i = 0;
    for (; i + 3 <= inputLength; i += 3)
    {
        const u32 group = (u32(in[i]) << 16) | (u32(in[i + 1]) << 8) | u32(in[i + 2]);
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    const u64 rest = inputLength - i;
    if (rest != 0)
    {
        // The missing low bytes count as zero; a rest of 1 yields two characters and a rest of 2
        // yields three.
        const u32 group = (u32(in[i]) << 16) | (rest == 2 ? u32(in[i + 1]) << 8 : 0);
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        if (rest == 2)
            *out++ = alphabet[(group >> 6) & 63];
        if (padding >= 0)
            for (u64 pad = rest + 1; pad < 4; ++pad)
                *out++ = static_cast<char>(padding);
    }
    return static_cast<u64>(out - output);
}

ErrCode Base64Decode(void* output, u64* outputLength, const char* input, u64 inputLength, const char* alphabet,
                     int padding)
{
    if (outputLength == nullptr || alphabet == nullptr || (input == nullptr && inputLength != 0))
        return Malformed();
    // A single leftover character holds 6 bits, too few for a byte.
    if (inputLength % 4 == 1)
        return Malformed();
    u8 table[256];
    for (u8& entry : table)
        entry = kInvalid;
    for (u32 i = 0; i < 64; ++i)
        table[static_cast<u8>(alphabet[i])] = static_cast<u8>(i);

    // The last group holds two to four characters; every group before it is a full one.
    const u64 groups = (inputLength + 3) / 4;
    // Seven characters make two groups: one full and a last one of three. Empty input gives zero
    // for both counts.
    const u64 fullGroups = groups != 0 ? groups - 1 : 0;
    const char* last = input + fullGroups * 4;
    const u32 lastCount = static_cast<u32>(inputLength - fullGroups * 4);
    // The count is tested first, so last[2] and last[3] are read only when they exist.
    const bool thirdPads = lastCount < 3 || (padding >= 0 && last[2] == static_cast<char>(padding));
    const bool fourthPads = lastCount < 4 || (padding >= 0 && last[3] == static_cast<char>(padding));
    // Padding ends the data: a padded third character leaves no room for a fourth one.
    if (lastCount != 0 && thirdPads && !fourthPads)
        return Malformed();
    const u32 lastUsed = lastCount == 0 ? 0 : (thirdPads ? 2 : (fourthPads ? 3 : 4));
    // n used characters carry n - 1 bytes: "YQ==" uses 2 and gives 1, "YWI=" uses 3 and gives 2.
    const u64 needed = fullGroups * 3 + (lastUsed == 0 ? 0 : lastUsed - 1);
    if (needed > *outputLength || (output == nullptr && needed != 0))
        return ZYR_RAISE(kCryptographyError, "Base64Decode: output of %llu bytes is too small, need %llu",
                         static_cast<unsigned long long>(*outputLength), static_cast<unsigned long long>(needed));

    // Everything is checked before anything is written.
    u32 value = 0;
    // Padding inside a full group is an ordinary character here, so it is refused unless the
    // alphabet contains it.
    for (u64 group = 0; group < fullGroups; ++group)
        if (!DecodeGroup(table, input + group * 4, 4, &value))
            return NotInSet(FirstStranger(table, input + group * 4, 4));
    if (lastUsed != 0 && !DecodeGroup(table, last, lastUsed, &value))
        return NotInSet(FirstStranger(table, last, lastUsed));

    u8* out = static_cast<u8*>(output);
    for (u64 group = 0; group < fullGroups; ++group)
    {
        DecodeGroup(table, input + group * 4, 4, &value);
        *out++ = static_cast<u8>(value >> 16);
        *out++ = static_cast<u8>(value >> 8);
        *out++ = static_cast<u8>(value);
    }
    if (lastUsed != 0)
    {
        DecodeGroup(table, last, lastUsed, &value);
        const u8 bytes[3] = {static_cast<u8>(value >> 16), static_cast<u8>(value >> 8), static_cast<u8>(value)};
        // Writes one byte fewer than the characters used; the remaining bits of the group are
        // dropped.
        for (u32 i = 0; i + 1 < lastUsed; ++i)
            *out++ = bytes[i];
    }
    *outputLength = needed;
    return kOk;
}
} // namespace NZyrEngine
