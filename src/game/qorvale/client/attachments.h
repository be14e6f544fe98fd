// Attachments on the client (attachments.cpp): entities of their own, made with client ids, that hang on a host
// entity as its children and are shown, hidden and removed with it.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

#include <functional>

namespace NZyrEngine
{
class CJson;
class CQorClient;
struct SPhItemHandle;
struct SQorEntity;
struct SQorEnvironment;
struct SQorServerMessageView;

// Builds the floating and tumbling attachments of host hostId in environment from "resource|attachments|floating"
// and "resource|attachments|tumbling" of configuration, each at position and rotation. An element is an archive
// symbol (named "Attachment <i>", i counting across both kinds) or [name, archive symbol]. Each attachment is a
// child of the host with the host as its attach parent; floating bodies are frozen, tumbling ones hung on the
// host's bodies; made (when given) is called after each. The number of attachments made (fewer when the entity
// table is full).
u64 CreateEntityAttachments(SQorEnvironment* environment, u64 hostId, const CJson& configuration,
                            const CVector3& position, const CVector4& rotation,
                            const std::function<void(SQorEntity*)>& made);
// Builds the floating and tumbling attachments of the player entity playerId from "resource|attachments|floating"
// and "resource|attachments|tumbling" of its class configuration. An element is an archive symbol (named
// "Attachment <i>", i counting across both kinds) or [name, archive symbol]. Floating bodies are disabled and out
// of the grid (the host's animation carries them); tumbling bodies stay simulated, hung on the player's bodies.
// Nothing without a host or host body; the number of attachments made.
u64 CreatePlayerAttachments(CQorClient* client, u64 playerId, const CJson& configuration);
// A floating attachment's bodies, carried by the host's animation: no fluid forces or active search, empty grid
// cells for a kinematic body with radius, disabled and out of the grid, marked carried (0x800000 in the feature
// flags, 0x10000000 in the behaviour flags).
void FreezeFloatingAttachment(const SQorEntity& attachment);
// Hangs every free body (neither fixed nor kinematic with radius) of attachment on each of the host bodies.
void HangAttachmentOnHost(const SQorEntity& attachment, const SPhItemHandle* hosts, u64 hostCount);
// Gives every free body of attachment the host's scale; a body whose scale changes keeps its mass per unit volume
// (mass times the cube of the scale ratio). Bodies of that scale already keep their mass.
void MatchHostScale(const SQorEntity& attachment, f32 hostScale);
// SQorBindAttachment (host id, archive symbol): a "Bound Attachment" at the host's root body, its free bodies taking
// the host's scale (mass by the cube of the scale) and hung on that root body. Nothing without host or root body.
void OnBindAttachment(CQorClient* client, const SQorServerMessageView& view);
} // namespace NZyrEngine
