#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/sound_node.h"

namespace NZyrEngine
{
// A bus of the motion (feedback) output: a bus in every respect. The first one made becomes the master feedback
// bus, which stays so until it is destroyed or taken; the master is read and written under one lock.
class CAuFeedbackBus final : public CAuBus
{
public:
    // A feedback bus entered into the bus table (the master when none is set), or null when memory runs out.
    static CAuFeedbackBus* Create(u32 id);
    ~CAuFeedbackBus() override;
    u8 Category() const override { return AuNodeCategory_FeedbackBus; }

    // The master with one more reference, or null.
    static CAuFeedbackBus* GetMasterFeedbackBus();
    // The master with one more reference, the slot then emptied; null when none.
    static CAuFeedbackBus* TakeMasterFeedbackBus();
    // Makes bus the master when none is set.
    static void SetMasterFeedbackBus(CAuFeedbackBus* bus);

private:
    explicit CAuFeedbackBus(u32 id) : CAuBus(id, false) {}
};

// A media source of one motion device.
struct AuFeedbackSource
{
    AuMediaSource source;
    u16 companyId;
    u16 deviceId;
    f32 volumeOffset; // dB
};

// A leaf of the motion output carrying one media source per output device. Nothing here drives motion devices, so
// feedback nodes load and take part in the hierarchy but never start instances.
class CAuFeedbackNode final : public CAuSound
{
public:
    // A feedback node entered into the node table, or null when memory runs out.
    static CAuFeedbackNode* Create(u32 id);
    ~CAuFeedbackNode() override;
    u8 Category() const override { return AuNodeCategory_FeedbackNode; }

    // Reads {id; u32 count; count x {u16 company; u16 device; f32 volume offset; source block}; node block}: 1, or
    // the first failure (7 for a record that ends early, 2 for a rejected source block or no memory).
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);
    // Adds the device source of an id; an id listed already changes nothing. 1, or 2 when memory runs out.
    AuResult AddSource(const AuMediaSource& source, u16 companyId, u16 deviceId);
    // Sets the volume offset (dB) of a listed source id.
    void SetSourceVolumeOffset(u32 sourceId, f32 offset);
    // Motion output plays only through a motion-device manager, which this engine does not make: a play marks the
    // request as motion feedback, moves its offset to the motion rate, starts nothing and succeeds.
    AuResult Play(AuPlayRequest& request) override;
    u32 SourceCount() const { return m_sources.Count(); }
    const AuFeedbackSource& Source(u32 index) const { return *m_sources[index].source; }

private:
    struct SEntry
    {
        u32 sourceId;
        AuFeedbackSource* source;
    };
    explicit CAuFeedbackNode(u32 id) : CAuSound(id) {}

    CAuArray<SEntry> m_sources{1};
};
} // namespace NZyrEngine
