// Attachments: a client-made entity of category "attachment" whose attach parent is its host and whose id is in the
// host's children. Adding entities may move the records of the entity table, so the host is found again by id after
// each attachment is made.
#include "game/qorvale/client/attachments.h"

#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/qor_client.h"
#include "containers/error.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A floating body's marks: carried by its host (second flag word) and left out of the solve (third flag word).
constexpr u32 kFloatingFeatureMark = 0x800000;
constexpr u32 kFloatingBehaviourMark = 0x10000000;

// An entity of archive (no model for the -1 symbol) at position and rotation, named name, hung on hostId;
// tumbling ones keep their bodies in the world (flag 38) and take the ground filter; then the archive's client
// scripts. Null when the table is full.
SQorEntity* MakeAttachment(SQorEnvironment* environment, u64 hostId, CSymbol64 archive, const char* name,
                           const CVector3& position, const CVector4& rotation, bool tumbling)
{
    ErrCode error = kOk;
    SQorEntity* attachment = environment->CreateEntity(~0ull, &error);
    if (attachment == nullptr)
    {
        ReportError(error, kLogError);
        return nullptr;
    }
    attachment->SetEnvironment(environment);
    attachment->flags &= ~SQorEntity::kFlagNetworked;
    const CSymbol64 nameSymbol(CSymbol64::HashString(name));
    if (archive != CSymbol64(~0ull))
        environment->InitEntity(attachment, attachment->id, archive, name, nameSymbol, "attachment", position,
                                rotation, false);
    else
    {
        // No archive: the record alone, without model or bodies.
        attachment->flags |= SQorEntity::kFlagActive;
        attachment->createdTime = environment->clockMicros;
        attachment->nameSymbol = nameSymbol;
        attachment->spawnPosition = position;
        attachment->spawnRotation = rotation;
        std::snprintf(attachment->name, sizeof(attachment->name), "%s", name);
        std::snprintf(attachment->category, sizeof(attachment->category), "%s", "attachment");
    }
    attachment->SetGroundFilter(tumbling);
    attachment->flags &= ~SQorEntity::kFlagPlayerForm;
    attachment->flags = tumbling ? (attachment->flags | SQorEntity::kFlagAttachedInWorld)
                                 : (attachment->flags & ~SQorEntity::kFlagAttachedInWorld);
    attachment->SetAttachParent(hostId);
    if (SQorEntity* host = environment->FindEntity(hostId))
        host->children.Add(attachment->id);
    (void)environment->ApplyAssetClientScripts(attachment, archive);
    return attachment;
}

bool IsFree(const CPhBody* body)
{
    return !body->IsFixed() && !body->IsKinematicWithRadius();
}
} // namespace

void HangAttachmentOnHost(const SQorEntity& attachment, const SPhItemHandle* hosts, u64 hostCount)
{
    for (SQorBodyIterator it = attachment.BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr || !IsFree(body))
            continue;
        for (u64 i = 0; i < hostCount; ++i)
            body->AttachToHost(hosts[i]);
    }
}

void FreezeFloatingAttachment(const SQorEntity& attachment)
{
    for (SQorBodyIterator it = attachment.BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        body->params.stateFlags &= ~(CPhBody::kStateActiveSearch | CPhBody::kStateFluidForces);
        if (body->IsKinematicWithRadius())
            body->cellRanges[0] = body->cellRanges[1] = SPhCellRange{};
        body->SetEnabled(false, true);
        body->params.featureFlags |= kFloatingFeatureMark;
        body->params.behaviourFlags |= kFloatingBehaviourMark;
    }
}

void MatchHostScale(const SQorEntity& attachment, f32 hostScale)
{
    for (SQorBodyIterator it = attachment.BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr || !IsFree(body) || body->scale == hostScale || !(body->scale > 0.0f))
            continue;
        // The mass follows the volume: base mass (the mass at scale 1) times the cube of the new scale.
        const f32 baseMass = body->params.mass / (body->scale * body->scale * body->scale);
        body->scale = hostScale;
        body->params.mass = baseMass * hostScale * hostScale * hostScale;
        body->params.inverseMass = body->params.mass > 0.0f ? 1.0f / body->params.mass : 0.0f;
    }
}

