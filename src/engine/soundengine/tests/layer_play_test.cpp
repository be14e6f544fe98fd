// Layer containers of banks written by our tool: every child plays, and the layers cross-fade them.

#include "container_fixture.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/hierarchy/layer_container.h"
#include "engine/soundengine/hierarchy/sound_instance.h"

#include <map>

namespace NZyrEngine::ContainerTest
{
namespace
{
// Checks how a layer container mixes children that all play at once. LayerPlay builds the
// container item. Tests load it, set the distance parameter on an object or globally, play,
// render, and then read gains from the null voice log and contribution counts from the live
// instances. Two tests look at the loaded layer itself and its links to the children.
const u32 kDistance = BW::NameId("distance");
constexpr u32 kLayer = 0x300;

class LayerPlay : public ContainerPlay
{
protected:
    // Children 51-53; the layer fades 51 out and 52 in as the distance goes from 0 to 100; 53 has no association.
    static BW::SItem Item(u32 crossfade = kDistance)
    {
        // Each association pairs a child id with curve points of parameter value and gain. Child
        // 53 is in the container's child list but in no association, so the layer must leave it
        // alone.
        BW::SLayer layer{.id = kLayer,
                         .crossfadeParameter = crossfade,
                         .associations = {{51, {{0.0f, 1.0f}, {100.0f, 0.0f}}}, {52, {{0.0f, 0.0f}, {100.0f, 1.0f}}}}};
        return {BW::kItemLayer, BW::LayerPayload({.id = kContainer, .children = {51, 52, 53}, .layers = {layer}})};
    }
    // The gain the null voices logged last for each sound.
    std::map<u32, f32> Gains() const
    {
        std::map<u32, f32> gains;
        // The log is walked from oldest to newest and each frame overwrites the one before, so the
        // last gain of each sound id remains.
        for (const SAuNullVoiceFrame& frame : m_voices.Log())
            gains[frame.node->Id()] = frame.gain;
        return gains;
    }
    static u32 ContributionsOf(u32 soundId)
    {
        // A count of 0 also comes back when the sound has no instance, so callers first check with
        // PlayOnce that the sound started.
        CAuSoundInstance* instance = Find<CAuSound>(soundId)->FirstInstance();
        return instance ? instance->Parameters().Contributions().count : 0;
    }
};

TEST_F(LayerPlay, EveryChildPlaysAndTheCrossfadeCurveSetsEachOnesGain)
{
    ASSERT_EQ(LoadWith(Item()), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(kDistance, 100.0f, kObjectA), kAuSuccess);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51, 52, 53}));
    Render();
    std::map<u32, f32> gains = Gains();
    EXPECT_FLOAT_EQ(gains[51], 0.0f) << "faded out, yet playing";
    EXPECT_FLOAT_EQ(gains[52], 1.0f);
    EXPECT_FLOAT_EQ(gains[53], 1.0f) << "no association: full gain";
    EXPECT_EQ(ContributionsOf(52), 1u) << "a per-object value contributes even at 1.0";
    // At 25 the curves are a quarter of the way along: 51 gets 1 - 0.25 = 0.75 and 52 gets 0.25.
    // The playing voices must follow without a new post.
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(kDistance, 25.0f, kObjectA), kAuSuccess);
    Render(2);
    gains = Gains();
    EXPECT_FLOAT_EQ(gains[51], 0.75f);
    EXPECT_FLOAT_EQ(gains[52], 0.25f);
}

TEST_F(LayerPlay, AGlobalValueGivingExactlyOneAddsNoContribution)
{
    ASSERT_EQ(LoadWith(Item()), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(kDistance, 0.0f, kAuGlobalGameObject), kAuSuccess);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51, 52, 53}));
    Render();
    // At distance 0 the curve of 51 gives 1.0, which is left out when the value is global. The
    // curve of 52 gives 0.0, which has to be stored to silence the sound.
    EXPECT_EQ(ContributionsOf(51), 0u);
    EXPECT_EQ(ContributionsOf(52), 1u);
    EXPECT_FLOAT_EQ(Gains()[52], 0.0f);
}

TEST_F(LayerPlay, ALayerWithoutCrossfadeParameterLeavesTheGainsAlone)
{
    // Parameter id 0 means no crossfade, so even 51 and 52, which have curves, stay at gain 1.
    ASSERT_EQ(LoadWith(Item(0)), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51, 52, 53}));
    Render();
    for (const auto& [id, gain] : Gains())
        EXPECT_FLOAT_EQ(gain, 1.0f) << id;
}

TEST_F(LayerPlay, ALayerWithoutAssociationsLoads)
{
    BW::SLayer empty{.id = kLayer, .crossfadeParameter = kDistance};
    ASSERT_EQ(LoadWith({BW::kItemLayer, BW::LayerPayload({.id = kContainer, .children = {51}, .layers = {empty}})}),
              kAuSuccess);
    ASSERT_EQ(Find<CAuLayerContainer>(kContainer)->LayerCount(), 1u);
    EXPECT_EQ(Find<CAuLayerContainer>(kContainer)->Layer(0)->AssociationCount(), 0u);
}

TEST_F(LayerPlay, RemovingAChildDeletesItsAssociationsInEveryLayer)
{
    ASSERT_EQ(LoadWith(Item()), kAuSuccess);
    auto* container = Find<CAuLayerContainer>(kContainer);
    ASSERT_EQ(container->LayerCount(), 1u);
    CAuContainerLayer* layer = container->Layer(0);
    EXPECT_EQ(layer->AssociationCount(), 2u);
    EXPECT_TRUE(layer->IsLinked(51));
    CAuSound* child = Find<CAuSound>(51);
    EXPECT_EQ(child->LayerCount(), 1u);
    {
        // The child is unlinked with the engine's global lock held, and the scope ends before the
        // checks.
        CCriticalSectionScope hold(AuGlobalLock());
        container->RemoveChild(child);
    }
    // Only the association of 51 goes; that of 52 stays. The link is cut on both sides, so the
    // child no longer counts the layer or points to its parent.
    EXPECT_EQ(layer->AssociationCount(), 1u);
    EXPECT_FALSE(layer->IsLinked(51));
    EXPECT_EQ(child->LayerCount(), 0u);
    EXPECT_EQ(child->Parent(), nullptr);
}
} // namespace
} // namespace NZyrEngine::ContainerTest
