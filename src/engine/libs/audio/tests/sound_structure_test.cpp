#include "audio_test_support.h"

#include "audio/sound_constants.h"
#include "nodes/level_node.h"

#include <cmath>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
class SoundStructureTest : public CAudioTest
{
protected:
    void SetUp() override
    {
        CAudioTest::SetUp();
        SetSoundLevelSource(&m_source);
    }
    void TearDown() override
    {
        for (CLevel* level : m_levels)
            m_player->RemoveLevel(level);
        for (CSoundStructure* structure : m_structures)
            DestroyPresence(structure);
        for (CLevel* level : m_levels)
            DestroyPresence(level);
        SetSoundLevelSource(nullptr);
        CAudioTest::TearDown();
    }

    CLevel* MakeLevel()
    {
        CLevel* level = NewPresence<CLevel>();
        m_levels.push_back(level);
        return level;
    }
    // A volume of level named name with one box (centre, half extents) of the given priority.
    CSoundVolume* MakeVolume(CLevel* level, const char* name, i32 priority, CVector3 centre, CVector3 half)
    {
        CSoundVolume* volume = NewPresence<CSoundVolume>();
        m_structures.push_back(volume);
        volume->SetLevel(level);
        volume->SetNameSymbol(CSymbol64(CSymbol64::HashString(name)));
        volume->priority = priority;
        SVolumeShape shape;
        shape.offset = centre;
        shape.halfExtents = half;
        volume->shapes.Add(shape);
        m_source.levels[level].volumes.push_back(volume);
        return volume;
    }
    // A portal of level between the volumes named front and back, alone in its group.
    CSoundPortal* MakePortal(CLevel* level, const char* front, const char* back, CVector3 offset, CVector3 half)
    {
        CSoundPortal* portal = NewPresence<CSoundPortal>();
        m_structures.push_back(portal);
        portal->SetLevel(level);
        portal->frontName = CSymbol64(CSymbol64::HashString(front));
        portal->backName = CSymbol64(CSymbol64::HashString(back));
        portal->offset = offset;
        portal->halfExtents = half;
        SPortalEntry self;
        self.Set(portal);
        portal->group.Add(self);
        m_source.levels[level].portals.push_back(portal);
        return portal;
    }
    CRecordingEmitter* EmitterAt(CVector3 position)
    {
        CRecordingEmitter* emitter = TakeEmitter();
        emitter->SetPosition(position);
        return emitter;
    }
    void Frame() { ASSERT_EQ(m_player->Update(0.016f), kOk); }

    CFakeLevelSource m_source;
    std::vector<CLevel*> m_levels;
    std::vector<CSoundStructure*> m_structures;
};

TEST_F(SoundStructureTest, PlacementPrefersPortalsThenHigherPriority)
{
    CLevel* level = MakeLevel();
    CSoundVolume* low = MakeVolume(level, "low", 2, {0, 0, 0}, {10, 10, 10});
    CSoundVolume* high = MakeVolume(level, "high", 5, {5, 0, 0}, {3, 3, 3});
    CSoundPortal* portal = MakePortal(level, "low", "high", {-5, 0, 0}, {1, 1, 1});
    m_player->AddLevel(level);

    CRecordingEmitter* inPortal = EmitterAt({-5, 0, 0.5f});
    CRecordingEmitter* inOverlap = EmitterAt({5, 0, 0});
    CRecordingEmitter* inLow = EmitterAt({0, 8, 0});
    CRecordingEmitter* outside = EmitterAt({50, 0, 0});
    Frame();
    EXPECT_EQ(inPortal->CurrentStructure().pointer, portal);
    EXPECT_EQ(inOverlap->CurrentStructure().pointer, high);
    EXPECT_EQ(inLow->CurrentStructure().pointer, low);
    EXPECT_EQ(outside->CurrentStructure().pointer, nullptr);
    EXPECT_EQ(high->Members().Count(), 1u);

    // Walking out of every volume keeps the last one, frame after frame.
    inLow->SetPosition(CVector3{100, 0, 0});
    Frame();
    Frame();
    EXPECT_EQ(inLow->CurrentStructure().pointer, low);
    bool listed = false;
    for (const SStructureMember& member : low->Members())
        listed = listed || member.pointer == inLow;
    EXPECT_TRUE(listed);

    // Keep-structure objects are not looked up again once they have a previous structure.
    inOverlap->SetSoundFlags(CSoundObject::kSoundKeepStructure);
    inOverlap->SetPosition(CVector3{0, 8, 0});
    Frame();
    EXPECT_EQ(inOverlap->CurrentStructure().pointer, high);
}