u64 CreateEntityAttachments(SQorEnvironment* environment, u64 hostId, const CJson& configuration,
                            const CVector3& position, const CVector4& rotation,
                            const std::function<void(SQorEntity*)>& made)
{
    const u64 floating = configuration.GetCount("resource|attachments|floating");
    const u64 tumbling = configuration.GetCount("resource|attachments|tumbling");
    u64 count = 0;
    for (u64 i = 0; i < floating + tumbling; ++i)
    {
        const bool isTumbling = i >= floating;
        char path[96];
        std::snprintf(path, sizeof(path), "resource|attachments|%s[%" PRIu64 "]", isTumbling ? "tumbling" : "floating",
                      isTumbling ? i - floating : i);
        char name[64];
        std::snprintf(name, sizeof(name), "Attachment %" PRIu64, i);
        CSymbol64 archive(~0ull);
        char element[112];
        if (configuration.GetType(path) == kJsonArray)
        {
            std::snprintf(element, sizeof(element), "%s[0]", path);
            std::snprintf(name, sizeof(name), "%s", configuration.GetString(element, ""));
            std::snprintf(element, sizeof(element), "%s[1]", path);
            archive = configuration.GetSymbol(element, CSymbol64(~0ull));
        }
        else
            archive = configuration.GetSymbol(path, CSymbol64(~0ull));
        SQorEntity* attachment = MakeAttachment(environment, hostId, archive, name, position, rotation, isTumbling);
        if (attachment == nullptr)
            return count;
        ++count;
        if (isTumbling)
        {
            // The host may have moved in the table while the attachment was added.
            if (const SQorEntity* host = environment->FindEntity(hostId))
            {
                std::vector<SPhItemHandle> hosts;
                for (SQorBodyIterator it = host->BodiesBegin(); !it.AtEnd(); it.Next())
                    hosts.push_back(it.handles[it.index]);
                HangAttachmentOnHost(*attachment, hosts.data(), hosts.size());
            }
        }
        else
            FreezeFloatingAttachment(*attachment);
        if (made)
            made(attachment);
    }
    return count;
}

u64 CreatePlayerAttachments(CQorClient* client, u64 playerId, const CJson& configuration)
{
    if (configuration.GetCount("resource|attachments|floating") + configuration.GetCount("resource|attachments|tumbling") ==
        0)
        return 0;
    const SQorEntity* player = client->FindEntity(playerId);
    if (player == nullptr)
        return 0;
    const CPhBody* hostBody = PhGetBody(player->GetRootBodyHandle());
    if (hostBody == nullptr)
        return 0;
    return CreateEntityAttachments(client, playerId, configuration, hostBody->GetOrigin(), hostBody->orientation,
                                   [client](SQorEntity*) { client->YieldIfDeferred(false); });
}

void OnBindAttachment(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 hostId = ReadMessageValue<u64>(view.fixed, 0);
    const SQorEntity* host = client->FindEntity(hostId);
    if (host == nullptr)
        return;
    const SPhItemHandle rootHandle = host->GetRootBodyHandle();
    const CPhBody* root = PhGetBody(rootHandle);
    if (root == nullptr)
        return;
    const f32 hostScale = root->scale;
    SQorEntity* attachment = MakeAttachment(client, hostId, CSymbol64(ReadMessageValue<u64>(view.fixed, 8)),
                                            "Bound Attachment", root->GetOrigin(), root->orientation, false);
    if (attachment == nullptr)
        return;
    MatchHostScale(*attachment, hostScale);
    HangAttachmentOnHost(*attachment, &rootHandle, 1);
}
} // namespace NZyrEngine
