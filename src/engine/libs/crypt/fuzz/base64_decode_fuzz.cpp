// Fuzz target for Base64Decode: the first byte chooses the alphabet, the
// padding and a capacity cut, the rest is decoded into a buffer of exactly
// that capacity; what decodes must encode back to an equivalent text.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "crypt/crypto_random.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    const u8 mode = data[0];
    const char* alphabet = (mode & 1) != 0 ? kBase64Url : kBase64Standard;
    const int padding = (mode & 2) != 0 ? kBase64NoPadding : '=';
    const char* text = reinterpret_cast<const char*>(data + 1);
    const u64 length = size - 1;
    const u64 full = length / 4 * 3 + 3;
    const u64 capacity = (mode & 4) != 0 ? full / 2 : full;
    std::vector<u8> decoded(capacity);
    u64 produced = capacity;
    ErrCode code = Base64Decode(decoded.data(), &produced, text, length, alphabet, padding);
    if (code != kOk)
    {
        FuzzCheck(produced == capacity);
        ReleaseError(&code);
        FuzzCheck(database->GetUsedCount() == 0);
        return 0;
    }
    FuzzCheck(produced <= capacity);
    // Encoding the bytes again and decoding that gives the same bytes.
    std::vector<char> encoded(Base64EncodedLength(produced, padding >= 0));
    const u64 written = Base64Encode(encoded.data(), encoded.size(), decoded.data(), produced, alphabet, padding);
    FuzzCheck(written == encoded.size());
    std::vector<u8> again(produced + 1);
    u64 againLength = again.size();
    FuzzCheck(Base64Decode(again.data(), &againLength, encoded.data(), written, alphabet, padding) == kOk);
    FuzzCheck(againLength == produced && (produced == 0 || std::memcmp(again.data(), decoded.data(), produced) == 0));
    // A text of the canonical form is what the encoder writes.
    FuzzCheck(written <= length + 3);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