// Points are matched against the zones four at a time: whatever the number of zones, each of a row of disjoint
// volumes gets the emitter at its centre (the last ones included), one between two volumes' spheres but outside
// both boxes gets none, and a volume whose sphere holds a point but whose box does not leaves it to the next.
TEST_F(SoundStructureTest, EveryZoneOfARowFindsItsEmittersWhateverTheirCount)
{
    for (u32 count : {1u, 3u, 4u, 5u, 8u, 9u})
    {
        CLevel* level = MakeLevel();
        std::vector<CSoundVolume*> volumes;
        std::vector<CRecordingEmitter*> emitters;
        for (u32 i = 0; i < count; ++i)
        {
            const std::string name = "row" + std::to_string(i);
            volumes.push_back(MakeVolume(level, name.c_str(), 1, {10.0f * static_cast<f32>(i), 0, 0}, {2, 2, 2}));
        }
        m_player->AddLevel(level);
        for (u32 i = 0; i < count; ++i)
            emitters.push_back(EmitterAt({10.0f * static_cast<f32>(i), 1, 0}));
        // Inside the first box's bounding sphere (radius 2 * sqrt(3)) but outside its box.
        CRecordingEmitter* corner = EmitterAt({0, 3, 0});
        Frame();
        for (u32 i = 0; i < count; ++i)
            EXPECT_EQ(emitters[i]->CurrentStructure().pointer, volumes[i]) << count << " zones, volume " << i;
        EXPECT_EQ(corner->CurrentStructure().pointer, nullptr) << count;
        for (CRecordingEmitter* emitter : emitters)
            emitter->SetSoundFlags(CSoundObject::kSoundFinished);
        corner->SetSoundFlags(CSoundObject::kSoundFinished);
        m_player->RemoveLevel(level);
        Frame();
    }
}

TEST_F(SoundStructureTest, RegistrationSortsVolumesAndConnectsPortals)
{
    CLevel* first = MakeLevel();
    CSoundVolume* one = MakeVolume(first, "one", 1, {0, 0, 0}, {1, 1, 1});
    CSoundVolume* seven = MakeVolume(first, "seven", 7, {5, 0, 0}, {1, 1, 1});
    CSoundPortal* between = MakePortal(first, "one", "seven", {2, 0, 0}, {1, 1, 1});
    CSoundPortal* outward = MakePortal(first, "seven", "later", {9, 0, 0}, {1, 1, 1});
    m_player->AddLevel(first);
    ASSERT_EQ(m_player->Volumes().Count(), 2u);
    EXPECT_EQ(m_player->Volumes()[0], seven);
    EXPECT_EQ(between->front.pointer, one);
    EXPECT_EQ(between->back.pointer, seven);
    EXPECT_EQ(one->FindNeighbour(seven), 0);
    EXPECT_EQ(seven->FindNeighbour(one), 0);
    EXPECT_EQ(outward->front.pointer, seven);
    EXPECT_EQ(outward->back.pointer, nullptr);

    CLevel* second = MakeLevel();
    CSoundVolume* later = MakeVolume(second, "later", 3, {20, 0, 0}, {1, 1, 1});
    m_player->AddLevel(second);
    EXPECT_EQ(outward->back.pointer, later);
    EXPECT_GE(later->FindNeighbour(seven), 0);
    EXPECT_GE(seven->FindNeighbour(later), 0);
    EXPECT_EQ(m_player->Volumes()[1], later);

    m_player->RemoveLevel(first);
    ASSERT_EQ(m_player->Volumes().Count(), 1u);
    EXPECT_EQ(m_player->Volumes()[0], later);
    EXPECT_TRUE(m_player->Portals().IsEmpty());
    // A level that was never registered changes nothing.
    m_player->RemoveLevel(first);
    EXPECT_EQ(m_player->Levels().Count(), 1u);
}

