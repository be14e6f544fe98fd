// The payloads of the login service's and the matchmaker's messages that the front end reads, and their
// checked decoders. Every decoder refuses a payload whose lengths do not agree and then leaves its outputs as
// they were; nothing is read past the payload.
#pragma once

#include "base/types.h"
#include "netservice/online_id.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
// Longest licence text accepted, in bytes: a larger announced length is refused before anything is allocated.
constexpr u64 kQorMaxEulaTextBytes = 1ull << 20;
// Highest gate value of an SNSScript message that is still run.
constexpr u64 kQorScriptGateLimit = 1792;
// The only script name the login service may replace.
inline constexpr const char* kQorServiceScriptName = "login";

#pragma pack(push, 1)
// Fixed part of SNSEula; the tail is the zlib-compressed licence text.
struct SQorEulaFixed
{
    SNSOnlineId id;
    u64 version;
    f32 scrollLimit;
    u8 pad[4];
    u64 textLength;
};
static_assert(sizeof(SQorEulaFixed) == 40);

// One entry of SNSLobbyDirectory.
struct SQorDirectoryEntry
{
    u32 addressA;
    u32 addressB;
    u16 port;
    u8 pad[6];
    u64 lobbyId;
    char peerName[32];
    u64 playerCount;
    u8 reserved[8];
};
static_assert(sizeof(SQorDirectoryEntry) == 72);

// Fixed part of SNSLobbyDirectory; the tail holds count entries, then the JSON text with its terminating zero.
struct SQorDirectoryFixed
{
    u64 count;
    u64 serversPool;
};
static_assert(sizeof(SQorDirectoryFixed) == 16);

// Fixed part of SNSScript; the tail is the script text.
struct SQorScriptFixed
{
    char name[64];
    u32 runFlag;
    u16 parameter;
    u8 pad[2];
    u64 gate;
};
static_assert(sizeof(SQorScriptFixed) == 80);
#pragma pack(pop)

// Expands the licence text of an SNSEula tail. Refused (an error code, *text unchanged) when the announced
// length is above kQorMaxEulaTextBytes, the tail does not inflate, or it inflates to another length.
ErrCode DecompressEulaText(const SQorEulaFixed& fixed, const u8* tail, u64 tailLength, std::string* text);

// A decoded lobby directory.
struct SQorLobbyDirectory
{
    u64 serversPool = 0;
    std::vector<SQorDirectoryEntry> entries;
    std::string json;
};
// Decodes an SNSLobbyDirectory payload; false (nothing written) when the tail is shorter than the entries plus a
// terminating zero, or the count is so large that its byte size overflows.
bool DecodeLobbyDirectory(const SQorDirectoryFixed& fixed, const u8* tail, u64 tailLength, SQorLobbyDirectory* out);

// A script the login service sent, once it passed the checks.
struct SQorServiceScript
{
    char name[64] = {};
    bool run = false;
    u16 parameter = 0;
    std::string text;
};
// Checks an SNSScript payload: the gate must be at most kQorScriptGateLimit and the name, cut at 63 characters,
// must be "login". False (nothing written) otherwise.
bool DecodeServiceScript(const SQorScriptFixed& fixed, const u8* tail, u64 tailLength, SQorServiceScript* out);

// Index (0-4) of the largest of five counts; a tie keeps the earlier index, all zero gives -1.
i32 LargestCountIndex(const i64 (&counts)[5]);
// numerator / denominator, 0 when the denominator is 0.
f64 RatioOrZero(f64 numerator, f64 denominator);
} // namespace NZyrEngine
