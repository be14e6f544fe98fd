// The match a lobby screen starts: its client, driven through the front end's frame stages, and the source the
// recorder captures. The game gives the lobby screen one of these; the lobby screen decides when the client is made,
// driven, recorded and torn down.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorRecorder;
class IQorReplaySource;

// What the lobby screen asks of the client it makes.
struct SQorLobbyClientRequest
{
    // Viewport layout (0 single, 7, 9, 8 for 2, 3, 4 local players) and debug-GUI viewports.
    u32 viewportLayout = 0;
    u32 debugViewports = 1;
    // 1 for one full-screen viewport, -1 otherwise.
    i32 viewportMode = -1;
    // The match is a spawned offline one (this program hosts it).
    bool offlineMatch = false;
    // The lobby screen's "platform[0]" and "gametype[0]".
    u64 platform = ~0ull;
    u64 gameType = ~0ull;
};

class IQorLobbyMatch
{
public:
    virtual ~IQorLobbyMatch() = default;
    // Makes the client; false when it could not be made.
    virtual bool CreateClient(const SQorLobbyClientRequest& request) = 0;
    // Deletes the client (nothing without one).
    virtual void DestroyClient() = 0;
    virtual bool HasClient() const = 0;
    // The client's phase (0 without a client; 8 awards, 9 ended, 10 an offline match's script completed).
    virtual u32 GetPhase() const = 0;
    // The client's frame stages, in the front end's order (seconds).
    virtual void ProcessEarly(f32 dt) = 0;
    virtual void Process(f32 dt) = 0;
    virtual void ProcessPhysics(f32 dt) = 0;
    virtual void ProcessPost(f32 dt) = 0;
    virtual void ProcessPostSync() = 0;
    virtual void FrameSync() = 0;
    // What the recorder captures of the client (null: nothing to record).
    virtual IQorReplaySource* GetReplaySource() = 0;
    // Hands the recorder of the match to the client (null: none), which offers it its frames.
    virtual void AttachRecorder(CQorRecorder* recorder) = 0;
};
} // namespace NZyrEngine
