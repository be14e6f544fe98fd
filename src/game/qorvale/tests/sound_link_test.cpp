#include "audio/stub_backend.h"
#include "containers/presence.h"
#include "game/qorvale/sound_link.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
struct SPlayer
{
    SPlayer() : player(NewPresence<CStubSoundPlayer>()) {}
    ~SPlayer() { DestroyPresence(player); }
    CStubSoundPlayer* player;
};

// Volumes are clamped into [0, 1]; with the stub standing in for the sound engine the link keeps them, in a run
// without sound it reads the player's (1.0).
TEST(QorPlayerSoundLink, ClampsAndKeepsTheValuesWhileTheStubStandsIn)
{
    SPlayer stub;
    CQorPlayerSoundLink link;
    link.Attach(stub.player, true);
    struct SCase
    {
        CQorSoundLink::EVolume which;
        f32 set;
        f32 read;
    };
    const SCase cases[] = {
        {CQorSoundLink::kMaster, 0.5f, 0.5f},
        {CQorSoundLink::kMusic, 2.0f, 1.0f},
        {CQorSoundLink::kEffects, -1.0f, 0.0f},
        {CQorSoundLink::kVoice, 0.25f, 0.25f},
    };
    for (const SCase& c : cases)
    {
        link.SetVolume(c.which, c.set);
        EXPECT_EQ(link.GetVolume(c.which), c.read) << c.which;
    }
    EXPECT_EQ(stub.player->GetMasterVolume(), 1.0f);

    CQorPlayerSoundLink silent;
    silent.Attach(stub.player, false);
    silent.SetVolume(CQorSoundLink::kMaster, 0.5f);
    EXPECT_EQ(silent.GetVolume(CQorSoundLink::kMaster), 1.0f);
}
} // namespace
