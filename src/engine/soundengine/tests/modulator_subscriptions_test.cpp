#include "bank_fixture.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"
#include "engine/soundengine/testing/modulator_users.h"
#include "tools/bank_writer/fx_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace NZyrEngine
{
namespace NModulatorSubscriptionsTest
{
constexpr u32 kLfo = 0x501;
constexpr u32 kEnvelope = 0x502;
constexpr u32 kSound = 0x601;

u32 FloatWord(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// One node curve {source, kind 2 (a modulator), property, points (x, y, linear)} in the bank's layout.
struct SModCurve
{
    u32 source;
    u8 property;
    std::vector<std::pair<f32, f32>> points;
};
std::vector<u8> StatesAndCurves(const std::vector<SModCurve>& curves)
{
    std::vector<u8> out = {0, 0, 0, 0};
    auto u8s = [&](u32 v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<u8>(v >> (8 * i)));
    };
    u8s(static_cast<u32>(curves.size()), 2);
    u32 curveId = 1;
    for (const SModCurve& c : curves)
    {
        u8s(c.source, 4);
        u8s(2, 1);
        u8s(0, 1);
        u8s(c.property, 1);
        u8s(curveId++, 4);
        u8s(0, 1);
        u8s(static_cast<u32>(c.points.size()), 2);
        for (const auto& [x, y] : c.points)
        {
            u8s(FloatWord(x), 4);
            u8s(FloatWord(y), 4);
            u8s(4, 4);
        }
    }
    return out;
}

class ModulatorSubscriptions : public AuBankFixture
{
protected:
    void TearDown() override
    {
        m_users.LetGo();
        for (const auto& [id, data] : m_loaded)
            Unload(id, data);
        AuBankFixture::TearDown();
    }
    // Loads the modulators, then a sound whose curves follow them; returns the sound (null on failure).
    const IAuGameParamSubscriber* LoadSound(const std::vector<BW::SItem>& modulators,
                                            const std::vector<SModCurve>& curves)
    {
        std::vector<BW::SItem> items = modulators;
        items.push_back({BW::kItemSound, BW::SoundPayload({.id = kSound, .sourceId = 0x77, .mediaSize = 100,
                                                           .statesAndCurves = StatesAndCurves(curves)})});
        const u32 bankId = static_cast<u32>(m_banks.size() + 1);
        m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy(items).Aligned());
        if (Load(m_banks.back()) != kAuSuccess)
            return nullptr;
        m_loaded.push_back({bankId, m_banks.back().Data()});
        CAuIndexable* node = g_auObjectIndex->GetNodeAndAddRef(kSound, false);
        if (node)
            node->Release();
        return static_cast<const IAuGameParamSubscriber*>(static_cast<CAuHierarchyNode*>(node));
    }
    // Loads a global envelope (10 ms attack, a decay of decaySeconds to 50%, held) and subscribes the listener's
    // pitch to it through 0..1 -> 0..1200 cents: false on failure.
    bool FollowDecayingGlobalEnvelope(IAuGameParamSubscriber* listener, f32 decaySeconds)
    {
        const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope, {{0, CAuModulator::kScopeGlobal},
                                                                          {1, 0},
                                                                          {9, FloatWord(0.01f)},
                                                                          {10, FloatWord(50.0f)},
                                                                          {11, FloatWord(decaySeconds)},
                                                                          {12, FloatWord(50.0f)},
                                                                          {13, FloatWord(-1.0f)}});
        if (LoadSound({{BW::kItemEnvelope, envelope}}, {}) == nullptr)
            return false;
        const AuCurvePoint pitch[] = {{0, 0, 4}, {1, 1200, 4}};
        return g_auGameParameterManager->Subscribe(listener, kEnvelope, kAuModulatorSource, EAuCombineMode::Plain, 2,
                                                   1, 0, pitch, 2, AuGameParamKey{}, EAuSubscriberType::Node,
                                                   true) == kAuSuccess;
    }
    // Loads an envelope of a 50 ms attack and a 200 ms decay to 30%, held until a note-off, then a 100 ms release,
    // and a sound whose volume follows it: the sound, or null on failure.
    const IAuGameParamSubscriber* LoadReleasingEnvelopeSound()
    {
        const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope, {{1, 0},
                                                                          {9, FloatWord(0.05f)},
                                                                          {10, FloatWord(50.0f)},
                                                                          {11, FloatWord(0.2f)},
                                                                          {12, FloatWord(30.0f)},
                                                                          {13, FloatWord(-1.0f)},
                                                                          {14, FloatWord(0.1f)}});
        return LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    }
    // Loads an envelope held at 50% after a 10 ms attack and a decay of decaySeconds, and applies it to two plays on
    // one object, which share its one instance: that instance, with two users, or null on failure.
    CAuModulatorInstance* EnvelopeOfTwoUsers(f32 decaySeconds)
    {
        const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope, {{1, 0},
                                                                          {9, FloatWord(0.01f)},
                                                                          {11, FloatWord(decaySeconds)},
                                                                          {12, FloatWord(50.0f)},
                                                                          {13, FloatWord(-1.0f)}});
        const IAuGameParamSubscriber* sound =
            LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
        if (sound == nullptr ||
            g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users) != kAuSuccess ||
            g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users) != kAuSuccess ||
            m_users.held.size() != 2 || m_users.held[0] != m_users.held[1] || m_users.held[0]->Users() != 2)
            return nullptr;
        return m_users.held[0];
    }
    static std::vector<u8> Lfo(u32 scope, f32 frequency = 4.0f, f32 depthAttack = 0.0f)
    {
        return BW::ModulatorPayload(kLfo, {{0, scope},
                                           {2, FloatWord(100.0f)},
                                           {3, FloatWord(depthAttack)},
                                           {4, FloatWord(frequency)}});
    }
    static std::vector<u8> Envelope(f32 sustainTime, u32 trigger = 1)
    {
        // 10 ms attack, 10 ms decay to 50%, 20 ms release; the plays here are keys only, so its end stops none.
        return BW::ModulatorPayload(kEnvelope, {{1, 0},
                                                {9, FloatWord(0.01f)},
                                                {10, FloatWord(50.0f)},
                                                {11, FloatWord(0.01f)},
                                                {12, FloatWord(50.0f)},
                                                {13, FloatWord(sustainTime)},
                                                {14, FloatWord(0.02f)},
                                                {15, trigger}});
    }
    static CAuGameObject* Object(int which)
    {
        static char objects[2];
        return reinterpret_cast<CAuGameObject*>(&objects[which]);
    }
    static AuModulatorContext Play(int object, u32 playingId, u32 attachCode = 2)
    {
        AuModulatorContext context;
        context.key = AuGameParamKey::ForObject(Object(object), playingId);
        context.key.instance = reinterpret_cast<CAuSoundInstance*>(static_cast<uintptr_t>(0x1000 + playingId));
        context.trigger.attachCode = attachCode;
        return context;
    }
    std::deque<BW::CAlignedBank> m_banks;
    std::vector<std::pair<u32, const void*>> m_loaded;
    CAuModulatorUsers m_users;
};

TEST_F(ModulatorSubscriptions, CurvesNamingAModulatorHoldItOnceUntilTheLastGoes)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, Lfo(0)}}, {{kLfo, 0, {{0, -96}, {1, 0}}}, {kLfo, 36, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(sound), 1u);
    auto* lfo = static_cast<CAuModulator*>(g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(kLfo));
    ASSERT_NE(lfo, nullptr);
    EXPECT_TRUE(lfo->AudioRateAllowed()); // a volume curve follows it
    lfo->Release();
    bool still = false;
    g_auGameParameterManager->UnsubscribeCurve(const_cast<IAuGameParamSubscriber*>(sound), 0, 1, &still);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(sound), 1u);
    g_auGameParameterManager->UnsubscribeCurve(const_cast<IAuGameParamSubscriber*>(sound), 36, 2, &still);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(sound), 0u);
}

TEST_F(ModulatorSubscriptions, ACurveNamingAModulatorNotLoadedDrivesNothing)
{
    const IAuGameParamSubscriber* sound = LoadSound({}, {{0x999, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(sound), 0u);
    EXPECT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
}

TEST_F(ModulatorSubscriptions, InstancesFollowTheModulatorsScope)
{
    struct SCase
    {
        u32 scope;
        std::vector<std::pair<int, u32>> plays; // object, playing id
        u32 attachCode;
        u32 instances;
    };
    const SCase cases[] = {
        {CAuModulator::kScopeInstance, {{0, 1}, {0, 2}}, 2, 2},
        {CAuModulator::kScopeNote, {{0, 1}, {0, 1}, {0, 2}}, 2, 2},
        {CAuModulator::kScopeGameObject, {{0, 1}, {0, 2}}, 2, 1},
        {CAuModulator::kScopeGameObject, {{0, 1}, {1, 2}}, 2, 2},
        {CAuModulator::kScopeGlobal, {{0, 1}, {1, 2}}, 2, 1},
        // Attach code 0 only joins an instance that exists; scope 0 always makes its own.
        {CAuModulator::kScopeGameObject, {{0, 1}}, 0, 0},
        {CAuModulator::kScopeInstance, {{0, 1}}, 0, 1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "scope " << c.scope << " code " << c.attachCode);
        const IAuGameParamSubscriber* sound = LoadSound({{BW::kItemLfo, Lfo(c.scope)}}, {{kLfo, 0, {{0, -96}, {1, 0}}}});
        ASSERT_NE(sound, nullptr);
        for (const auto& [object, playingId] : c.plays)
            EXPECT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(object, playingId, c.attachCode),
                                                                  &m_users),
                      kAuSuccess);
        EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), c.instances);
        EXPECT_EQ(m_users.held.size(), c.plays.size() * (c.instances ? 1 : 0));
        // Once no play uses them, instances below the game-object scope are gone at the next frame.
        m_users.LetGo();
        g_auModulatorSubscriptions->Update(1024);
        if (c.scope < CAuModulator::kScopeGameObject)
        {
            EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
        }
        TearDown();
        m_loaded.clear();
        SetUp();
    }
}

