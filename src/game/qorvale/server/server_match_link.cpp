// The server as the match link of its own environment: what the contact spheres, the charge constraint and the
// creatures ask of the match.
#include "game/qorvale/server/qor_server.h"

namespace NZyrEngine
{
i32 CQorServer::GetMatchState() const
{
    return matchState;
}

bool CQorServer::GetServerPlayer(u64 slot, SQorServerPlayerView* out) const
{
    const SQorPlayerRecord* record = slot < 8 ? players[slot] : nullptr;
    if (record == nullptr)
        return false;
    out->flags = record->flags;
    out->entityId = record->entityId;
    return true;
}

void CQorServer::ApplyHit(SQorEnvironment*, CSymbol64 attackerKind, u64 attackerId, const CJson& config,
                          CSymbol64 damagePath, SQorEntity* victim, const CVector3& up, const CVector3& tangent,
                          const CVector3& radial, f32 scale, u32 flag)
{
    if (victim != nullptr)
        ApplyDamageTable(attackerKind, attackerId, config, damagePath, victim, up, tangent, radial, scale, flag != 0);
}

CVector3 CQorServer::PickGroundPoint(const CPhBody* body, const char* typeName, f32 maxSlopeDegrees)
{
    return PickSurfacePoint(body, typeName, maxSlopeDegrees);
}

const char* CQorServer::GetEntrantName(u64 slot) const
{
    return lobby != nullptr && slot < 8 ? lobby->GetEntrantName(static_cast<u32>(slot), false) : "";
}

CBroadcaster* CQorServer::GetBroadcaster()
{
    return broadcaster;
}
} // namespace NZyrEngine
