/*
 * Turns the live state of a match client into the plain records a recorder writes, and passes the
 * client's round and frame events on to that recorder. PrepareFrame must run first in each frame:
 * it snapshots the root entities into reusable slots, which GetEntity and ClearTeleport then
 * address by index. The snapshots hold pointers to body data instead of copies, so they serve only
 * for the frame in which they were taken. Clip, player and zone facts are read straight from the
 * client on each call.
 */
#include "game/qorvale/replay/replay_client_link.h"

#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/frame_stats.h"
#include "game/qorvale/replay/replay_particles.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "physics/ph_body.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
bool HasSceneObject(const SQorEntity& entity)
{
    // A model or level counts only when its flag and its pointer are both set; a body set needs
    // just the pointer.
    return ((entity.flags & SQorEntity::kFlagHasModel) != 0 && entity.model != nullptr) ||
           ((entity.flags & SQorEntity::kFlagHasLevel) != 0 && entity.level != nullptr) || entity.bodySet != nullptr;
}

bool IsLevel(const SQorEntity& entity)
{
    return ((entity.flags & SQorEntity::kFlagHasLevel) != 0 && entity.level != nullptr) ||
           PathHasComponent(entity.category, "level");
}

// The reference shape of a body: its fitting rest positions (about its centre) when they match its particles.
const CVector3* ReferenceOf(const CPhBody& body, u64 count)
{
    // The result is a bare CVector3 array with no stride, so a span qualifies only if it is
    // tightly packed and has one entry per particle.
    const SPhVec3Span rest = body.ActiveFittingRest();
    if (rest.count == count && rest.stride == sizeof(CVector3))
        return static_cast<const CVector3*>(rest.data);
    const SPhVec3Span layout = body.ActiveRestLayout();
    if (layout.count == count && layout.stride == sizeof(CVector3))
        return static_cast<const CVector3*>(layout.data);
    return nullptr;
}
} // namespace

const char* CQorClientReplaySource::GetRecordedBy()
{
    return client->GetSlotName(0);
}

void CQorClientReplaySource::GetClipFacts(SQorReplayClipFacts* out)
{
    for (u64 slot = 0; slot < 8; ++slot)
    {
        out->playerIds[slot] = client->playerIds[slot];
        // Adds to the count already in out, so the caller must pass it in as zero.
        if (client->FindEntity(client->playerIds[slot]) != nullptr)
            ++out->presentPlayers;
    }
    out->platformId = client->levelEntity;
    if (SQorEntity* platform = client->FindEntity(client->levelEntity))
    {
        out->platformExists = true;
        out->platformAsset = platform->assetSymbol.Value();
    }
    out->roundClock = client->roundTime;
}

void CQorClientReplaySource::GetPlayerFacts(u64 slot, SQorReplayPlayerFacts* out)
{
    // Copies at most size - 1 characters and leaves the last byte alone, so a name that fills the
    // field is terminated only if the caller cleared it.
    std::strncpy(out->name, client->GetSlotName(slot), sizeof(out->name) - 1);
    out->alliance = client->slotTeams[slot];
    const bool occupied = (client->roundSlotWords[slot] & 1) != 0;
    if (!occupied)
        return;
    const CJson* config = client->playerConfigs[slot];
    // Packs two icon indices into one number, the second in steps of 16: 3 and 2 give 3 + 16 * 2 =
    // 35.
    out->portrait = config != nullptr ? config->GetInt("form_icon_lg[0]", 0) + 16 * config->GetInt("form_icon_lg[1]", 0)
                                      : 0;
    out->playerClass = static_cast<i64>(client->GetPlayerClass(slot));
    out->level = static_cast<i64>(client->GetPlayerBits9to24(slot));
    out->prestige = static_cast<i64>(client->GetPlayerBits25to40(slot));
}