TEST_F(ModulatorSubscriptions, AnEnvelopeTriggeredByNoteOffStartsOnlyThere)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, Envelope(-1.0f, 2)}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    AuModulatorContext on = Play(0, 1);
    on.trigger.midiStatus = 0x90;
    on.trigger.velocity = 100;
    g_auModulatorSubscriptions->ApplyModulators(sound, on, &m_users);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
    AuModulatorContext off = on;
    off.trigger.midiStatus = 0x80;
    g_auModulatorSubscriptions->ApplyModulators(sound, off, &m_users);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 1u);
}

// Renders frames of 480 samples (10 ms at 48 kHz) and gives the value each ends at.
std::vector<f32> Frames(CAuModulatorInstance* instance, u32 frames)
{
    std::vector<f32> values;
    for (u32 i = 0; i < frames; ++i)
    {
        g_auModulatorSubscriptions->Update(480);
        values.push_back(instance->NextValue());
        instance->SetCurrentValue(instance->NextValue());
        instance->SetPending(false);
    }
    return values;
}

TEST_F(ModulatorSubscriptions, AnEnvelopeWithASustainTimeOfZeroReleasesAfterItsDecayAndEnds)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, Envelope(0.0f)}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    ASSERT_EQ(m_users.held.size(), 1u);
    CAuModulatorInstance* instance = m_users.held[0];
    const std::vector<f32> values = Frames(instance, 6);
    // Attack to 1 over the first frame, decay to 0.5 over the second, release to 0 over the next two.
    EXPECT_NEAR(values[0], 1.0f, 1e-3f);
    EXPECT_NEAR(values[1], 0.5f, 1e-3f);
    EXPECT_NEAR(values[2], 0.25f, 1e-2f);
    EXPECT_EQ(values[4], 0.0f);
    EXPECT_EQ(instance->State(), kAuModulatorTerminated);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
}

TEST_F(ModulatorSubscriptions, AHeldEnvelopeSustainsUntilANoteOffReleasesIt)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, Envelope(-1.0f)}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    CAuModulatorInstance* instance = m_users.held.at(0);
    const std::vector<f32> held = Frames(instance, 50);
    EXPECT_NEAR(held.back(), 0.5f, 1e-4f);
    EXPECT_NE(instance->State(), kAuModulatorTerminated);
    // What a voice's modulator list passes on at a note-off: the release starts 240 samples into the next frame.
    instance->NoteOff(240);
    const std::vector<f32> released = Frames(instance, 4);
    EXPECT_NEAR(released[0], 0.5f - 0.5f * 240.0f / 960.0f, 1e-3f);
    EXPECT_NEAR(released[1], 0.5f - 0.5f * 720.0f / 960.0f, 1e-3f);
    EXPECT_EQ(released[2], 0.0f);
    EXPECT_EQ(instance->State(), kAuModulatorTerminated);
}

// An envelope that steps frame after frame inside one segment is checked again on the frame after any change its
// voices make: each case changes the first of two plays' instances deep in a long decay, and the next frame treats
// it as the change says while the untouched second one goes on.
TEST_F(ModulatorSubscriptions, AChangeToAnEnvelopeDeepInASegmentCountsFromTheNextFrame)
{
    // 10 ms attack, 1 s decay to 0 (many value-mode frames inside it), held, 20 ms release.
    const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope, {{1, 0},
                                                                      {9, FloatWord(0.01f)},
                                                                      {10, FloatWord(50.0f)},
                                                                      {11, FloatWord(1.0f)},
                                                                      {12, FloatWord(0.0f)},
                                                                      {13, FloatWord(-1.0f)},
                                                                      {14, FloatWord(0.02f)}});
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    enum class EAfter
    {
        StandsStill,
        Ends,
        Falls,
    };
    const struct
    {
        const char* change;
        void (*apply)(CAuModulatorInstance&);
        EAfter after;
    } cases[] = {
        {"every user paused", [](CAuModulatorInstance& m) { m.SetIdleUsers(m.Users()); }, EAfter::StandsStill},
        {"no user left", [](CAuModulatorInstance& m) { m.SetUsers(0); }, EAfter::Ends},
        {"terminated", [](CAuModulatorInstance& m) { m.Terminate(); }, EAfter::Ends},
        {"note-off", [](CAuModulatorInstance& m) { m.NoteOff(0); }, EAfter::Falls},
    };
    const auto frame = [&] {
        g_auModulatorSubscriptions->Update(480);
        for (CAuModulatorInstance* instance : m_users.held)
        {
            instance->SetCurrentValue(instance->NextValue());
            instance->SetPending(false);
        }
    };
    u32 playingId = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.change);
        ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, ++playingId), &m_users), kAuSuccess);
        ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, ++playingId), &m_users), kAuSuccess);
        ASSERT_EQ(m_users.held.size(), 2u);
        CAuModulatorInstance& changed = *m_users.held[0];
        const CAuModulatorInstance& untouched = *m_users.held[1];
        for (u32 i = 0; i < 10; ++i)
            frame();
        const f32 before = changed.NextValue();
        ASSERT_EQ(before, untouched.NextValue());
        ASSERT_GT(before, 0.5f);
        c.apply(changed);
        frame();
        EXPECT_LT(untouched.NextValue(), before);
        switch (c.after)
        {
        case EAfter::StandsStill:
            EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 2u);
            EXPECT_EQ(changed.NextValue(), before);
            break;
        case EAfter::Ends:
            EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 1u);
            EXPECT_EQ(changed.State(), kAuModulatorTerminated);
            EXPECT_EQ(changed.CurrentValue(), before);
            break;
        case EAfter::Falls:
            EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 2u);
            EXPECT_LT(changed.NextValue(), untouched.NextValue() - 0.1f);
            break;
        }
        m_users.LetGo();
        g_auModulatorSubscriptions->Update(480);
        ASSERT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
    }
}

// A decay stepped frame after frame hands over to the sustain level exactly at its end, whichever sample of a frame
// that end falls on (one before, on or after a frame's last).
TEST_F(ModulatorSubscriptions, AnEnvelopeSteppedThroughItsDecaySustainsExactlyFromItsEnd)
{
    for (const u32 decay : {47999u, 48000u, 48001u})
    {
        SCOPED_TRACE(decay);
        // 10 ms attack (480 samples), the decay to 50%, held.
        const std::vector<u8> envelope =
            BW::ModulatorPayload(kEnvelope, {{1, 0},
                                             {9, FloatWord(0.01f)},
                                             {10, FloatWord(50.0f)},
                                             {11, FloatWord(static_cast<f32>(decay) / 48000.0f)},
                                             {12, FloatWord(50.0f)},
                                             {13, FloatWord(-1.0f)},
                                             {14, FloatWord(0.02f)}});
        const IAuGameParamSubscriber* sound =
            LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
        ASSERT_NE(sound, nullptr);
        ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, decay), &m_users), kAuSuccess);
        const std::vector<f32> values = Frames(m_users.held.at(0), 110);
        for (u32 i = 0; i < values.size(); ++i)
        {
            const u32 end = 480 * (i + 1);
            if (end > 480 + decay)
            {
                ASSERT_EQ(values[i], 0.5f) << "the frame ending at " << end;
            }
            else if (end > 960)
            {
                ASSERT_GT(values[i], 0.5f) << "the frame ending at " << end;
            }
        }
        m_users.LetGo();
        g_auModulatorSubscriptions->Update(480);
        for (const auto& [id, data] : m_loaded)
            Unload(id, data);
        m_loaded.clear();
    }
}

TEST_F(ModulatorSubscriptions, AnEnvelopeSettledInShortFramesRendersItsBufferInAFrameOfItsBuffersSize)
{
    // A 10 ms attack makes the envelope audio-rate at the buffer's size; a 1 s decay keeps it in one segment.
    const u32 bufferFrames = AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : 1024;
    ASSERT_NE(bufferFrames, 480u);
    const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope, {{1, 0},
                                                                      {9, FloatWord(0.01f)},
                                                                      {10, FloatWord(50.0f)},
                                                                      {11, FloatWord(1.0f)},
                                                                      {12, FloatWord(50.0f)},
                                                                      {13, FloatWord(-1.0f)}});
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    CAuModulatorInstance* instance = m_users.held.at(0);
    ASSERT_EQ(instance->AudioRateFrames(), bufferFrames);
    // Value-mode frames well into the decay, then frames of the buffer's size and back.
    const std::vector<f32> before = Frames(instance, 6);
    EXPECT_EQ(instance->PendingBlock(), nullptr);
    for (u32 frame = 0; frame < 2; ++frame)
    {
        SCOPED_TRACE(frame);
        g_auModulatorSubscriptions->Update(bufferFrames);
        const f32* block = instance->PendingBlock();
        ASSERT_NE(block, nullptr);
        // One level per sample of the frame, falling from where the last frame ended toward its end.
        EXPECT_LE(block[0], instance->CurrentValue());
        EXPECT_LT(block[bufferFrames - 1], block[0]);
        EXPECT_LT(instance->NextValue(), block[bufferFrames - 1]);
        instance->SetCurrentValue(instance->NextValue());
        instance->SetPending(false);
        instance->SetPendingBlock(nullptr);
    }
    const f32 last = instance->CurrentValue();
    EXPECT_LT(last, before.back());
    const std::vector<f32> after = Frames(instance, 3);
    EXPECT_EQ(instance->PendingBlock(), nullptr);
    EXPECT_LT(after[0], last);
    EXPECT_LT(after[2], after[1]);
}

TEST_F(ModulatorSubscriptions, AGameParameterMovesTheSustainLevelOfAHeldEnvelope)
{
    // The level a held envelope sustains follows a game parameter: a change reaches an instance that has sat at
    // its sustain level for many frames.
    constexpr u32 kLevel = 0x78;
    BW::SFxCurve level{kLevel, 0, 0, 53, 1, 0, {{FloatWord(0), FloatWord(0), 4}, {FloatWord(100), FloatWord(100), 4}}};
    const std::vector<u8> envelope = BW::ModulatorPayload(
        kEnvelope, {{1, 0}, {9, FloatWord(0.01f)}, {11, FloatWord(0.01f)}, {13, FloatWord(-1.0f)}, {15, 1}}, {},
        {level});
    ASSERT_EQ(g_auGameParameterManager->SetValueNow(kLevel, 50.0f, AuGameParamKey{}), kAuSuccess);
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    CAuModulatorInstance* instance = m_users.held.at(0);
    EXPECT_NEAR(Frames(instance, 20).back(), 0.5f, 1e-4f);
    ASSERT_EQ(g_auGameParameterManager->SetValueNow(kLevel, 80.0f, AuGameParamKey{}), kAuSuccess);
    EXPECT_NEAR(Frames(instance, 1).back(), 0.8f, 1e-4f);
}

