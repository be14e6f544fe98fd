// The remembered login of the login screen: a credential of at most 32 bytes, kept in the user settings as
// upper-case hexadecimal ("last_used_password", two digits a byte), and the remembered profile name.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Bytes a credential holds at most.
constexpr u32 kQorCredentialBytes = 32;
// Characters of a typed password or a remembered profile name kept at most.
constexpr u64 kQorLoginTextChars = 31;

struct SQorCredential
{
    u8 bytes[kQorCredentialBytes] = {};
    u32 length = 0;
};

// A typed password as a credential: its bytes (at most 31 characters) with the terminating zero.
SQorCredential MakeCredentialFromText(const char* text);
// Decodes a hexadecimal credential (either case). Returns false and leaves *out as it was for a text of odd
// length, over 64 digits, or with a character that is no hex digit; an empty text gives false too. The length
// is the number of bytes decoded.
bool CredentialFromHex(const char* hex, SQorCredential* out);
// Writes credential as upper-case hexadecimal into out (65 characters with the zero).
void CredentialToHex(const SQorCredential& credential, char (&out)[2 * kQorCredentialBytes + 1]);
// Copies a remembered profile name, cut to 31 characters (out holds 32 with the zero).
void CopyProfileName(const char* name, char (&out)[kQorLoginTextChars + 1]);
} // namespace NZyrEngine