bool CQorClientReplaySource::Snapshot(SQorEntity* entity, SQorReplayEntitySnapshot* out,
                                      std::vector<SQorReplayBodyView>* bodies)
{
    // Returns before out and bodies are touched, so after false they may still hold an earlier
    // entity's data.
    if (!HasSceneObject(*entity) || PathHasComponent(entity->category, "actor|effect") ||
        PathHasComponent(entity->name, "actor|effect"))
        return false;
    *out = {};
    out->id = entity->id;
    out->archive = entity->assetSymbol.Value();
    out->flags = (IsLevel(*entity) ? kReplayEntityLevel : 0) |
                 ((entity->flags & SQorEntity::kFlagTeleported) != 0 ? kReplayEntityTeleported : 0);
    const i64 slot = client->GetPlayerSlotOfEntity(entity->id);
    if (slot >= 0 && slot < 8)
        if (SQorPlayerState* state = client->GetPlayerState(static_cast<u64>(slot)))
        {
            // Clamped to 0-63 before the cast, since a negative level would wrap to a huge u32.
            const i32 level = state->LevelA();
            out->flags |= GetReplayPlayerShade(static_cast<u32>(level < 0 ? 0 : (level > 63 ? 63 : level)))
                          << kReplayEntityShadeShift;
        }
    bodies->clear();
    u64 index = 0;
    bool posed = false;
    // The index advances past null bodies too, so it is the place in the body list, not in the
    // output: with the second of three bodies null, the views carry 0 and 2. The
    // kQorReplayMaxBodies limit applies to this index as well.
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next(), ++index)
    {
        const CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        if (index >= kQorReplayMaxBodies)
            break;
        if (!posed)
        {
            out->position = body->centre;
            out->rotation = body->orientation;
            posed = true;
        }
        SQorReplayBodyView view;
        view.index = index;
        view.centre = body->centre;
        view.orientation = body->orientation;
        view.scale = body->scale;
        if (body->IsFixed())
            view.kind = EQorReplayBodyKind::kFixed;
        else if (body->IsKinematicWithRadius())
            view.kind = EQorReplayBodyKind::kPose;
        else
        {
            view.particleCount = body->GetParticleCount();
            view.positions = body->positions.Data();
            view.reference = ReferenceOf(*body, view.particleCount);
            // A body whose shape cannot be matched to its particles goes as a pose.
            view.kind = view.reference != nullptr ? EQorReplayBodyKind::kParticles : EQorReplayBodyKind::kPose;
        }
        bodies->push_back(view);
    }
    // Points into the caller's vector, which must outlive the snapshot and stay unchanged while it
    // is read.
    out->bodies = bodies->data();
    out->bodyCount = bodies->size();
    return true;
}

u64 CQorClientReplaySource::PrepareFrame()
{
    used = 0;
    // Slots are reused from frame to frame to keep their body vectors' storage; those at or beyond
    // used are stale. Entities that are not recorded take a slot too, so the returned count
    // includes them and GetEntity gives null for them.
    client->GetRootEntityTable().ForEach([this](u64, SQorEntity& entity) {
        if (used == slots.size())
            slots.emplace_back();
        SSlot& slot = slots[used++];
        slot.entity = &entity;
        slot.recorded = Snapshot(&entity, &slot.snapshot, &slot.bodies);
    });
    return used;
}

const SQorReplayEntitySnapshot* CQorClientReplaySource::GetEntity(u64 index)
{
    return slots[index].recorded ? &slots[index].snapshot : nullptr;
}

void CQorClientReplaySource::ClearTeleport(u64 index)
{
    // Changes the live entity, which must still exist; the snapshot keeps the teleport flag it was
    // taken with.
    slots[index].entity->flags &= ~SQorEntity::kFlagTeleported;
}

void CQorClientReplaySource::GetZoneTransform(CVector3* translation, CVector4* rotation)
{
    *translation = client->exactTransform.translation;
    *rotation = client->exactTransform.rotation;
}

void CQorClientReplaySource::GetPlayerRecord(u64 slot, SQorReplayPlayerRecord* out)
{
    *out = {};
    SQorEntity* entity = client->GetActivePlayerEntity(slot);
    if (entity == nullptr)
        return;
    out->bits = kReplayPlayerActive;
    if (const CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
    {
        CVector3 world;
        // Rotation comes before translation: with a half turn about z and a translation of (10, 0,
        // 0), a centre of (1, 0, 0) lands at (9, 0, 0). An active player without a root body keeps
        // a zero position.
        QuatRotateVector(&world, body->centre, client->exactTransform.rotation);
        world = world + client->exactTransform.translation;
        out->cameraPosition[0] = world.x;
        out->cameraPosition[1] = world.y;
        out->cameraPosition[2] = world.z;
    }
}

void CQorClientRecorderLink::OnRoundStart(const char* title, i64 round)
{
    recorder->WriteClipHeader(title, round);
}

void CQorClientRecorderLink::OnRoundEnd()
{
    recorder->EndClip();
}

bool CQorClientRecorderLink::IsRecording() const
{
    return recorder->GetClipIndex() != -1;
}

SQorFrameStats CQorClientRecorderLink::MakeFrameStats(const SQorFrameStatsSample& sample, const u16 counts[3])
{
    SQorFrameStats stats = {};
    stats.local = counts[0];
    stats.managed = counts[1];
    stats.updated = counts[2];
    // CPU, SimC, SimS, Game, Render, Core, Audio, SerDel, reserved, Net, reserved, NetEvt.
    const u8 timings[12] = {sample.graphicsFrame, sample.clientZone, sample.serverZone, sample.engine[0],
                            sample.engine[1],     sample.engine[2],  sample.engine[3],  sample.roundTime,
                            0,                    sample.broadcaster[0], 0,             sample.broadcaster[1]};
    std::memcpy(stats.timings, timings, sizeof(timings));
    // The size comes from the destination, so messageCounts must hold at least that many bytes.
    std::memcpy(stats.traffic, sample.messageCounts, sizeof(stats.traffic));
    return stats;
}

bool CQorClientRecorderLink::OnRenderFrame(const SQorFrameStatsSample& sample, f32 roundClock, bool firstOfRound)
{
    if (firstOfRound)
        recorder->WritePlayerInfo();
    u16 counts[3];
    client->FillRecorderStats(counts);
    return recorder->CaptureFrame(MakeFrameStats(sample, counts), roundClock);
}
} // namespace NZyrEngine