TEST_F(ModulatorSubscriptions, AGameParameterCurveReadsTheModulatorsValue)
{
    // A global 1 Hz LFO drives the sound's pitch through 0..1 -> 0..1200 cents.
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeGlobal, 1.0f)}}, {{kLfo, 2, {{0, 0}, {1, 1200}}}});
    ASSERT_NE(sound, nullptr);
    const AuGameParamKey global{};
    EXPECT_EQ(g_auGameParameterManager->GetValueForSubscriber(sound, 2, global), 0.0f); // no instance yet
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    m_users.LetGo();
    // A quarter of a cycle later the sine is near its top.
    for (u32 i = 0; i < 25; ++i)
        g_auModulatorSubscriptions->Update(480);
    f32 value = 0;
    ASSERT_TRUE(g_auModulatorSubscriptions->GetModulatorValue(kLfo, Play(1, 9).key, &value));
    EXPECT_GT(value, 0.95f);
    EXPECT_NEAR(g_auGameParameterManager->GetValueForSubscriber(sound, 2, global), 1200.0f * value, 1.0f);
    EXPECT_FALSE(g_auModulatorSubscriptions->GetModulatorValue(0x999, global, &value));
}

TEST_F(ModulatorSubscriptions, GainCurvesBecomeLinearMaps)
{
    struct SCase
    {
        u8 property;
        std::vector<std::pair<f32, f32>> points;
        bool mapped;
        f32 offset;
        f32 scale;
    };
    const f32 minus6 = std::pow(10.0f, -6.0f / 20.0f);
    const SCase cases[] = {
        {0, {{0, -200}, {1, 0}}, true, 0.0f, 1.0f},
        {0, {{0, 0}, {1, -6}}, true, 1.0f, minus6 - 1.0f},
        {36, {{0.5f, -200}, {1, 0}}, true, -1.0f, 2.0f},
        // Two points at one x: a constant map rather than a division by zero.
        {0, {{0.5f, -6}, {0.5f, 0}}, true, minus6, 0.0f},
        // Not a gain.
        {2, {{0, 0}, {1, 1200}}, false, 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "property " << int{c.property} << " x0 " << c.points[0].first);
        const IAuGameParamSubscriber* sound = LoadSound({{BW::kItemLfo, Lfo(0)}}, {{kLfo, c.property, c.points}});
        ASSERT_NE(sound, nullptr);
        AuModulatorMapping mapping{};
        ASSERT_EQ(g_auModulatorSubscriptions->GetLinearMapping(sound, c.property, kLfo, &mapping), c.mapped);
        if (c.mapped)
        {
            EXPECT_NEAR(mapping.offset, c.offset, 2e-3f);
            EXPECT_NEAR(mapping.scale, c.scale, 2e-3f);
        }
        TearDown();
        m_loaded.clear();
        SetUp();
    }
}
} // namespace NModulatorSubscriptionsTest
} // namespace NZyrEngine
namespace NZyrEngine::NModulatorSubscriptionsTest
{
// A node-like subscriber that records what reaches it.
class CListener : public IAuGameParamSubscriber
{
public:
    void ValueChanged(u32 property, const AuGameParamKey&, f32 output, f32 delta, const AuOverrideCheck*) override
    {
        changes.push_back({property, output, delta});
    }
    struct SChange
    {
        u32 property;
        f32 output;
        f32 delta;
    };
    std::vector<SChange> changes;
};

TEST_F(ModulatorSubscriptions, EachFrameDeliversTheNewValueToAllButTheGainCurves)
{
    const IAuGameParamSubscriber* sound = LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeGlobal, 1.0f)}}, {});
    ASSERT_NE(sound, nullptr);
    CListener listener;
    const AuCurvePoint pitch[] = {{0, 0, 4}, {1, 1200, 4}};
    const AuCurvePoint volume[] = {{0, -96, 4}, {1, 0, 4}};
    for (const auto& [property, points] : {std::pair{2u, pitch}, std::pair{0u, volume}})
        ASSERT_EQ(g_auGameParameterManager->Subscribe(&listener, kLfo, kAuModulatorSource, EAuCombineMode::Plain,
                                                      property, 1, 0, points, 2, AuGameParamKey{},
                                                      EAuSubscriberType::Node, true),
                  kAuSuccess);
    listener.changes.clear();
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(&listener, Play(0, 1), nullptr), kAuSuccess);
    f32 previous = 0.5f * 1200.0f; // a sine starting at phase 0 sits in the middle
    for (u32 frame = 0; frame < 3; ++frame)
    {
        g_auModulatorSubscriptions->Update(480);
        ASSERT_EQ(listener.changes.size(), frame + 1u) << "the volume is never delivered";
        f32 value = 0;
        ASSERT_TRUE(g_auModulatorSubscriptions->GetModulatorValue(kLfo, AuGameParamKey{}, &value));
        EXPECT_EQ(listener.changes[frame].property, 2u);
        EXPECT_NEAR(listener.changes[frame].output, 1200.0f * value, 0.5f);
        EXPECT_NEAR(listener.changes[frame].delta, 1200.0f * value - previous, 0.5f);
        EXPECT_GT(listener.changes[frame].delta, 0.0f); // rising
        previous = listener.changes[frame].output;
    }
    g_auGameParameterManager->Unsubscribe(&listener, 2);
    g_auGameParameterManager->Unsubscribe(&listener, 0);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(&listener), 0u);
}

TEST_F(ModulatorSubscriptions, AnEnvelopeDeliversEachFramesLevelThroughALongSegment)
{
    // A global envelope: 10 ms attack, 200 ms decay to 50% (many frames inside one segment), held; it drives a
    // listener's pitch through 0..1 -> 0..1200 cents. Every frame, the decay's included, tells the listener the
    // level the frame ends at and how far it moved.
    CListener listener;
    ASSERT_TRUE(FollowDecayingGlobalEnvelope(&listener, 0.2f));
    listener.changes.clear();
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(&listener, Play(0, 1), nullptr), kAuSuccess);
    f32 previous = 0.0f;
    u32 falling = 0;
    for (u32 frame = 0; frame < 30; ++frame)
    {
        SCOPED_TRACE(frame);
        g_auModulatorSubscriptions->Update(480);
        ASSERT_EQ(listener.changes.size(), frame + 1u);
        f32 value = 0;
        ASSERT_TRUE(g_auModulatorSubscriptions->GetModulatorValue(kEnvelope, AuGameParamKey{}, &value));
        EXPECT_NEAR(listener.changes[frame].output, 1200.0f * value, 0.01f);
        if (frame > 0)
        {
            EXPECT_NEAR(listener.changes[frame].delta, listener.changes[frame].output - previous, 0.01f);
        }
        falling += frame > 2 && listener.changes[frame].output < previous ? 1 : 0;
        previous = listener.changes[frame].output;
    }
    EXPECT_GE(falling, 15u) << "the decay falls frame after frame";
    g_auGameParameterManager->Unsubscribe(&listener, 2);
}

// A listener that reads the envelope's value for the whole world on each notice.
class CReadingListener : public CListener
{
public:
    void ValueChanged(u32 property, const AuGameParamKey& key, f32 output, f32 delta,
                      const AuOverrideCheck* check) override
    {
        CListener::ValueChanged(property, key, output, delta, check);
        f32 value = -1.0f;
        g_auModulatorSubscriptions->GetModulatorValue(kEnvelope, AuGameParamKey{}, &value);
        read.push_back(value);
    }
    std::vector<f32> read;
};

// A global envelope steps through its decay frame after frame with nobody taking its frames in; a change of its
// paused users makes some frames render on the record. Whoever reads the instance while any frame is delivered
// reads the value that frame delivers, the frames rendered after steps included.
TEST_F(ModulatorSubscriptions, AValueReadDuringADeliveryIsTheDeliveredFramesWhetherItSteppedOrRendered)
{
    CReadingListener listener;
    ASSERT_TRUE(FollowDecayingGlobalEnvelope(&listener, 0.4f));
    listener.changes.clear();
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(&listener, Play(0, 1), &m_users), kAuSuccess);
    ASSERT_EQ(m_users.held.size(), 1u);
    CAuModulatorInstance* instance = m_users.held[0];
    for (u32 frame = 0; frame < 24; ++frame)
    {
        SCOPED_TRACE(frame);
        // Every few frames the paused users are set again, so the next frame renders on the record.
        if (frame % 5 == 4)
            instance->SetIdleUsers(0);
        g_auModulatorSubscriptions->Update(480);
        ASSERT_EQ(listener.read.size(), frame + 1u);
        EXPECT_NEAR(listener.changes[frame].output, 1200.0f * listener.read[frame], 0.01f);
        if (frame > 0)
        {
            EXPECT_NE(listener.read[frame], listener.read[frame - 1]) << "the decay falls frame after frame";
        }
    }
    g_auGameParameterManager->Unsubscribe(&listener, 2);
}

// A listener that, on its first notice, removes another one's pitch subscription.
class CRemovingListener : public CListener
{
public:
    void ValueChanged(u32 property, const AuGameParamKey& key, f32 output, f32 delta,
                      const AuOverrideCheck* check) override
    {
        CListener::ValueChanged(property, key, output, delta, check);
        if (victim)
            g_auGameParameterManager->Unsubscribe(std::exchange(victim, nullptr), 2);
    }
    IAuGameParamSubscriber* victim = nullptr;
};