TEST_F(SoundStructureTest, LevelSoundsPlayUntilTheLevelLeaves)
{
    CLevel* level = MakeLevel();
    SLevelSoundSource source = {};
    source.rotation = {0, 0, 0, 1};
    source.position = {1, 2, 3};
    source.eventId = 77;
    m_source.levels[level].sources = {source, source};
    m_player->AddLevel(level);
    ASSERT_EQ(m_player->Levels().Count(), 1u);
    ASSERT_EQ(m_player->Levels()[0].emitters.Count(), 2u);
    SEmitterEntry* a = m_player->Levels()[0].emitters[0].entry;
    SEmitterEntry* b = m_player->Levels()[0].emitters[1].entry;
    EXPECT_EQ(a->object->GetParent(), level);
    EXPECT_TRUE(a->object->IsEventActive(77));
    EXPECT_EQ(a->object->GetPositionCopy().x, 0.0f);
    Frame();
    EXPECT_EQ(a->object->GetPositionCopy().y, 2.0f);

    // Emitter a is reclaimed and taken by another user: removing the level must leave that user's emitter alone.
    a->object->SetSoundFlags(CSoundObject::kSoundFinished);
    Frame();
    ASSERT_EQ(a->inUse, 0u);
    SEmitterEntry* retaken = m_player->AcquireEmitter();
    ASSERT_EQ(retaken, a);
    m_player->RemoveLevel(level);
    EXPECT_EQ(a->inUse, 1u);
    EXPECT_EQ(b->inUse, 0u);
    EXPECT_TRUE(m_player->Levels().IsEmpty());
}

