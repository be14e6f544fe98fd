// The SQorCreateEntity payload the client benchmarks make their entities with: a plain prop of the "t_prop" asset,
// category "actor|npc", no owner, upright at a given position.
#pragma once

#include "containers/logging.h"
#include "game/qorvale/client/qor_client.h"

#include <cstring>

namespace NZyrEngine
{
constexpr u64 kBenchCreationBytes = 65;

// Fills payload with the creation of entity id at position; the category's name is registered with the client.
inline void MakeBenchCreation(CQorClient* client, u64 id, const CVector3& position, u8 (&payload)[kBenchCreationBytes])
{
    const u64 asset = CSymbol64(CSymbol64::HashString("t_prop")).Value();
    const CSymbol64 kindSymbol(CSymbol64::HashString("actor|npc"));
    (void)client->SetSymbolName(kindSymbol, "actor|npc");
    const u64 kind = kindSymbol.Value();
    const f32 xyz[3] = {position.x, position.y, position.z};
    const f32 rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const i32 owner = -1;
    std::memset(payload, 0, sizeof(payload));
    std::memcpy(payload, &id, 8);
    std::memcpy(payload + 8, &asset, 8);
    std::memcpy(payload + 24, &kind, 8);
    std::memcpy(payload + 32, xyz, 12);
    std::memcpy(payload + 44, rotation, 16);
    std::memcpy(payload + 60, &owner, 4);
}
// While it lives, log lines go to a sink that drops them: each creation of an asset the benchmark has no archive
// for reports its failure, which would flood the console.
class CQuietBenchLog
{
public:
    CQuietBenchLog() : m_logging(AttachLoggingData(1, CreateLoggingData))
    {
        m_quiet = m_logging != nullptr && m_logging->AddSink(&Drop, ~0u);
    }
    ~CQuietBenchLog()
    {
        if (m_quiet)
            (void)m_logging->RemoveSink(&Drop);
        if (m_logging != nullptr)
            ReleaseLoggingData();
    }
    CQuietBenchLog(const CQuietBenchLog&) = delete;
    CQuietBenchLog& operator=(const CQuietBenchLog&) = delete;

private:
    static void Drop(u32, u64, const char*) {}
    CLoggingData* m_logging;
    bool m_quiet = false;
};
} // namespace NZyrEngine