TEST_F(ModulatorSubscriptions, AListenerRemovedDuringAFramesDeliveryHearsNothingMoreAndTheOthersGoOn)
{
    ASSERT_NE(LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeGlobal, 1.0f)}}, {}), nullptr);
    CRemovingListener first;
    CListener second;
    CListener third;
    CListener late;
    const AuCurvePoint pitch[] = {{0, 0, 4}, {1, 1200, 4}};
    auto follow = [&](CListener& listener) {
        return g_auGameParameterManager->Subscribe(&listener, kLfo, kAuModulatorSource, EAuCombineMode::Plain, 2, 1, 0,
                                                   pitch, 2, AuGameParamKey{}, EAuSubscriberType::Node, true);
    };
    for (CListener* listener : {static_cast<CListener*>(&first), &second, &third})
    {
        ASSERT_EQ(follow(*listener), kAuSuccess);
        listener->changes.clear();
    }
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(&first, Play(0, 1), nullptr), kAuSuccess);
    first.victim = &third;
    // The first listener's notice removes the third before its turn: the second still hears the frame, the third
    // never does.
    g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(first.changes.size(), 1u);
    EXPECT_EQ(second.changes.size(), 1u);
    EXPECT_EQ(third.changes.size(), 0u);
    // One joining between frames hears the next one with the others.
    ASSERT_EQ(follow(late), kAuSuccess);
    late.changes.clear();
    g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(first.changes.size(), 2u);
    EXPECT_EQ(second.changes.size(), 2u);
    EXPECT_EQ(third.changes.size(), 0u);
    ASSERT_EQ(late.changes.size(), 1u);
    EXPECT_EQ(late.changes[0].output, second.changes[1].output);
    for (CListener* listener : {static_cast<CListener*>(&first), &second, &late})
        g_auGameParameterManager->Unsubscribe(listener, 2);
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
TEST_F(ModulatorSubscriptions, AGameParameterChangesTheFrequencyOfRunningLfos)
{
    constexpr u32 kRate = 0x77;
    BW::SFxCurve rate{kRate, 0, 0, 44, 1, 0, {{FloatWord(0), FloatWord(0), 4}, {FloatWord(10), FloatWord(10), 4}}};
    const std::vector<u8> lfo = BW::ModulatorPayload(
        kLfo, {{0, CAuModulator::kScopeGlobal}, {2, FloatWord(100.0f)}, {3, FloatWord(0.0f)}}, {}, {rate});
    ASSERT_EQ(g_auGameParameterManager->SetValueNow(kRate, 1.0f, AuGameParamKey{}), kAuSuccess);
    const IAuGameParamSubscriber* sound = LoadSound({{BW::kItemLfo, lfo}}, {{kLfo, 2, {{0, 0}, {1, 1200}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), nullptr), kAuSuccess);
    auto next = [] {
        g_auModulatorSubscriptions->Update(480);
        f32 value = -1;
        EXPECT_TRUE(g_auModulatorSubscriptions->GetModulatorValue(kLfo, AuGameParamKey{}, &value));
        return value;
    };
    const f32 a = next();
    const f32 b = next();
    EXPECT_GT(b, a); // 1 Hz: moving
    // 0 Hz: the oscillator stands where it is.
    ASSERT_EQ(g_auGameParameterManager->SetValueNow(kRate, 0.0f, AuGameParamKey{}), kAuSuccess);
    const f32 held = next();
    EXPECT_NEAR(held, b, 0.02f);
    EXPECT_EQ(next(), held);
    EXPECT_EQ(next(), held);
    // 5 Hz: it moves on from there, five times as far a frame as at 1 Hz.
    ASSERT_EQ(g_auGameParameterManager->SetValueNow(kRate, 5.0f, AuGameParamKey{}), kAuSuccess);
    const f32 moved = next();
    EXPECT_GT(std::fabs(moved - held), 3.0f * std::fabs(b - a));
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
TEST_F(ModulatorSubscriptions, AnObjectsEndEndsItsInstancesOnly)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeGameObject)}}, {{kLfo, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(71), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(72), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    // Only keys here: the registry keeps the objects.
    CAuGameObject* first = g_auGameObjectRegistry->GetObjectAndAddRef(71);
    CAuGameObject* second = g_auGameObjectRegistry->GetObjectAndAddRef(72);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->Release();
    second->Release();
    for (CAuGameObject* object : {first, second})
    {
        AuModulatorContext context;
        context.key = AuGameParamKey::ForObject(object, 1);
        context.trigger.attachCode = 2;
        ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, context, &m_users), kAuSuccess);
    }
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 2u);
    ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(71), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 1u);
    f32 value = 0;
    EXPECT_TRUE(g_auModulatorSubscriptions->GetModulatorValue(kLfo, AuGameParamKey::ForObject(second), &value));
    EXPECT_EQ(m_users.held[0]->State(), kAuModulatorTerminated);
    EXPECT_NE(m_users.held[1]->State(), kAuModulatorTerminated);
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
// While an instance runs, what its users read and write lives beside the frame's data; an instance that ends while
// users still hold it takes all of it back: the last value (latched), its users and paused users, and its state;
// its users go on stepping and leaving on it alone, whatever instance starts in the ended one's place.
TEST_F(ModulatorSubscriptions, AnInstanceEndedWhileHeldKeepsWhatItsUsersReadAndWrite)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeInstance)}}, {{kLfo, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 2), &m_users), kAuSuccess);
    ASSERT_EQ(m_users.held.size(), 2u);
    CAuModulatorInstance* ending = m_users.held[0];
    CAuModulatorInstance* staying = m_users.held[1];
    // A second user on the first instance, paused.
    ending->SetUsers(ending->Users() + 1);
    ending->SetIdleUsers(1);
    g_auModulatorSubscriptions->Update(480);
    ASSERT_TRUE(ending->Pending());
    const f32 last = ending->NextValue();
    ASSERT_NE(last, ending->CurrentValue());
    g_auModulatorSubscriptions->PurgeKey(Play(0, 1).key);
    ASSERT_EQ(g_auModulatorSubscriptions->InstanceCount(), 1u);
    // A new play's instance, likely where the ended one's data was.
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 3), &m_users), kAuSuccess);
    ASSERT_EQ(m_users.held.size(), 3u);
    CAuModulatorInstance* fresh = m_users.held[2];
    EXPECT_EQ(ending->CurrentValue(), last);
    EXPECT_EQ(ending->TargetValue(), last);
    EXPECT_FALSE(ending->Pending());
    EXPECT_EQ(ending->PendingBlock(), nullptr);
    EXPECT_EQ(ending->State(), kAuModulatorTerminated);
    EXPECT_EQ(ending->Users(), 2);
    EXPECT_EQ(ending->IdleUsers(), 1);
    // Its users step and leave on the ended instance; the running one is untouched by them.
    const i32 stayingUsers = staying->Users();
    ending->StepPast();
    ending->TakeStepBack();
    ending->SetIdleUsers(0);
    ending->SetUsers(ending->Users() - 1);
    EXPECT_EQ(ending->Users(), 1);
    EXPECT_EQ(staying->Users(), stayingUsers);
    EXPECT_EQ(staying->IdleUsers(), 0);
    EXPECT_EQ(fresh->Users(), 1);
    EXPECT_EQ(fresh->IdleUsers(), 0);
    EXPECT_EQ(fresh->State(), kAuModulatorActive);
    // The running instance still renders into what its users read.
    const f32 before = staying->NextValue();
    staying->SetCurrentValue(before);
    staying->SetPending(false);
    g_auModulatorSubscriptions->Update(480);
    EXPECT_TRUE(staying->Pending());
    EXPECT_NE(staying->NextValue(), before);
}

TEST_F(ModulatorSubscriptions, ACurveOfAGameParameterBesideAModulatorsLetsTheModulatorGoWithTheSubscription)
{
    const IAuGameParamSubscriber* sound = LoadSound({{BW::kItemLfo, Lfo(0)}}, {});
    ASSERT_NE(sound, nullptr);
    CListener listener;
    const AuCurvePoint points[] = {{0, 0, 4}, {1, 1200, 4}};
    // The modulator's curve first, then a game parameter's on the same property.
    ASSERT_EQ(g_auGameParameterManager->Subscribe(&listener, kLfo, kAuModulatorSource, EAuCombineMode::Additive, 2,
                                                  1, 0, points, 2, AuGameParamKey{}, EAuSubscriberType::Node, true),
              kAuSuccess);
    ASSERT_EQ(g_auGameParameterManager->Subscribe(&listener, 0x55, 0, EAuCombineMode::Additive, 2, 2, 0, points, 2,
                                                  AuGameParamKey{}, EAuSubscriberType::Node, true),
              kAuSuccess);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(&listener), 1u);
    // Still delivered each frame.
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(&listener, Play(0, 1), &m_users), kAuSuccess);
    g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(listener.changes.size(), 1u);
    g_auGameParameterManager->Unsubscribe(&listener, 2);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(&listener), 0u);
}

