// Attachments on the client (attachments.cpp): entities of their own, made with client ids, that hang on a host
// entity as its children and are shown, hidden and removed with it.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CJson;
class CQorClient;
struct SQorServerMessageView;

// Builds the floating and tumbling attachments of the player entity playerId from "resource|attachments|floating"
// and "resource|attachments|tumbling" of its class configuration. An element is an archive symbol (named
// "Attachment <i>", i counting across both kinds) or [name, archive symbol]. Floating bodies are disabled and out
// of the grid (the host's animation carries them); tumbling bodies stay simulated, hung on the player's bodies.
// Nothing without a host or host body; the number of attachments made.
u64 CreatePlayerAttachments(CQorClient* client, u64 playerId, const CJson& configuration);
// SQorBindAttachment (host id, archive symbol): a "Bound Attachment" at the host's root body, its free bodies taking
// the host's scale (mass by the cube of the scale) and hung on that root body. Nothing without host or root body.
void OnBindAttachment(CQorClient* client, const SQorServerMessageView& view);
} // namespace NZyrEngine
