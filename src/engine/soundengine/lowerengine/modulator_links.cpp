/*
 * Keeps the modulators that act on a playing instance or node and turns their values into gains.
 * Add lists each modulator once and appends its contributions; the product, count and gather
 * methods filter those by a parameter mask. AuApplyVoiceModulation gathers the volume
 * contributions and multiplies them into a voice's samples. User, idle-user and reference counts
 * live on the modulators, which several lists may share, so whatever a list adds to them has to
 * come off again when it ends.
 */
#include "engine/soundengine/lowerengine/modulator_links.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
namespace
{
// A modulator loses a user and a reference; the last reference frees it.
void LetGo(CAuModulatorInstance* modulator)
{
    // The user count comes off before the delete, since the modulator can't be touched once its
    // last reference is gone.
    modulator->SetUsers(modulator->Users() - 1);
    if (--modulator->references == 0)
        AuDelete(modulator);
}

f32 Term(const AuModulatorContribution& c, f32 value) { return value * c.scale + c.offset; }

// An audio-rate modulator without a pending block counts as control rate. CountContributions and
// GatherRamps both split by this test, so they sort a contribution the same way.
bool AudioRate(const CAuModulatorInstance& m) { return m.AudioRateFrames() != 0 && m.Pending() && m.PendingBlock(); }
} // namespace

CAuModulatorList* CAuModulatorList::Create() { return AuNew<CAuModulatorList>(); }

void CAuModulatorList::Release()
{
    if (--m_references == 0)
        AuDelete(this);
}

CAuModulatorList::~CAuModulatorList()
{
    for (SItem& item : m_items)
    {
        item.contributions->Term();
        AuDelete(item.contributions);
        // The idle count has to drop before LetGo, which may free the instance.
        if (m_idle)
            item.use.instance->SetIdleUsers(item.use.instance->IdleUsers() - 1);
        LetGo(item.use.instance);
    }
    m_items.Term();
}

AuResult CAuModulatorList::Add(CAuModulatorInstance* modulator, const AuModulatorContribution* contributions,
                               u32 count)
{
    SItem* found = nullptr;
    for (SItem& item : m_items)
        if (item.use.instance == modulator)
            found = &item;
    if (!found)
    {
        // The contribution array is made before the list grows, so a failed allocation leaves no
        // half-filled item behind.
        auto* array = AuNew<CAuArray<AuModulatorContribution>>(2u);
        found = array ? m_items.AddLast() : nullptr;
        if (!found)
        {
            AuDelete(array);
            return kAuFail;
        }
        *found = {AuModulatorUse{modulator}, array};
        found->use.KeepPlace();
        ++modulator->references;
        modulator->SetUsers(modulator->Users() + 1);
        // A modulator joining a list that is already idle is counted idle at once; otherwise the
        // later resume or the destructor would take off a count that was never added.
        if (m_idle)
            modulator->SetIdleUsers(modulator->IdleUsers() + 1);
    }
    for (u32 i = 0; i < count; ++i)
    {
        // Running out of memory here keeps the modulator and the contributions stored so far.
        AuModulatorContribution* slot = found->contributions->AddLast();
        if (!slot)
            return kAuFail;
        *slot = contributions[i];
    }
    return kAuSuccess;
}

void CAuModulatorList::ClearContributions()
{
    for (SItem& item : m_items)
        item.contributions->Term();
}

f32 CAuModulatorList::CurrentProduct(u64 mask) const
{
    f32 product = 1.0f;
    for (const SItem& item : m_items)
        for (const AuModulatorContribution& c : *item.contributions)
            if (AuParameterBit(c.parameter) & mask)
                product *= Term(c, item.use.instance->CurrentValue());
    return product;
}

f32 CAuModulatorList::TargetProduct(u64 mask) const
{
    f32 product = 1.0f;
    for (const SItem& item : m_items)
    {
        const CAuModulatorInstance& m = *item.use.instance;
        for (const AuModulatorContribution& c : *item.contributions)
            if (AuParameterBit(c.parameter) & mask)
                product *= Term(c, m.TargetValue());
    }
    return product;
}