TEST_F(ModulatorSubscriptions, ACurveMadeBeforeItsModulatorLoadedTakesNoLinkFromOneMadeAfter)
{
    CListener listener;
    const AuCurvePoint points[] = {{0, 0, 4}, {1, 1200, 4}};
    ASSERT_EQ(g_auGameParameterManager->Subscribe(&listener, kLfo, kAuModulatorSource, EAuCombineMode::Plain, 2, 1, 0,
                                                  points, 2, AuGameParamKey{}, EAuSubscriberType::Node, true),
              kAuSuccess);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(&listener), 0u); // not loaded yet
    ASSERT_NE(LoadSound({{BW::kItemLfo, Lfo(0)}}, {}), nullptr);
    ASSERT_EQ(g_auGameParameterManager->Subscribe(&listener, kLfo, kAuModulatorSource, EAuCombineMode::Plain, 3, 1, 0,
                                                  points, 2, AuGameParamKey{}, EAuSubscriberType::Node, true),
              kAuSuccess);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(&listener), 1u);
    g_auGameParameterManager->Unsubscribe(&listener, 2);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(&listener), 1u) << "the later curve still follows it";
    g_auGameParameterManager->Unsubscribe(&listener, 3);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(&listener), 0u);
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
TEST_F(ModulatorSubscriptions, AnInstanceStandsStillWhileEveryUserIsPausedUnlessItIsGlobal)
{
    for (const u32 scope : {CAuModulator::kScopeInstance, CAuModulator::kScopeGlobal})
    {
        SCOPED_TRACE(testing::Message() << "scope " << scope);
        const IAuGameParamSubscriber* sound = LoadSound({{BW::kItemLfo, Lfo(scope)}}, {{kLfo, 0, {{0, -96}, {1, 0}}}});
        ASSERT_NE(sound, nullptr);
        ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
        CAuModulatorInstance* instance = m_users.held.at(0);
        g_auModulatorSubscriptions->Update(480);
        const f32 before = instance->NextValue();
        instance->SetIdleUsers(instance->Users());
        g_auModulatorSubscriptions->Update(480);
        g_auModulatorSubscriptions->Update(480);
        if (scope == CAuModulator::kScopeGlobal)
        {
            EXPECT_NE(instance->NextValue(), before);
        }
        else
        {
            EXPECT_EQ(instance->NextValue(), before);
        }
        // Resumed, it goes on from where it stood: one frame's step of a 4 Hz sine.
        instance->SetIdleUsers(0);
        g_auModulatorSubscriptions->Update(480);
        if (scope == CAuModulator::kScopeInstance)
        {
            EXPECT_NEAR(instance->NextValue(), before, 0.15f);
        }
        EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 1u);
        TearDown();
        m_loaded.clear();
        SetUp();
    }
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
TEST_F(ModulatorSubscriptions, AGlobalInstanceEndsWhenTheLastCurveFollowingItsModulatorGoes)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeGlobal)}}, {{kLfo, 2, {{0, 0}, {1, 1200}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    m_users.LetGo();
    g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 1u) << "a global instance runs without users";
    // The bank goes with the sound and the modulator: nothing follows it, so its instance ends.
    for (const auto& [id, data] : m_loaded)
        Unload(id, data);
    m_loaded.clear();
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
    EXPECT_EQ(g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(kLfo), nullptr);
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
TEST_F(ModulatorSubscriptions, AModulatorFollowingItselfIsFreedWithItsBank)
{
    // The LFO's frequency follows the LFO: no link is made, so nothing keeps it alive after its bank.
    BW::SFxCurve self{kLfo, 2, 0, 44, 1, 0, {{FloatWord(0), FloatWord(1), 4}, {FloatWord(1), FloatWord(5), 4}}};
    const std::vector<u8> lfo =
        BW::ModulatorPayload(kLfo, {{0, CAuModulator::kScopeGlobal}, {2, FloatWord(100.0f)}}, {}, {self});
    ASSERT_NE(LoadSound({{BW::kItemLfo, lfo}}, {}), nullptr);
    CAuIndexable* loaded = g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(kLfo);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(g_auModulatorSubscriptions->ModulatorCount(static_cast<CAuModulator*>(loaded)), 0u);
    loaded->Release();
    for (const auto& [id, data] : m_loaded)
        Unload(id, data);
    m_loaded.clear();
    EXPECT_EQ(g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(kLfo), nullptr);
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
constexpr u32 kDriver = 0x503;

// A modulator's setting that follows another modulator: source kind 2, values 0..1 onto 0..100 (percent).
BW::SFxCurve FollowsModulator(u32 driver, u8 property)
{
    return {driver, 2, 0, property, 1, 0, {{FloatWord(0), FloatWord(0), 4}, {FloatWord(1), FloatWord(100), 4}}};
}

// A global 4 Hz sine whose depth follows driver.
std::vector<u8> DrivenLfo(u32 id, u32 driver)
{
    return BW::ModulatorPayload(id,
                                {{0, CAuModulator::kScopeGlobal}, {3, FloatWord(0.0f)}, {4, FloatWord(4.0f)}},
                                {}, {FollowsModulator(driver, 42)});
}

// A global 0.5 Hz square of full depth: 1 for a second, then 0 for a second.
std::vector<u8> SquareDriver(const std::vector<BW::SFxCurve>& curves = {})
{
    return BW::ModulatorPayload(kDriver,
                                {{0, CAuModulator::kScopeGlobal},
                                 {2, FloatWord(100.0f)},
                                 {3, FloatWord(0.0f)},
                                 {4, FloatWord(0.5f)},
                                 {5, 2},
                                 {7, FloatWord(50.0f)}},
                                {}, curves);
}

TEST_F(ModulatorSubscriptions, AModulatorsSettingFollowsTheModulatorDrivingIt)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, SquareDriver()}, {BW::kItemLfo, DrivenLfo(kLfo, kDriver)}},
                  {{kLfo, 2, {{0, 0}, {1, 1200}}}});
    ASSERT_NE(sound, nullptr);
    // A play of the sound starts the LFO it follows and the square driving that LFO's depth.
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 2u);
    std::vector<f32> values;
    for (u32 frame = 0; frame < 200; ++frame)
    {
        g_auModulatorSubscriptions->Update(480);
        f32 value = -1;
        ASSERT_TRUE(g_auModulatorSubscriptions->GetModulatorValue(kLfo, AuGameParamKey{}, &value));
        values.push_back(value);
    }
    // The square's first second gives the sine its whole depth (from the frame after the square's first value),
    // its second second none.
    const f32 high = *std::max_element(values.begin() + 2, values.begin() + 95);
    const f32 low = *std::min_element(values.begin() + 2, values.begin() + 95);
    EXPECT_GT(high, 0.95f);
    EXPECT_LT(low, 0.05f);
    for (u32 frame = 105; frame < 195; ++frame)
        EXPECT_EQ(values[frame], 0.0f) << "frame " << frame;
    // The sound's pitch follows the driven LFO as before.
    EXPECT_NEAR(g_auGameParameterManager->GetValueForSubscriber(sound, 2, AuGameParamKey{}), 0.0f, 1e-3f);
}

TEST_F(ModulatorSubscriptions, ModulatorsDrivingEachOtherStartOnceAndGoWithTheirBank)
{
    // The square's pulse width follows the LFO whose depth follows the square.
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, SquareDriver({FollowsModulator(kLfo, 47)})},
                   {BW::kItemLfo, DrivenLfo(kLfo, kDriver)}},
                  {{kLfo, 2, {{0, 0}, {1, 1200}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 2u);
    for (u32 frame = 0; frame < 10; ++frame)
        g_auModulatorSubscriptions->Update(480);
    m_users.LetGo();
    for (const auto& [id, data] : m_loaded)
        Unload(id, data);
    m_loaded.clear();
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
    for (const u32 id : {kLfo, kDriver})
        EXPECT_EQ(g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(id), nullptr) << id;
}

TEST_F(ModulatorSubscriptions, ADriverUnloadedFirstRunsOnUntilTheModulatorItDrivesGoes)
{
    // The driver in a bank of its own, unloaded while the modulator following it plays on.
    BW::CBankBuilder builder;
    m_banks.push_back(builder.Header(9).Hierarchy({{BW::kItemLfo, SquareDriver()}}).Aligned());
    ASSERT_EQ(Load(m_banks.back()), kAuSuccess);
    const void* driverBank = m_banks.back().Data();
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, DrivenLfo(kLfo, kDriver)}}, {{kLfo, 2, {{0, 0}, {1, 1200}}}});
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 2u);
    g_auModulatorSubscriptions->Update(480);
    Unload(9, driverBank);
    // Its running instance still drives the LFO until the LFO's own bank goes.
    for (u32 frame = 0; frame < 5; ++frame)
        g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 2u);
    m_users.LetGo();
    for (const auto& [id, data] : m_loaded)
        Unload(id, data);
    m_loaded.clear();
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
    EXPECT_EQ(g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(kDriver), nullptr);
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest

namespace NZyrEngine::NModulatorSubscriptionsTest
{
TEST_F(ModulatorSubscriptions, AThousandPlaysFindTheirInstancesWithAFewKeyComparisonsEachAcrossEnds)
{
    // Note scope: a play's instance is its object's and playing id's, so playing ids 1..1000 make 1,000 instances.
    constexpr u32 kPlays = 1000;
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeNote)}}, {{kLfo, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    const auto attachAll = [&] {
        for (u32 id = 1; id <= kPlays; ++id)
            ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, id), &m_users), kAuSuccess);
    };
    u64 before = g_auModulatorSubscriptions->KeyComparisons();
    attachAll();
    ASSERT_EQ(g_auModulatorSubscriptions->InstanceCount(), kPlays);
    // A walk over the instances made so far compares about n^2 / 2 keys (500,000 here).
    EXPECT_LT(g_auModulatorSubscriptions->KeyComparisons() - before, 4 * kPlays);

    // The same plays again join the instances they made.
    before = g_auModulatorSubscriptions->KeyComparisons();
    attachAll();
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), kPlays);
    ASSERT_EQ(m_users.held.size(), 2 * kPlays);
    for (u32 i = 0; i < kPlays; ++i)
        ASSERT_EQ(m_users.held[kPlays + i], m_users.held[i]) << "play " << i + 1;
    EXPECT_LT(g_auModulatorSubscriptions->KeyComparisons() - before, 4 * kPlays);

    // Every third play ends: the others still find theirs, the ended ones get new instances.
    for (u32 id = 3; id <= kPlays; id += 3)
        g_auModulatorSubscriptions->PurgeKey(AuGameParamKey::ForObject(Object(0), id));
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), kPlays - kPlays / 3);
    attachAll();
    EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), kPlays);
    ASSERT_EQ(m_users.held.size(), 3 * kPlays);
    for (u32 i = 0; i < kPlays; ++i)
    {
        const bool ended = (i + 1) % 3 == 0;
        EXPECT_EQ(m_users.held[2 * kPlays + i] == m_users.held[i], !ended) << "play " << i + 1;
        EXPECT_NE(m_users.held[2 * kPlays + i]->State(), kAuModulatorTerminated) << "play " << i + 1;
    }
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest

