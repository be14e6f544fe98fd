// The handlers of the round's messages: the match and round set-up (round_setup.cpp), the phase steps of the round
// presentation (round_presentation.cpp) and the idle, kick and disconnection notices (client_notices.cpp). Each
// takes the message view of the client's table (client_messages.h) and runs on the main thread.
#pragma once

#include "game/qorvale/client/client_messages.h"

namespace NZyrEngine
{
// Match and round set-up.
void OnPrepareMatch(CQorClient* client, const SQorServerMessageView& view);
void OnPrepareRound(CQorClient* client, const SQorServerMessageView& view);
void OnRoundState(CQorClient* client, const SQorServerMessageView& view);
void OnSetAccel(CQorClient* client, const SQorServerMessageView& view);
void OnRevivePlayer(CQorClient* client, const SQorServerMessageView& view);
void OnUsePower(CQorClient* client, const SQorServerMessageView& view);

// Round presentation.
void OnPreRound(CQorClient* client, const SQorServerMessageView& view);
void OnPreTransition(CQorClient* client, const SQorServerMessageView& view);
void OnPreShow(CQorClient* client, const SQorServerMessageView& view);
void OnPlayRound(CQorClient* client, const SQorServerMessageView& view);
void OnPostRound(CQorClient* client, const SQorServerMessageView& view);
void OnPostMatch(CQorClient* client, const SQorServerMessageView& view);
void OnWinByForfeit(CQorClient* client, const SQorServerMessageView& view);
void OnServerEndGame(CQorClient* client, const SQorServerMessageView& view);
void OnPreRoundServer(CQorClient* client, const SQorServerMessageView& view);
void OnDisasterBegin(CQorClient* client, const SQorServerMessageView& view);
// The post-match waves (post_match_waves.cpp).
void OnPostMatchServer(CQorClient* client, const SQorServerMessageView& view);

// Notices.
void OnIdleWarning(CQorClient* client, const SQorServerMessageView& view);
void OnIdleRecover(CQorClient* client, const SQorServerMessageView& view);
void OnInactivityKick(CQorClient* client, const SQorServerMessageView& view);
void OnPlayerDisconnect(CQorClient* client, const SQorServerMessageView& view);
void OnKickedToLobby(CQorClient* client, const SQorServerMessageView& view);
// The colour of an alliance (an RGBA word): "alliances[a][1]" of the "game_data" screen, white without it.
i64 GetAllianceColour(u64 alliance);

// The title of a round's replay clip: "replay|clip_title" of the "text_data" screen (at most 127 characters), else
// "ROUND %llu OF %llu", formatted with the round number (index + 1) and the round count; returns its length.
u64 FormatRoundClipTitle(char* out, u64 capacity, u64 roundIndex, u64 roundCount);

// The deferred parts of the round presentation (run from the deferred-event queue through the client's workers).
void RunOpenChooser(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
void RunPreTransition(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
void RunPreShow(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
// Every player of the round is prepared: each local player's chooser lays its lineup out.
void LayOutChoosers(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
// The static cloth's planes and runs (cloth_contacts.cpp), from each cloth record's body with "contact|cloth_dist"
// of the common configuration; a body that goes while they are built keeps none and its record's handle is cleared.
void SetupClothContacts(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
} // namespace NZyrEngine
