#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

namespace NZyrEngine
{
// Where a node's media come from. Stream types (flags bits 2-6): 0 media handed in memory, 1 streamed from a
// file, 2 source plug-in with parameters from the bank, 3 media in a bank's data.
struct AuMediaSource
{
    u32 sourceId = 0;
    u32 fileId = ~0u;
    u32 inMemorySize = 0;
    u32 flags = 0;
    const u8* data = nullptr;
    u32 pluginId = ~0u;

    u32 StreamType() const { return (flags >> 2) & 0x1F; }
};

// Source flag bits.
constexpr u32 kAuSourceLanguageSpecific = 1u << 0;
constexpr u32 kAuSourceBankStreamed = 1u << 1;
constexpr u32 kAuSourcePluginSet = 1u << 7;

class CAuSoundInstance;

// A sound: the leaf node that plays one media source, with the node block every node reads. It keeps the list of
// its live instances, which node actions reach.
class CAuSound : public CAuHierarchyNode
{
public:
    // A sound of the id entered into the node table; null when memory runs out.
    static CAuSound* Create(u32 id);

    u8 Category() const override { return AuNodeCategory_Sound; }
    // Reads an item payload: the source block, then the node block. exists: the sound was loaded by another bank
    // (only the effects block is read, and only its rendered flags are applied). feedback: the bank carries motion
    // data. 1; 2 for a codec source of stream type 3 or more or an unknown plug-in type; else as ReadNodeBlock.
    AuResult ReadBankRecord(const u8* record, u32 size, bool exists, bool feedback);
    // Whether a second bank reads the record again.
    bool ReadAgain() const { return !((m_source.flags & 0x7C) != 0 && (m_source.flags & kAuSourcePluginSet) != 0); }

    const AuMediaSource& Source() const { return m_source; }

    // Prepares the media for prepared events: a prepared copy of media in a bank's data (1 for media handed in
    // memory or of size 0), or the media table's failure. A sound destroyed while prepared gives its preparations
    // back (its container may outlive it).
    AuResult PrepareData() override;
    void UnprepareData() override;
    ~CAuSound() override;
    // Outstanding preparations of the sound's data.
    u32 PreparedCount() const { return m_prepared; }
    // Starts an instance for the request (AuPlaySound); a MIDI note-on first sets its note, velocity and frequency
    // game parameters. With a note owner, the owner makes the instance and hears that it started.
    AuResult Play(AuPlayRequest& request) override;
    // The node's gathering; an instance of a MIDI note with note tracking on moves by 100 cents per semitone from the
    // root note.
    void GatherParameters(AuParameterBlock& block, u32 mask, AuGainContributions& contributions, bool first,
                          AuParameterOffsets& offsets, bool includeBus) override;
    // Seeks go to the matching instances (a fraction held to 0..1, a time to 0 ms or more); other kinds to every
    // instance, which filters by game object and playing id itself.
    void ExecuteAction(const AuActionParams& params) override;
    // The live-instance list: instances join at the head when they start and leave when destroyed.
    void LinkInstance(CAuSoundInstance* instance);
    void UnlinkInstance(CAuSoundInstance* instance);
    CAuSoundInstance* FirstInstance() const { return m_instances; }

    // Reads a source block into source: 1; 7 when it ends early; 2 for a codec source of stream type 3 or more or
    // an unknown plug-in type. Music tracks read their sources with it too.
    static AuResult ReadSourceBlock(CAuItemCursor& cursor, AuMediaSource& source);

protected:
    explicit CAuSound(u32 id) : CAuHierarchyNode(id) {}

private:
    // Game parameters 133 (note), 129 (velocity) and 132 (frequency, Hz) for the play's MIDI scope.
    void SetNoteParameters(const AuPlayRequest& request);

    AuMediaSource m_source;
    CAuSoundInstance* m_instances = nullptr;
    u32 m_prepared = 0;
};
} // namespace NZyrEngine
