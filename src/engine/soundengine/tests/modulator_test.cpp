/*
 * Builds small banks in memory, each with one modulator item, loads them through the bank fixture
 * and checks the CAuModulator that comes out of the object index. The tests cover which kinds can
 * be made, how a scope reduces a play's key, which MIDI events trigger which modulator, and how
 * stored properties turn into envelope and LFO values counted in samples at 48 kHz. Loaded banks
 * are remembered with their id and data address, because the tear-down needs both to unload them.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/modulator.h"
#include "engine/soundengine/hierarchy/parameter_block.h"
#include "tools/bank_writer/fx_writer.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

namespace NZyrEngine
{
namespace
{
class Modulators : public AuBankFixture
{
protected:
    // The banks are unloaded while the base fixture is still up, so its tear-down has to come
    // last.
    void TearDown() override
    {
        for (const auto& [id, data] : m_loaded)
            Unload(id, data);
        AuBankFixture::TearDown();
    }
    // Loads one modulator item and returns it (null when the load failed).
    CAuModulator* LoadModulator(u8 type, u32 id, const std::vector<std::pair<u8, u32>>& properties,
                                const std::vector<std::tuple<u8, f32, f32>>& ranged = {})
    {
        // The id is one more than the number of banks built so far: 1 for the first, 2 for the
        // second. A bank that fails to load stays in m_banks, so its id is not used again within
        // the test.
        const u32 bankId = static_cast<u32>(m_banks.size() + 1);
        m_banks.push_back(
            BW::CBankBuilder().Header(bankId).Hierarchy({{type, BW::ModulatorPayload(id, properties, ranged)}}).Aligned());
        if (Load(m_banks.back()) != kAuSuccess)
            return nullptr;
        // Only a bank that loaded is recorded, so TearDown does not try to unload a refused one.
        m_loaded.push_back({bankId, m_banks.back().Data()});
        // The lookup adds a reference that is given back at once. The caller gets a borrowed
        // pointer, must not release it, and may use it only while the bank stays loaded.
        CAuIndexable* found = g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(id);
        if (found)
            found->Release();
        return static_cast<CAuModulator*>(found);
    }
    // The index must be 0 or 1. The array is static, so the same index gives the same address in
    // every call and the two indices give different ones.
    static CAuGameObject* Object(int which)
    {
        // Game objects are only keys here.
        static char objects[2];
        return reinterpret_cast<CAuGameObject*>(&objects[which]);
    }
    // A deque keeps its elements in place when it grows at the end, so the data addresses held in
    // m_loaded stay valid as a test adds more banks.
    std::deque<BW::CAlignedBank> m_banks;
    std::vector<std::pair<u32, const void*>> m_loaded;
};

TEST_F(Modulators, OnlyLfosAndEnvelopesExist)
{
    EXPECT_EQ(CAuModulator::Create(0x10, 2), nullptr);
    CAuModulator* lfo = LoadModulator(BW::kItemLfo, 0x11, {});
    CAuModulator* envelope = LoadModulator(BW::kItemEnvelope, 0x12, {});
    ASSERT_NE(lfo, nullptr);
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(lfo->ModulatorKind(), CAuModulator::kKindLfo);
    EXPECT_EQ(envelope->ModulatorKind(), CAuModulator::kKindEnvelope);
    EXPECT_FALSE(lfo->RetriggersExisting());
    EXPECT_TRUE(envelope->RetriggersExisting());
    EXPECT_TRUE(envelope->StopsAtEnd());
    EXPECT_FALSE(lfo->StopsAtEnd());

    // A payload one byte short must fail the whole load and leave no modulator behind in the
    // index. The bank is built here by hand because the exact result code is checked, which
    // LoadModulator would reduce to null.
    std::vector<u8> cut = BW::ModulatorPayload(0x13, {{2, AuBitsFromFloat(50.0f)}});
    cut.pop_back();
    const u32 bankId = static_cast<u32>(m_banks.size() + 1);
    m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy({{BW::kItemLfo, cut}}).Aligned());
    EXPECT_EQ(Load(m_banks.back()), kAuInvalidFile);
    EXPECT_EQ(g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(0x13), nullptr);
}

TEST_F(Modulators, ScopesReduceThePlayKey)
{
    // The first two keys share a game object but differ in playing id and instance; the third lies
    // on another object. Comparing the reduced keys shows which of these differences a scope
    // keeps.
    AuGameParamKey first = AuGameParamKey::ForObject(Object(0), 7);
    first.instance = reinterpret_cast<CAuSoundInstance*>(Object(0));
    AuGameParamKey second = AuGameParamKey::ForObject(Object(0), 8);
    second.instance = reinterpret_cast<CAuSoundInstance*>(Object(1));
    AuGameParamKey elsewhere = AuGameParamKey::ForObject(Object(1), 9);
    struct SCase
    {
        u32 scope;
        bool samePlaysShare; // two plays on one game object share one instance
        bool objectsShare;   // plays on two game objects share one instance
    };
    u32 id = 0x20;
    for (const SCase& c : {SCase{0, false, false}, SCase{1, false, false}, SCase{2, true, false}, SCase{3, true, true}})
    {
        // Property 0 holds the scope. Scopes 0 and 1 keep all three plays apart, 2 joins those on
        // one game object, and 3 joins them all.
        CAuModulator* lfo = LoadModulator(BW::kItemLfo, ++id, {{0, c.scope}});
        ASSERT_NE(lfo, nullptr);
        EXPECT_EQ(lfo->GetScope(), c.scope);
        EXPECT_EQ(lfo->ReduceKey(first) == lfo->ReduceKey(second), c.samePlaysShare) << c.scope;
        EXPECT_EQ(lfo->ReduceKey(first) == lfo->ReduceKey(elsewhere), c.objectsShare) << c.scope;
    }
    // Per note: a key with a MIDI note drops its playing id too.
    CAuModulator* perNote = LoadModulator(BW::kItemLfo, ++id, {{0, 1}});
    // These keys still differ in playing id and instance, so their equality shows that scope 1
    // drops both when a note is present. Without a note, the same scope kept them apart in the
    // loop above.
    AuGameParamKey noteA = first;
    noteA.midiNote = 60;
    AuGameParamKey noteB = second;
    noteB.midiNote = 60;
    EXPECT_TRUE(perNote->ReduceKey(noteA) == perNote->ReduceKey(noteB));
}

TEST_F(Modulators, TriggersByKindAndMidiEvent)
{
    CAuModulator* lfo = LoadModulator(BW::kItemLfo, 0x31, {});
    CAuModulator* onPlay = LoadModulator(BW::kItemEnvelope, 0x32, {});
    // Property 15 selects the events an envelope answers. Left out, the envelope takes plays,
    // note-ons and note-offs as long as the attach code is 0; a value of 2 narrows it to
    // note-offs, and 0 to nothing.
    CAuModulator* onNoteOff = LoadModulator(BW::kItemEnvelope, 0x33, {{15, 2}});
    CAuModulator* never = LoadModulator(BW::kItemEnvelope, 0x34, {{15, 0}});
    struct SCase
    {
        AuModulatorTrigger trigger;
        bool lfo, onPlay, onNoteOff, never;
    };
    const SCase cases[] = {
        {{0, 0, 0}, true, true, false, false},        // a plain play
        {{0x90, 100, 0}, true, true, false, false},   // note-on
        {{0x90, 0, 0}, false, true, true, false},     // note-on of velocity 0: a note-off
        {{0x80, 64, 0}, false, true, true, false},    // note-off
        {{0x90, 100, 3}, true, false, false, false},  // note-on with attach code 3
    };
    for (const SCase& c : cases)
    {
        const int status = c.trigger.midiStatus;
        EXPECT_EQ(lfo->IsTriggeredBy(c.trigger), c.lfo) << status;
        EXPECT_EQ(onPlay->IsTriggeredBy(c.trigger), c.onPlay) << status;
        EXPECT_EQ(onNoteOff->IsTriggeredBy(c.trigger), c.onNoteOff) << status;
        EXPECT_EQ(never->IsTriggeredBy(c.trigger), c.never) << status;
    }
}

TEST_F(Modulators, EnvelopeParametersAndReleaseStart)
{
    // Attack 0.5 s, decay 0.25 s, release 1 s at 48 kHz; the sustain time decides the release start.
    const std::vector<std::pair<u8, u32>> base = {{9, AuBitsFromFloat(0.5f)},   {11, AuBitsFromFloat(0.25f)},
                                                  {14, AuBitsFromFloat(1.0f)},  {12, AuBitsFromFloat(40.0f)},
                                                  {10, AuBitsFromFloat(50.0f)}};
    struct SCase
    {
        f32 sustainTime;
        i32 releaseStart;
    };
    u32 id = 0x40;
    // The release starts after attack, decay and sustain: 24000 + 12000 + 0 = 36000 samples, or
    // 84000 with one second of sustain. A negative sustain time means no release by itself,
    // expressed as the largest i32.
    for (const SCase& c : {SCase{-1.0f, std::numeric_limits<i32>::max()}, SCase{0.0f, 36000}, SCase{1.0f, 84000}})
    {
        std::vector<std::pair<u8, u32>> properties = base;
        properties.push_back({13, AuBitsFromFloat(c.sustainTime)});
        CAuModulator* envelope = LoadModulator(BW::kItemEnvelope, ++id, properties);
        ASSERT_NE(envelope, nullptr);
        AuEnvelopeEntry entry{};
        envelope->ComputeEnvelopeParams(entry, 1.5f, AuGameParamKey{});
        EXPECT_EQ(entry.attackSamples, 24000u);
        EXPECT_EQ(entry.decaySamples, 12000u);
        EXPECT_EQ(entry.releaseSamples, 48000u);
        // Levels and curves are stored as percentages, so 40 becomes 0.4 and 50 becomes 0.5.
        EXPECT_FLOAT_EQ(entry.sustainLevel, 0.4f);
        EXPECT_FLOAT_EQ(entry.attackCurve, 0.5f);
        EXPECT_EQ(entry.startLevel, 1.0f) << "held to 0..1";
        EXPECT_EQ(entry.releaseStart, c.releaseStart) << c.sustainTime;
    }
}

TEST_F(Modulators, LfoParametersDriveTheGenerator)
{
    // A fixed seed makes the random frequencies below the same in every run.
    AuSeedRandom(99);
    // Depth 100%, a 1 s depth attack, a square of 25% pulse width; the frequency ranges over 2..4 Hz.
    CAuModulator* lfo = LoadModulator(BW::kItemLfo, 0x51,
                                      {{2, AuBitsFromFloat(100.0f)},
                                       {3, AuBitsFromFloat(1.0f)},
                                       {4, AuBitsFromFloat(1.0f)},
                                       {5, 2},
                                       {7, AuBitsFromFloat(25.0f)}},
                                      {{4, 1.0f, 3.0f}});
    ASSERT_NE(lfo, nullptr);
    // The range is added to the base value: 1 Hz plus a draw from 1 to 3 gives 2 to 4 Hz. Twenty
    // passes try several draws against those bounds.
    for (int i = 0; i < 20; ++i)
    {
        AuLfoEntry entry{};
        lfo->ComputeLfoParams(entry, AuGameParamKey{});
        EXPECT_EQ(entry.waveform, kAuLfoSquare);
        EXPECT_FLOAT_EQ(entry.depth, 1.0f);
        EXPECT_FLOAT_EQ(entry.pulseWidth, 0.25f);
        EXPECT_EQ(entry.depthAttackSamples, 48000u);
        EXPECT_GE(entry.frequency, 2.0f);
        EXPECT_LE(entry.frequency, 4.0f);
        // The increment is the part of a cycle covered by one sample, so 2.4 Hz gives 2.4 / 48000
        // = 0.00005.
        EXPECT_NEAR(entry.oscillator.increment, entry.frequency / 48000.0f, 1e-9f);
    }
}
} // namespace
} // namespace NZyrEngine