namespace NZyrEngine::NModulatorSubscriptionsTest
{
// FNV-1a over 32-bit words.
u64 TraceHash(const std::vector<u32>& words)
{
    u64 hash = 0xCBF29CE484222325ull;
    for (const u32 word : words)
        for (u32 b = 0; b < 4; ++b)
        {
            hash ^= (word >> (8 * b)) & 0xFF;
            hash *= 0x100000001B3ull;
        }
    return hash;
}

// Many envelope instances of one modulator through a script of frames: starts, ends in the middle of the list,
// note-offs, a restart, a pause, a termination, sustain-level changes for two plays and for all, and frames that
// switch the instances between one value a frame (480 or 300 samples) and audio rate (a frame of the buffer's
// size). The instance count and every instance's value, pending mark and samples each frame hash to the figure
// this script gave when each instance was rendered on its own through the generator: the frame's pass may be
// reorganised, never change a bit.
TEST_F(ModulatorSubscriptions, AScriptOfFramesGivesTheSameBitsEveryBuild)
{
    constexpr u32 kLevel = 0x78;
    const u32 bufferFrames = AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : 1024;
    ASSERT_EQ(bufferFrames, 1024u) << "the figure below is for frames of 1,024 samples";
    BW::SFxCurve level{kLevel, 0, 0, 53, 1, 0, {{FloatWord(0), FloatWord(0), 4}, {FloatWord(100), FloatWord(100), 4}}};
    // 10 ms attack (audio rate at the buffer's size), 200 ms decay and 100 ms release (many value-mode frames
    // inside one segment), held until a note-off.
    const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope,
                                                          {{1, 0},
                                                           {9, FloatWord(0.01f)},
                                                           {10, FloatWord(30.0f)},
                                                           {11, FloatWord(0.2f)},
                                                           {13, FloatWord(-1.0f)},
                                                           {14, FloatWord(0.1f)},
                                                           {15, 1}},
                                                          {}, {level});
    ASSERT_EQ(g_auGameParameterManager->SetValueNow(kLevel, 50.0f, AuGameParamKey{}), kAuSuccess);
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    std::vector<CAuModulatorInstance*> plays;
    const auto start = [&](u32 playingId, u32 attachCode) {
        const size_t held = m_users.held.size();
        EXPECT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(playingId % 2, playingId, attachCode),
                                                              &m_users),
                  kAuSuccess);
        return m_users.held.size() > held ? m_users.held.back() : nullptr;
    };
    for (u32 id = 1; id <= 24; ++id)
        plays.push_back(start(id, 2));
    std::vector<u32> trace;
    for (u32 frame = 0; frame < 60; ++frame)
    {
        switch (frame)
        {
        case 4:
            for (const u32 playingId : {4u, 9u})
            {
                AuGameParamKey key{};
                key.playingId = playingId;
                g_auGameParameterManager->SetValueNow(kLevel, 80.0f, key);
            }
            break;
        case 6:
            for (const u32 p : {3u, 10u, 17u})
                plays[p]->NoteOff(240);
            break;
        case 8:
            plays[2]->SetUsers(0);
            plays[5]->SetUsers(0);
            g_auModulatorSubscriptions->PurgeKey(Play(11 % 2, 12).key);
            break;
        case 9:
            for (u32 id = 25; id <= 30; ++id)
                plays.push_back(start(id, 2));
            break;
        case 12: start(8, 1); break; // plays[7] again, from where it stands
        case 14: plays[8]->SetIdleUsers(plays[8]->Users()); break;
        case 15: g_auGameParameterManager->SetValueNow(kLevel, 30.0f, AuGameParamKey{}); break;
        case 18: plays[8]->SetIdleUsers(0); break;
        case 20:
            for (const u32 p : {24u, 25u, 0u})
                plays[p]->NoteOff(0);
            break;
        case 30: plays[12]->Terminate(); break;
        default: break;
        }
        const u32 n = frame % 5 == 3 ? bufferFrames : (frame % 7 == 5 ? 300 : 480);
        g_auModulatorSubscriptions->Update(n);
        trace.push_back(g_auModulatorSubscriptions->InstanceCount());
        for (CAuModulatorInstance* instance : plays)
        {
            u32 bits = 0;
            const f32 next = instance->NextValue();
            std::memcpy(&bits, &next, 4);
            trace.push_back(bits);
            trace.push_back(instance->Pending());
            for (u32 j = 0; instance->PendingBlock() && j < n; j += 97)
            {
                std::memcpy(&bits, instance->PendingBlock() + j, 4);
                trace.push_back(bits);
            }
            instance->SetCurrentValue(instance->NextValue());
            instance->SetPending(false);
        }
    }
    EXPECT_EQ(trace.size(), 6597u);
    EXPECT_EQ(TraceHash(trace), 0x98657A1F22EAF243ull) << std::hex << TraceHash(trace);
}

// Ninety plays' envelopes of one modulator start in an order of their own, some restart, some are released and end,
// some are ended from outside, while frames step through long segments (one frame of another size makes every
// instance render once): frame by frame each play reads exactly the value and pending mark it reads when it runs
// alone with the same events, whatever the others did to the place its frame state is kept in.
TEST_F(ModulatorSubscriptions, EnvelopesAmongManyStartedEndedAndRestartedGiveEachPlayTheBitsItGivesAlone)
{
    constexpr u32 kPlays = 90;
    constexpr u32 kFrames = 48;
    const IAuGameParamSubscriber* sound = LoadReleasingEnvelopeSound();
    ASSERT_NE(sound, nullptr);
    struct SEvents
    {
        u32 start;
        u32 restart; // kFrames: none
        u32 noteOff;
        u32 purge;
    };
    std::vector<SEvents> events(kPlays);
    for (u32 p = 0; p < kPlays; ++p)
    {
        SEvents& e = events[p];
        e.start = (p * 7) % 12;
        e.restart = p % 5 == 0 ? e.start + 3 + p % 9 : kFrames;
        e.noteOff = p % 3 == 1 ? e.start + 20 + p % 4 : kFrames;
        e.purge = p % 4 == 2 ? e.start + 12 + p % 6 : kFrames;
    }
    const auto playOf = [](u32 p, u32 attachCode = 2) { return Play(static_cast<int>(p % 2), p + 1, attachCode); };
    // Runs every frame with the events of the plays in `which`, and returns each one's trace from its start.
    const auto run = [&](const std::vector<u32>& which, u32* most) {
        std::vector<std::vector<u32>> traces(kPlays);
        std::vector<CAuModulatorInstance*> instances(kPlays, nullptr);
        for (u32 frame = 0; frame < kFrames; ++frame)
        {
            for (const u32 p : which)
            {
                const SEvents& e = events[p];
                if (frame == e.start || frame == e.restart)
                {
                    const size_t held = m_users.held.size();
                    EXPECT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, playOf(p, frame == e.start ? 2 : 1),
                                                                          &m_users),
                              kAuSuccess);
                    if (m_users.held.size() > held)
                        instances[p] = m_users.held.back();
                }
                if (frame == e.noteOff && instances[p])
                    instances[p]->NoteOff(240);
                if (frame == e.purge)
                    g_auModulatorSubscriptions->PurgeKey(playOf(p).key);
            }
            g_auModulatorSubscriptions->Update(frame == 25 ? 300 : 480);
            *most = std::max(*most, g_auModulatorSubscriptions->InstanceCount());
            for (const u32 p : which)
            {
                CAuModulatorInstance* instance = instances[p];
                if (!instance)
                    continue;
                u32 bits = 0;
                const f32 next = instance->NextValue();
                std::memcpy(&bits, &next, 4);
                traces[p].push_back(bits);
                traces[p].push_back(instance->Pending());
                instance->SetCurrentValue(instance->NextValue());
                instance->SetPending(false);
            }
        }
        m_users.LetGo();
        g_auModulatorSubscriptions->Update(480);
        EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
        return traces;
    };
    std::vector<u32> all(kPlays);
    for (u32 p = 0; p < kPlays; ++p)
        all[p] = p;
    u32 most = 0;
    const std::vector<std::vector<u32>> together = run(all, &most);
    // All of them ran at once at some point, more than the first room made for their frame state.
    EXPECT_EQ(most, kPlays);
    for (u32 p = 0; p < kPlays; ++p)
    {
        u32 alone = 0;
        const std::vector<std::vector<u32>> single = run({p}, &alone);
        ASSERT_EQ(together[p].size(), 2 * (kFrames - events[p].start)) << "play " << p;
        ASSERT_EQ(together[p], single[p]) << "play " << p;
    }
}

// An envelope stepping through a long decay with two users: each frame it is pending with no steps counted, the
// first user's step leaves it pending, the second's latches the frame's value; a latch by hand reads as one too.
TEST_F(ModulatorSubscriptions, ASteppingEnvelopeLatchesEachFrameOnceEveryUserHasSteppedPast)
{
    CAuModulatorInstance* instance = EnvelopeOfTwoUsers(1.0f);
    ASSERT_NE(instance, nullptr);
    f32 current = instance->CurrentValue();
    f32 last = current;
    for (u32 frame = 0; frame < 12; ++frame)
    {
        SCOPED_TRACE(frame);
        g_auModulatorSubscriptions->Update(480);
        ASSERT_TRUE(instance->Pending());
        ASSERT_EQ(instance->Steps(), 0);
        ASSERT_EQ(instance->CurrentValue(), current);
        const f32 next = instance->NextValue();
        ASSERT_NE(next, last);
        ASSERT_EQ(instance->TargetValue(), next);
        last = next;
        switch (frame % 3)
        {
        case 0:
            instance->StepPast();
            ASSERT_TRUE(instance->Pending());
            ASSERT_EQ(instance->Steps(), 1);
            ASSERT_EQ(instance->CurrentValue(), current);
            instance->StepPast();
            break;
        case 1:
            // The voices' latch by hand.
            instance->SetCurrentValue(next);
            instance->SetPending(false);
            break;
        default:
            // One user's voice skips the frame: the value stays pending, and the next frame counts afresh.
            instance->StepPast();
            ASSERT_TRUE(instance->Pending());
            ASSERT_EQ(instance->Steps(), 1);
            ASSERT_EQ(instance->CurrentValue(), current);
            continue;
        }
        ASSERT_FALSE(instance->Pending());
        ASSERT_EQ(instance->Steps(), 0);
        ASSERT_EQ(instance->CurrentValue(), next);
        ASSERT_EQ(instance->TargetValue(), next);
        current = next;
    }
}