void CAuModulatorList::CountContributions(u64 mask, u32* audioRate, u32* controlRate) const
{
    *audioRate = *controlRate = 0;
    for (const SItem& item : m_items)
        for (const AuModulatorContribution& c : *item.contributions)
            if (AuParameterBit(c.parameter) & mask)
                ++(AudioRate(*item.use.instance) ? *audioRate : *controlRate);
}

void CAuModulatorList::GatherRamps(u64 mask, AuModulatorBlock* blocks, u32 blockCapacity, u32* blockCount,
                                   AuModulatorRamp* ramps, u32 rampCapacity, u32* rampCount) const
{
    *blockCount = *rampCount = 0;
    for (const SItem& item : m_items)
    {
        const CAuModulatorInstance& m = *item.use.instance;
        for (const AuModulatorContribution& c : *item.contributions)
        {
            if (!(AuParameterBit(c.parameter) & mask))
                continue;
            if (AudioRate(m))
            {
                if (*blockCount < blockCapacity)
                    blocks[(*blockCount)++] = {m.PendingBlock(), c.offset, c.scale};
            }
            else if (*rampCount < rampCapacity)
                ramps[(*rampCount)++] = {Term(c, m.CurrentValue()), Term(c, m.TargetValue())};
        }
    }
}

void CAuModulatorList::AdvanceFrame()
{
    // Places that no longer hold are all renewed before the first modulator steps.
    if (!AuModulatorUse::PlacesHold(m_generation))
        for (SItem& item : m_items)
            item.use.KeepPlace();
    for (SItem& item : m_items)
        item.use.StepPast();
}

void CAuModulatorList::UndoStep()
{
    for (SItem& item : m_items)
        item.use.instance->TakeStepBack();
}

void CAuModulatorList::SetIdle(bool idle)
{
    // Repeating a state must change nothing: a list adds at most one idle user to a modulator.
    if (idle == m_idle)
        return;
    m_idle = idle;
    for (SItem& item : m_items)
        item.use.instance->SetIdleUsers(item.use.instance->IdleUsers() + (idle ? 1 : -1));
}

void CAuModulatorList::NoteOff(i32 frameOffset)
{
    for (SItem& item : m_items)
        item.use.instance->NoteOff(frameOffset);
}

void AuApplyVoiceModulation(const CAuModulatorList& list, AuPluginBuffer& buffer)
{
    constexpr u32 kCapacity = 8;
    AuModulatorBlock blocks[kCapacity];
    AuModulatorRamp ramps[kCapacity];
    u32 blockCount = 0, rampCount = 0;
    list.GatherRamps(kAuVolumeModulationMask, blocks, kCapacity, &blockCount, ramps, kCapacity, &rampCount);
    for (u32 c = 0; c < buffer.Channels(); ++c)
    {
        f32* samples = buffer.Plane(c);
        // The audio-rate gains cover maxFrames, while the ramps below stop at validFrames.
        for (u32 b = 0; b < blockCount; ++b)
            for (u32 i = 0; i < buffer.maxFrames; ++i)
                samples[i] *= blocks[b].values[i] * blocks[b].scale + blocks[b].offset;
        for (u32 r = 0; r < rampCount; ++r)
        {
            // An empty buffer divides by 1 instead of 0. A ramp from 1.0 to 0.5 over 4 frames has
            // a step of -0.125 and gives 1.0, 0.875, 0.75 and 0.625; the end value itself is left
            // for the frame that follows.
            const f32 step = (ramps[r].end - ramps[r].start) / static_cast<f32>(buffer.validFrames ? buffer.validFrames : 1);
            for (u32 i = 0; i < buffer.validFrames; ++i)
                samples[i] *= ramps[r].start == ramps[r].end ? ramps[r].start : ramps[r].start + step * static_cast<f32>(i);
        }
    }
}
} // namespace NZyrEngine
