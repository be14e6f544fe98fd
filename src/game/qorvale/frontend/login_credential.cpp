/*
 * Converts a login credential between typed text, a fixed 32-byte buffer and hexadecimal digits,
 * and cuts profile names to their buffer. CredentialToHex writes what CredentialFromHex reads
 * back, except for a credential of length 0, whose empty text is refused.
 */
#include "game/qorvale/frontend/login_credential.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

SQorCredential MakeCredentialFromText(const char* text)
{
    SQorCredential credential;
    const u64 length = text != nullptr ? strnlen(text, kQorLoginTextChars) : 0;
    if (length != 0)
        std::memcpy(credential.bytes, text, length);
    // Counts the terminating zero, which is already there because bytes starts zeroed: "abc" gives
    // 4, null or empty text gives 1, and 31 characters fill all 32 bytes.
    credential.length = static_cast<u32>(length + 1);
    return credential;
}

bool CredentialFromHex(const char* hex, SQorCredential* out)
{
    if (hex == nullptr || out == nullptr)
        return false;
    // Looks one character past the limit of 64, so a longer text counts as 65 and is refused
    // without being read to its end.
    const u64 digits = strnlen(hex, 2 * kQorCredentialBytes + 1);
    if (digits == 0 || digits % 2 != 0 || digits > 2 * kQorCredentialBytes)
        return false;
    SQorCredential decoded;
    for (u64 i = 0; i < digits; i += 2)
    {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The digits '4' and 'F' give 4 * 16 + 15 = 79.
        decoded.bytes[i / 2] = static_cast<u8>(high * 16 + low);
    }
    decoded.length = static_cast<u32>(digits / 2);
    *out = decoded;
    return true;
}

void CredentialToHex(const SQorCredential& credential, char (&out)[2 * kQorCredentialBytes + 1])
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const u32 length = credential.length < kQorCredentialBytes ? credential.length : kQorCredentialBytes;
    for (u32 i = 0; i < length; ++i)
    {
        out[2 * i] = kDigits[credential.bytes[i] >> 4];
        out[2 * i + 1] = kDigits[credential.bytes[i] & 15];
    }
    out[2 * length] = '\0';
}

void CopyProfileName(const char* name, char (&out)[kQorLoginTextChars + 1])
{
    std::memset(out, 0, sizeof(out));
    if (name != nullptr)
        std::memcpy(out, name, strnlen(name, kQorLoginTextChars));
}
} // namespace NZyrEngine