// Eighty plays' envelopes (more than the first room made for their frame state) step through their segments while
// some are ended from outside (the others' slots move down), released, or paused for a while, and one frame of
// another size makes every instance render. Each play's one user steps past the frames through its kept place in
// the lanes, now and then skipping a frame or stepping twice, or straight on the instance; frame by frame each play
// reads what it reads when its users latch on the instance's fields alone (the latch closed around every step).
TEST_F(ModulatorSubscriptions, UsersLatchingInTheLanesReadWhatUsersLatchingOnTheInstanceRead)
{
    constexpr u32 kPlays = 80;
    constexpr u32 kFrames = 40;
    const IAuGameParamSubscriber* sound = LoadReleasingEnvelopeSound();
    ASSERT_NE(sound, nullptr);
    const auto run = [&](bool inLanes, u32* openAfterSteps) {
        std::vector<u32> trace;
        const auto record = [&](const CAuModulatorInstance& instance) {
            u32 bits[2] = {};
            const f32 values[2] = {instance.CurrentValue(), instance.TargetValue()};
            std::memcpy(bits, values, 8);
            trace.insert(trace.end(), {bits[0], bits[1], u32{instance.Pending()}, static_cast<u32>(instance.Steps())});
        };
        for (u32 frame = 0; frame < kFrames; ++frame)
        {
            for (u32 p = frame * 10; frame < 8 && p < frame * 10 + 10; ++p)
            {
                EXPECT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(static_cast<int>(p % 2), p + 1),
                                                                      &m_users),
                          kAuSuccess);
            }
            for (u32 p = 0; p < m_users.held.size(); ++p)
            {
                CAuModulatorInstance& instance = *m_users.held[p];
                if (p % 7 == 3 && frame == 12 + p % 5)
                    g_auModulatorSubscriptions->PurgeKey(Play(static_cast<int>(p % 2), p + 1).key);
                if (p % 5 == 1 && frame == 16 + p % 3)
                    instance.NoteOff(240);
                if (p % 9 == 4 && (frame == 10 || frame == 14))
                    instance.SetIdleUsers(frame == 10 ? 1 : 0);
            }
            g_auModulatorSubscriptions->Update(frame == 25 ? 300 : 480);
            for (CAuModulatorInstance* instance : m_users.held)
                record(*instance);
            m_users.KeepPlaces();
            for (u32 p = 0; p < m_users.held.size(); ++p)
            {
                CAuModulatorInstance& instance = *m_users.held[p];
                const u32 times = p % 6 == 1 && frame % 4 == 1 ? 0 : p % 6 == 2 && frame % 3 == 0 ? 2 : 1;
                for (u32 t = 0; t < times; ++t)
                {
                    if (!inLanes)
                    {
                        instance.Signal().CloseLatch();
                        instance.StepPast();
                        instance.Signal().CloseLatch();
                    }
                    else if (p % 6 == 3 && frame % 5 == 2)
                        instance.StepPast();
                    else
                        m_users.uses[p].StepPast();
                }
                *openAfterSteps += instance.Signal().LatchOpen() ? 1 : 0;
                record(instance);
            }
        }
        EXPECT_EQ(m_users.held.size(), kPlays);
        m_users.LetGo();
        g_auModulatorSubscriptions->Update(480);
        EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
        return trace;
    };
    u32 openInLanes = 0;
    u32 openOnInstances = 0;
    const std::vector<u32> inLanes = run(true, &openInLanes);
    const std::vector<u32> onInstances = run(false, &openOnInstances);
    // Most steps left the users latching in the lanes; none did where the latch was closed around each.
    EXPECT_GT(openInLanes, kPlays * kFrames / 2);
    EXPECT_EQ(openOnInstances, 0u);
    ASSERT_EQ(inLanes.size(), onInstances.size());
    for (size_t i = 0; i < inLanes.size(); ++i)
        ASSERT_EQ(inLanes[i], onInstances[i]) << "word " << i;
}

// A held envelope hands its users the same value frame after frame: each frame still waits until every user has
// stepped past it (or the voices latched it by hand), and a user's skipped frame is counted afresh in the next.
TEST_F(ModulatorSubscriptions, AHeldEnvelopeLatchesEachFrameOnceEveryUserHasSteppedPast)
{
    CAuModulatorInstance* instance = EnvelopeOfTwoUsers(0.01f);
    ASSERT_NE(instance, nullptr);
    // Through the attack and decay into the sustain, every frame latched by both users.
    for (u32 frame = 0; frame < 4; ++frame)
    {
        g_auModulatorSubscriptions->Update(480);
        instance->StepPast();
        instance->StepPast();
    }
    const f32 held = instance->CurrentValue();
    ASSERT_EQ(held, 0.5f);
    for (u32 frame = 0; frame < 12; ++frame)
    {
        SCOPED_TRACE(frame);
        g_auModulatorSubscriptions->Update(480);
        ASSERT_TRUE(instance->Pending());
        ASSERT_EQ(instance->Steps(), 0);
        ASSERT_EQ(instance->NextValue(), held);
        switch (frame % 3)
        {
        case 0:
            instance->StepPast();
            ASSERT_TRUE(instance->Pending());
            ASSERT_EQ(instance->Steps(), 1);
            instance->StepPast();
            break;
        case 1:
            instance->SetCurrentValue(instance->NextValue());
            instance->SetPending(false);
            break;
        default:
            // One user's voice skips the frame: the next frame's first step must not latch it.
            instance->StepPast();
            ASSERT_TRUE(instance->Pending());
            ASSERT_EQ(instance->Steps(), 1);
            continue;
        }
        ASSERT_FALSE(instance->Pending());
        ASSERT_EQ(instance->Steps(), 0);
        ASSERT_EQ(instance->CurrentValue(), held);
    }
}

// A listener that, on the first notice after armed is set, releases that instance.
class CReleasingListener : public CListener
{
public:
    void ValueChanged(u32 property, const AuGameParamKey& key, f32 output, f32 delta,
                      const AuOverrideCheck* check) override
    {
        CListener::ValueChanged(property, key, output, delta, check);
        if (armed)
            std::exchange(armed, nullptr)->NoteOff(0);
    }
    CAuModulatorInstance* armed = nullptr;
};

// Held envelopes step frame after frame; in one frame the first of them ends, and later in the same frame a global
// LFO's listener releases the third: it releases exactly as the fourth, started with it and released right after
// the frame, though the frame had moved both when the listener was told.
TEST_F(ModulatorSubscriptions, AReleaseFromADeliveryAfterAnEndInTheSameFrameReachesTheReleasedEnvelope)
{
    const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope, {{1, 0},
                                                                      {9, FloatWord(0.01f)},
                                                                      {11, FloatWord(0.5f)},
                                                                      {12, FloatWord(50.0f)},
                                                                      {13, FloatWord(-1.0f)},
                                                                      {14, FloatWord(0.1f)}});
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, envelope}, {BW::kItemLfo, Lfo(CAuModulator::kScopeGlobal, 1.0f)}},
                  {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    std::vector<CAuModulatorInstance*> held;
    for (u32 id = 1; id <= 4; ++id)
    {
        ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, id), &m_users), kAuSuccess);
        held.push_back(m_users.held.back());
    }
    CReleasingListener listener;
    const AuCurvePoint pitch[] = {{0, 0, 4}, {1, 1200, 4}};
    ASSERT_EQ(g_auGameParameterManager->Subscribe(&listener, kLfo, kAuModulatorSource, EAuCombineMode::Plain, 2, 1, 0,
                                                  pitch, 2, AuGameParamKey{}, EAuSubscriberType::Node, true),
              kAuSuccess);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(&listener, Play(0, 99), nullptr), kAuSuccess);
    ASSERT_EQ(g_auModulatorSubscriptions->InstanceCount(), 5u);
    const auto frame = [&] {
        g_auModulatorSubscriptions->Update(480);
        for (CAuModulatorInstance* instance : held)
        {
            instance->SetCurrentValue(instance->NextValue());
            instance->SetPending(false);
        }
    };
    for (u32 i = 0; i < 4; ++i)
        frame();
    held[0]->SetUsers(0);
    listener.armed = held[2];
    frame();
    ASSERT_EQ(listener.armed, nullptr);
    ASSERT_EQ(g_auModulatorSubscriptions->InstanceCount(), 4u);
    held[3]->NoteOff(0);
    for (u32 i = 0; i < 6; ++i)
    {
        SCOPED_TRACE(i);
        const f32 before = held[3]->CurrentValue();
        frame();
        ASSERT_EQ(held[2]->CurrentValue(), held[3]->CurrentValue());
        ASSERT_LT(held[3]->CurrentValue(), before) << "releasing";
    }
    g_auGameParameterManager->Unsubscribe(&listener, 2);
}

// On its first notice after late is set, makes late follow the envelope's value on the pitch.
class CSubscribingListener : public CListener
{
public:
    void ValueChanged(u32 property, const AuGameParamKey& key, f32 output, f32 delta,
                      const AuOverrideCheck* check) override
    {
        CListener::ValueChanged(property, key, output, delta, check);
        if (!late)
            return;
        const AuCurvePoint pitch[] = {{0, 0, 4}, {1, 1200, 4}};
        EXPECT_EQ(g_auGameParameterManager->Subscribe(std::exchange(late, nullptr), kEnvelope, kAuModulatorSource,
                                                      EAuCombineMode::Plain, 2, 1, 0, pitch, 2, AuGameParamKey{},
                                                      EAuSubscriberType::Node, true),
                  kAuSuccess);
    }
    CListener* late = nullptr;
};