TEST_F(SoundStructureTest, WalkingThroughAPortalCrossfades)
{
    constexpr u32 kGroup = 0x600D;
    CLevel* level = MakeLevel();
    CSoundVolume* front = MakeVolume(level, "A", 1, {0, 0, 25}, {5, 5, 4});
    CSoundVolume* back = MakeVolume(level, "B", 1, {0, 0, 15}, {5, 5, 4});
    CSoundPortal* portal = MakePortal(level, "A", "B", {0, 0, 20}, {2, 2, 1});
    portal->frontFarVolume = 0.2f;
    portal->backFarVolume = 0.4f;
    SVolumeAmbience ambience;
    ambience.eventId = 100;
    front->ambiences.Add(ambience);
    ambience.eventId = 200;
    back->ambiences.Add(ambience);
    front->switches.Add(SVolumeSwitch{kGroup, 1});
    back->switches.Add(SVolumeSwitch{kGroup, 2});
    ASSERT_EQ(m_player->CreateAmbientEmitters(), kOk);
    m_player->AddLevel(level);
    auto* frontAmbient = static_cast<CRecordingEmitter*>(m_player->AmbientEmitters()[0]->object);
    auto* backAmbient = static_cast<CRecordingEmitter*>(m_player->AmbientEmitters()[1]->object);
    // The ambient emitters stand far from every zone so that they are members of none.
    frontAmbient->SetPosition(CVector3{100, 0, 0});
    backAmbient->SetPosition(CVector3{100, 0, 0});
    CRecordingEmitter* inFront = EmitterAt({0, 0, 27});
    CRecordingEmitter* inBack = EmitterAt({0, 0, 13});
    CRecordingEmitter* follower = EmitterAt({100, 100, 100});
    follower->AddListenerSwitchGroup(kGroup);
    CSoundListenerLocator* locator = m_player->AcquireLocator()->object;

    locator->SetPosition(CVector3{0, 0, 26});
    Frame();
    EXPECT_TRUE(frontAmbient->IsEventActive(100));
    EXPECT_TRUE(backAmbient->Sounds().IsEmpty());
    EXPECT_EQ(frontAmbient->ambienceLevel, 1.0f);

    // t = 0.25: front face at z 21, back face at z 19.
    locator->SetPosition(CVector3{0, 0, 20.5f});
    Frame();
    EXPECT_EQ(locator->CurrentStructure().pointer, portal);
    EXPECT_TRUE(backAmbient->IsEventActive(200));
    EXPECT_FLOAT_EQ(frontAmbient->ambienceLevel, 0.75f);
    EXPECT_FLOAT_EQ(backAmbient->ambienceLevel, 0.25f);
    EXPECT_FLOAT_EQ(inFront->parameters[kSoundPortalVolume], 1.0f - 0.25f * (1.0f - 0.2f));
    EXPECT_FLOAT_EQ(inBack->parameters[kSoundPortalVolume], 0.25f + 0.75f * 0.4f);
    ASSERT_FALSE(follower->switchCalls.empty());
    EXPECT_EQ(follower->switchCalls.back().state, 1u);

    // t = 0.5 takes the back volume's switches.
    locator->SetPosition(CVector3{0, 0, 20.0f});
    Frame();
    EXPECT_EQ(follower->switchCalls.back().state, 2u);

    // Into the back volume: the front ambience stops and the portal volume is applied for t = 1.
    locator->SetPosition(CVector3{0, 0, 15});
    Frame();
    EXPECT_TRUE(frontAmbient->Sounds().IsEmpty());
    EXPECT_TRUE(backAmbient->IsEventActive(200));
    EXPECT_FLOAT_EQ(inFront->parameters[kSoundPortalVolume], 0.2f);
    EXPECT_FLOAT_EQ(inBack->parameters[kSoundPortalVolume], 1.0f);
    // From the back volume the front volume's emitter is heard through the portal's centre.
    ASSERT_EQ(inFront->ExtraPositions().Count(), 1u);
    const CVector3 heard = inFront->ExtraPositions()[0];
    EXPECT_NEAR(heard.x, 0.0f, 1e-4f);
    EXPECT_NEAR(heard.z, 27.0f, 1e-4f);
}

TEST_F(SoundStructureTest, AnEmitterAtThePortalCentreGetsNoPositionThroughIt)
{
    CLevel* level = MakeLevel();
    CSoundVolume* volume = MakeVolume(level, "room", 1, {0, 0, 0}, {5, 5, 5});
    m_player->AddLevel(level);
    CRecordingEmitter* atCentre = EmitterAt({1, 2, 3});
    CRecordingEmitter* elsewhere = EmitterAt({1, 2, 0});
    Frame();
    ASSERT_EQ(volume->Members().Count(), 2u);
    volume->PlaceThroughPortalWeighted(CVector3{1, 2, 3}, CVector3{0, 0, 1}, 0.0f);
    EXPECT_TRUE(atCentre->ExtraPositions().IsEmpty());
    ASSERT_EQ(elsewhere->ExtraPositions().Count(), 1u);
    const CVector3 p = elsewhere->ExtraPositions()[0];
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    EXPECT_NEAR(p.z, 6.0f, 1e-5f);
    // A zero direction places nothing either.
    elsewhere->ClearPositions();
    volume->PlaceThroughPortalWeighted(CVector3{0, 0, 0}, CVector3{0, 0, 0}, 0.0f);
    EXPECT_TRUE(elsewhere->ExtraPositions().IsEmpty());
}
} // namespace
