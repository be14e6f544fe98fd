#include "audio/sound.h"
#include "audio/stub_backend.h"
#include "containers/presence.h"
#include "game/qorvale/sound_link.h"

#include <gtest/gtest.h>

#include <vector>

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

// The link hands out the player's pooled emitters: an event posted plays on a sound of the emitter, a release
// gives the entry back at the player's next update, and a holder whose entry the full pool took back (or whose
// player went) reaches nothing, not the entry's new user.
TEST(QorPlayerSoundLink, EmittersComeFromThePoolAndAStaleHolderReachesNothing)
{
    SPlayer stub;
    CQorPlayerSoundLink link;
    EXPECT_EQ(link.AcquireEmitter(), nullptr) << "no player";
    link.Attach(stub.player, true);

    CQorSoundEmitter* first = link.AcquireEmitter();
    ASSERT_NE(first, nullptr);
    CSoundEmitter* pooled = static_cast<CQorPooledEmitter*>(first)->Current();
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(first->GetNode(), pooled);
    first->Initialise("crate", 1, 3);
    EXPECT_EQ(pooled->GetListenerMask(), 3);
    EXPECT_NE(pooled->GetSoundFlags() & CSoundObject::kSoundAutoDetach, 0u);
    EXPECT_EQ(first->GetGameObjectId(), -1) << "the silent back-end gives no sound-engine object";
    first->PostEvent(0x1234u);
    ASSERT_EQ(pooled->Sounds().Count(), 1u);
    EXPECT_EQ(pooled->Sounds()[0]->object->GetEventId(), 0x1234u);
    EXPECT_TRUE(first->IsPlaying());

    // The full pool gives up the emitter held longest: the first holder no longer reaches it.
    std::vector<CQorSoundEmitter*> others;
    for (u64 i = 0; i < CSoundPlayer::kEmitterPoolSize; ++i)
        others.push_back(link.AcquireEmitter());
    CQorSoundEmitter* newUser = others.back();
    ASSERT_NE(newUser, first);
    EXPECT_EQ(static_cast<CQorPooledEmitter*>(newUser)->Current(), pooled) << "the same entry, a new taking";
    EXPECT_EQ(static_cast<CQorPooledEmitter*>(first)->Current(), nullptr);
    first->PostEvent(0x99u);
    first->Release();
    EXPECT_EQ(pooled->Sounds().Count(), 0u);
    EXPECT_EQ(pooled->GetSoundFlags() & CSoundObject::kSoundFinished, 0u) << "the stale release left it alone";

    // The new user's release gives the entry back at the next update.
    SEmitterEntry* entry = pooled->GetPoolEntry();
    newUser->Release();
    newUser->Release();
    EXPECT_EQ(entry->inUse, 1u);
    EXPECT_EQ(stub.player->Update(0.0f), kOk);
    EXPECT_EQ(entry->inUse, 0u);
    EXPECT_EQ(newUser->GetNode(), nullptr);

    // Released wrappers serve the next takings, once each.
    CQorSoundEmitter* a = link.AcquireEmitter();
    CQorSoundEmitter* b = link.AcquireEmitter();
    EXPECT_NE(a, b);

    // Without the player nothing is reached.
    link.Detach();
    EXPECT_EQ(a->GetNode(), nullptr);
    a->PostEvent(0x1u);
    EXPECT_FALSE(a->IsPlaying());
    EXPECT_EQ(link.AcquireEmitter(), nullptr);
}
} // namespace