// Two instances of an envelope that tells nobody run on either side of an LFO's instance whose notice makes a
// listener follow the envelope: the envelope's second instance, later in the same frame, is told to it.
TEST_F(ModulatorSubscriptions, AListenerJoiningDuringAFrameHearsTheInstancesAfterItsJoin)
{
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemLfo, Lfo(CAuModulator::kScopeGlobal, 1.0f)}, {BW::kItemEnvelope, Envelope(-1.0f)}},
                  {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    CSubscribingListener driver;
    CListener late;
    // Neither listener may outlive its subscriptions, whichever check below fails.
    struct SLetGo
    {
        ~SLetGo()
        {
            for (CListener* listener : listeners)
                g_auGameParameterManager->Unsubscribe(listener, 2);
        }
        CListener* listeners[2];
    } letGo{{&driver, &late}};
    const AuCurvePoint pitch[] = {{0, 0, 4}, {1, 1200, 4}};
    ASSERT_EQ(g_auGameParameterManager->Subscribe(&driver, kLfo, kAuModulatorSource, EAuCombineMode::Plain, 2, 1, 0,
                                                  pitch, 2, AuGameParamKey{}, EAuSubscriberType::Node, true),
              kAuSuccess);
    driver.changes.clear();
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 1), &m_users), kAuSuccess);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(&driver, Play(0, 1), nullptr), kAuSuccess);
    ASSERT_EQ(g_auModulatorSubscriptions->ApplyModulators(sound, Play(0, 2), &m_users), kAuSuccess);
    ASSERT_EQ(g_auModulatorSubscriptions->InstanceCount(), 3u);
    // A frame with nobody following the envelope: only the LFO's value is told.
    g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(driver.changes.size(), 1u);
    EXPECT_TRUE(late.changes.empty());
    // The notice of the next frame makes the late listener follow: the envelope's second instance reaches it.
    driver.late = &late;
    g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(driver.changes.size(), 2u);
    ASSERT_EQ(late.changes.size(), 1u);
    EXPECT_EQ(late.changes[0].property, 2u);
    f32 value = 0;
    ASSERT_TRUE(g_auModulatorSubscriptions->GetModulatorValue(kEnvelope, Play(0, 2).key, &value));
    EXPECT_NEAR(late.changes[0].output, 1200.0f * value, 0.5f);
    // From the next frame on it hears both.
    g_auModulatorSubscriptions->Update(480);
    EXPECT_EQ(late.changes.size(), 3u);
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
namespace NZyrEngine::NModulatorSubscriptionsTest
{
// Records which play each notice is for and the value's bits; once armed, its next notice ends every instance of
// the armed game object (a pass inside the frame's pass).
class CPurgingListener : public IAuGameParamSubscriber
{
public:
    void ValueChanged(u32, const AuGameParamKey& key, f32 output, f32, const AuOverrideCheck*) override
    {
        u32 bits = 0;
        std::memcpy(&bits, &output, 4);
        notices.push_back({key.playingId, bits});
        if (armed)
            g_auModulatorSubscriptions->PurgeKey(AuGameParamKey::ForObject(std::exchange(armed, nullptr)));
    }
    std::vector<std::pair<u32, u32>> notices;
    CAuGameObject* armed = nullptr;
};

// Twelve plays' envelopes start a frame apart (every one at its own point of its attack, decay or sustain); in one
// frame several end at once, in one of the ways a pass can end many: their users let go before the frame, their
// object ends between frames, or a listener ends their object during the frame's own notices. A thirteenth play
// starts two frames later. Every survivor and the new play read, frame by frame, exactly the bits and pending marks
// they read when nothing ends, and with a listener following the envelope they are told in the same order.
TEST_F(ModulatorSubscriptions, ManyInstancesEndingInOneFrameLeaveTheOthersTheirOrderAndBits)
{
    constexpr u32 kPlays = 12;
    constexpr u32 kEndFrame = 14;
    constexpr u32 kFrames = 26;
    // 50 ms attack, 200 ms decay to 30%, held.
    const std::vector<u8> envelope = BW::ModulatorPayload(kEnvelope, {{1, 0},
                                                                      {9, FloatWord(0.05f)},
                                                                      {10, FloatWord(50.0f)},
                                                                      {11, FloatWord(0.2f)},
                                                                      {12, FloatWord(30.0f)},
                                                                      {13, FloatWord(-1.0f)}});
    const IAuGameParamSubscriber* sound =
        LoadSound({{BW::kItemEnvelope, envelope}}, {{kEnvelope, 0, {{0, -96}, {1, 0}}}});
    ASSERT_NE(sound, nullptr);
    enum class EHow
    {
        LetGo,          // the users of the ending plays let go before the frame
        ObjectEnds,     // the ending plays' object ends before the frame
        ObjectEndsLate, // the first notice of the frame ends the ending plays' object
    };
    struct SCase
    {
        const char* name;
        bool (*ends)(u32 play);
        EHow how;
    };
    const SCase cases[] = {
        {"first", [](u32 p) { return p == 0; }, EHow::LetGo},
        {"last", [](u32 p) { return p == kPlays - 1; }, EHow::LetGo},
        {"a run in the middle", [](u32 p) { return p >= 3 && p < 8; }, EHow::LetGo},
        {"alternate", [](u32 p) { return p % 2 == 1; }, EHow::LetGo},
        {"all", [](u32) { return true; }, EHow::LetGo},
        {"alternate by their object", [](u32 p) { return p % 2 == 0; }, EHow::ObjectEnds},
        {"alternate by their object during the notices", [](u32 p) { return p % 2 == 0; }, EHow::ObjectEndsLate},
    };
    struct SRun
    {
        std::vector<std::vector<u32>> traces;       // per play: next value's bits and pending mark, frame by frame
        std::vector<std::vector<u32>> noticeFrames; // per frame: the plays told, in order
        std::vector<std::vector<u32>> noticeBits;   // per frame: their values' bits
    };
    const auto run = [&](const SCase* ending, bool listening) {
        SRun out;
        out.traces.resize(kPlays + 1);
        CPurgingListener listener;
        const AuCurvePoint pitch[] = {{0, 0, 4}, {1, 1200, 4}};
        if (listening)
        {
            EXPECT_EQ(g_auGameParameterManager->Subscribe(&listener, kEnvelope, kAuModulatorSource,
                                                          EAuCombineMode::Plain, 2, 1, 0, pitch, 2, AuGameParamKey{},
                                                          EAuSubscriberType::Node, true),
                      kAuSuccess);
        }
        std::vector<CAuModulatorInstance*> instances(kPlays + 1, nullptr);
        for (u32 frame = 0; frame < kFrames; ++frame)
        {
            const u32 starting = frame < kPlays ? frame : frame == kEndFrame + 2 ? kPlays : ~0u;
            if (starting != ~0u)
            {
                EXPECT_EQ(g_auModulatorSubscriptions->ApplyModulators(
                              sound, Play(static_cast<int>(starting % 2), starting + 1), &m_users),
                          kAuSuccess);
                instances[starting] = m_users.held.back();
            }
            if (ending && frame == kEndFrame)
            {
                for (u32 p = 0; p < kPlays; ++p)
                {
                    if (!ending->ends(p))
                        continue;
                    if (ending->how == EHow::LetGo)
                    {
                        CAuModulatorInstance* instance = instances[p];
                        m_users.held.erase(std::find(m_users.held.begin(), m_users.held.end(), instance));
                        instance->SetUsers(instance->Users() - 1);
                        if (--instance->references == 0)
                            AuDelete(instance);
                    }
                    instances[p] = nullptr;
                }
                if (ending->how == EHow::ObjectEnds)
                    g_auModulatorSubscriptions->PurgeKey(AuGameParamKey::ForObject(Object(0)));
                if (ending->how == EHow::ObjectEndsLate)
                    listener.armed = Object(0);
            }
            listener.notices.clear();
            g_auModulatorSubscriptions->Update(480);
            out.noticeFrames.emplace_back();
            out.noticeBits.emplace_back();
            for (const auto& [playingId, bits] : listener.notices)
            {
                out.noticeFrames.back().push_back(playingId - 1);
                out.noticeBits.back().push_back(bits);
            }
            for (u32 p = 0; p <= kPlays; ++p)
            {
                CAuModulatorInstance* instance = instances[p];
                if (!instance)
                    continue;
                u32 bits = 0;
                const f32 next = instance->NextValue();
                std::memcpy(&bits, &next, 4);
                out.traces[p].push_back(bits);
                out.traces[p].push_back(instance->Pending());
                instance->SetCurrentValue(instance->NextValue());
                instance->SetPending(false);
            }
        }
        if (ending)
        {
            u32 left = 1;
            for (u32 p = 0; p < kPlays; ++p)
                left += ending->ends(p) ? 0 : 1;
            EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), left);
        }
        m_users.LetGo();
        g_auModulatorSubscriptions->Update(480);
        EXPECT_EQ(g_auModulatorSubscriptions->InstanceCount(), 0u);
        if (listening)
            g_auGameParameterManager->Unsubscribe(&listener, 2);
        return out;
    };
    for (const bool listening : {false, true})
    {
        const SRun whole = run(nullptr, listening);
        if (listening)
        {
            ASSERT_EQ(whole.noticeFrames.back().size(), kPlays + 1u) << "every instance is told";
        }
        for (const SCase& c : cases)
        {
            if (c.how == EHow::ObjectEndsLate && !listening)
                continue;
            SCOPED_TRACE(testing::Message() << c.name << (listening ? ", with a listener" : ""));
            const SRun cut = run(&c, listening);
            for (u32 p = 0; p <= kPlays; ++p)
            {
                if (p < kPlays && c.ends(p))
                    continue;
                ASSERT_EQ(cut.traces[p], whole.traces[p]) << "play " << p;
            }
            // The survivors' notices: the same plays, values and order as when nothing ends.
            for (u32 frame = 0; frame < kFrames; ++frame)
            {
                std::vector<u32> expected;
                std::vector<u32> expectedBits;
                for (size_t k = 0; k < whole.noticeFrames[frame].size(); ++k)
                {
                    const u32 p = whole.noticeFrames[frame][k];
                    if (frame < kEndFrame || p == kPlays || !c.ends(p))
                    {
                        expected.push_back(p);
                        expectedBits.push_back(whole.noticeBits[frame][k]);
                    }
                }
                std::vector<u32> seen;
                std::vector<u32> seenBits;
                for (size_t k = 0; k < cut.noticeFrames[frame].size(); ++k)
                {
                    const u32 p = cut.noticeFrames[frame][k];
                    // Told in the ending frame before its object ended: the others' order is what counts.
                    if (frame == kEndFrame && p < kPlays && c.ends(p))
                        continue;
                    seen.push_back(p);
                    seenBits.push_back(cut.noticeBits[frame][k]);
                }
                ASSERT_EQ(seen, expected) << "frame " << frame;
                ASSERT_EQ(seenBits, expectedBits) << "frame " << frame;
            }
        }
    }
}
} // namespace NZyrEngine::NModulatorSubscriptionsTest
