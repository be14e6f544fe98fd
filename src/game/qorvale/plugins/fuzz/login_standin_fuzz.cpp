// Fuzz target for the login service stand-in's reading of a connection: the input arrives in pieces whose sizes
// the first byte picks (1 to 64 bytes). Every complete frame is consumed, an unfinished one is kept whole, a frame
// announcing too much stops the reading, and every answer is a whole refusal frame.
#include "game/qorvale/plugins/login_standin.h"
#include "netservice/login_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
void Trap(bool condition)
{
    if (!condition)
        __builtin_trap();
}

uint64_t ReadU64(const uint8_t* bytes)
{
    uint64_t value = 0;
    std::memcpy(&value, bytes, 8);
    return value;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    std::vector<uint8_t> pending;
    std::vector<uint8_t> answers;
    for (size_t at = 1; at < size; at += piece)
    {
        const size_t n = size - at < piece ? size - at : piece;
        pending.insert(pending.end(), data + at, data + at + n);
        const size_t before = pending.size();
        const bool framed = TakeLoginStandInFrames(&pending, &answers);
        Trap(pending.size() <= before);
        if (!framed)
        {
            Trap(pending.size() >= 16 && ReadU64(pending.data() + 8) > 64 * 1024);
            break;
        }
        // What stays is an unfinished frame.
        Trap(pending.size() < 16 || pending.size() - 16 < ReadU64(pending.data() + 8));
    }
    constexpr size_t kAnswer = 16 + sizeof(NZyrEngine::SNSLoginProfileResult);
    Trap(answers.size() % kAnswer == 0);
    for (size_t at = 0; at < answers.size(); at += kAnswer)
    {
        Trap(ReadU64(answers.data() + at) == NZyrEngine::kMsgLoginProfileResult.Value());
        Trap(ReadU64(answers.data() + at + 8) == sizeof(NZyrEngine::SNSLoginProfileResult));
        NZyrEngine::SNSLoginProfileResult result;
        std::memcpy(&result, answers.data() + at + 16, sizeof(result));
        Trap(result.result != NZyrEngine::kLoginAccepted && result.inflatedSize == 0);
    }
    return 0;
}
