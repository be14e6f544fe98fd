/*
 * Turns raw message payloads, a fixed part plus a variable tail, into checked values for the front
 * end. Each decoder checks the announced sizes, builds its result in a local object and moves it
 * to the output as the last step, which is what keeps the output unchanged on refusal. Two small
 * numeric helpers at the end stand apart from the decoding.
 */
#include "game/qorvale/frontend/frontend_payloads.h"

#include "containers/error.h"
#include "io/compression.h"

#include <cstring>
#include <limits>

namespace NZyrEngine
{
ErrCode DecompressEulaText(const SQorEulaFixed& fixed, const u8* tail, u64 tailLength, std::string* text)
{
    if (text == nullptr)
        return ZYR_RAISE(kCodeError, "DecompressEulaText: no output");
    if (fixed.textLength > kQorMaxEulaTextBytes)
        return ZYR_RAISE(kCodeError, "Licence text of %llu bytes is above the limit of %llu",
                         static_cast<unsigned long long>(fixed.textLength),
                         static_cast<unsigned long long>(kQorMaxEulaTextBytes));
    // The length is narrowed to 32 bits for the inflate call below; a larger value would be cut
    // silently.
    if (tailLength > std::numeric_limits<u32>::max())
        return ZYR_RAISE(kCodeError, "Licence data of %llu bytes is too large", static_cast<unsigned long long>(tailLength));
    std::string inflated(fixed.textLength + 1, '\0');
    // Starting at the announced length lets an empty text with an empty tail, which skips
    // inflation, pass the length check below.
    u64 produced = fixed.textLength;
    if (fixed.textLength != 0 || tailLength != 0)
    {
        if (tail == nullptr)
            return ZYR_RAISE(kCodeError, "Licence text without data");
        const ErrCode code = CSysCompression::Uncompress(inflated.data(), &produced, tail, static_cast<u32>(tailLength));
        if (code != kOk)
            return code;
    }
    if (produced != fixed.textLength)
        return ZYR_RAISE(kCodeError, "Licence text inflated to %llu bytes, %llu announced",
                         static_cast<unsigned long long>(produced),
                         static_cast<unsigned long long>(fixed.textLength));
    inflated.resize(fixed.textLength);
    *text = std::move(inflated);
    return kOk;
}

bool DecodeLobbyDirectory(const SQorDirectoryFixed& fixed, const u8* tail, u64 tailLength, SQorLobbyDirectory* out)
{
    if (out == nullptr)
        return false;
    constexpr u64 kEntry = sizeof(SQorDirectoryEntry);
    // Bounds count so that neither count * 72 nor the + 1 for the terminating zero can wrap; a
    // wrapped size would pass the length test that follows.
    if (fixed.count > (std::numeric_limits<u64>::max() - 1) / kEntry)
        return false;
    const u64 entryBytes = fixed.count * kEntry;
    if (tailLength < entryBytes + 1 || (tail == nullptr && tailLength != 0) || tail == nullptr)
        return false;
    // The subtraction cannot go below zero after the test above. With 2 entries and a tail of 150
    // bytes, the entries take 144, the text 5, and the zero must be at index 149.
    const u64 jsonLength = tailLength - entryBytes - 1;
    if (tail[entryBytes + jsonLength] != '\0')
        return false;
    SQorLobbyDirectory decoded;
    decoded.serversPool = fixed.serversPool;
    decoded.entries.resize(fixed.count);
    if (entryBytes != 0)
        std::memcpy(decoded.entries.data(), tail, entryBytes);
    // The name comes off the wire and may fill all 32 bytes, so its last byte is forced to zero
    // before anyone reads it as a string.
    for (SQorDirectoryEntry& entry : decoded.entries)
        entry.peerName[sizeof(entry.peerName) - 1] = '\0';
    // A zero inside the text ends it early; the rest is dropped without refusing the payload.
    decoded.json.assign(reinterpret_cast<const char*>(tail + entryBytes), strnlen(reinterpret_cast<const char*>(tail + entryBytes), jsonLength));
    *out = std::move(decoded);
    return true;
}

bool DecodeServiceScript(const SQorScriptFixed& fixed, const u8* tail, u64 tailLength, SQorServiceScript* out)
{
    if (out == nullptr || fixed.gate > kQorScriptGateLimit)
        return false;
    SQorServiceScript script;
    // Copies 63 of the 64 bytes, leaving room for the terminator that strcmp needs.
    std::memcpy(script.name, fixed.name, sizeof(script.name) - 1);
    script.name[sizeof(script.name) - 1] = '\0';
    if (std::strcmp(script.name, kQorServiceScriptName) != 0)
        return false;
    script.run = fixed.runFlag != 0;
    script.parameter = fixed.parameter;
    // An empty tail is accepted and gives a script with empty text.
    if (tail != nullptr && tailLength != 0)
        script.text.assign(reinterpret_cast<const char*>(tail), strnlen(reinterpret_cast<const char*>(tail), tailLength));
    *out = std::move(script);
    return true;
}

i32 LargestCountIndex(const i64 (&counts)[5])
{
    i32 best = 0;
    // The strict comparison keeps the earlier index on a tie: {2, 5, 5, 0, 1} gives 1.
    for (i32 i = 1; i < 5; ++i)
        if (counts[i] > counts[best])
            best = i;
    return counts[best] == 0 ? -1 : best;
}

f64 RatioOrZero(f64 numerator, f64 denominator)
{
    return denominator == 0.0 ? 0.0 : numerator / denominator;
}
} // namespace NZyrEngine
