// MIDI-started plays through a sequence container onto the null voices: the MIDI filter of each node on the way,
// note tracking of the pitch, the note's game parameters, and a note owner that hears of every instance it makes.

#include "container_fixture.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/playing_manager.h"

#include <cmath>

namespace NZyrEngine::ContainerTest
{
namespace
{
// Every MIDI play uses this one playing ID; PlayMidi registers it anew each time.
constexpr u32 kMidiPost = 0x5151;

// Makes ordinary instances and counts those that start.
class CCountingOwner final : public IAuNoteOwner
{
public:
    CAuSoundInstance* MakeInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                   IAuVoiceCommandSink* sink) override
    {
        ++made;
        // Counted here and again in OnStarted, so a test can tell an instance that was made from
        // one that also started.
        return AuNew<CAuSoundInstance>(node, gameObject, playingId, priority, sink);
    }
    void OnStarted(CAuSoundInstance* instance) override { started.push_back(instance); }
    u32 made = 0;
    // Plain pointers with no reference taken: they are valid only as long as the instances live.
    std::vector<CAuSoundInstance*> started;
};

class MidiPlay : public ContainerPlay
{
protected:
    void TearDown() override
    {
        // The reference taken in LoadContainer is dropped before the base class tears the engine
        // down. The pointer is not cleared here, so a test that calls TearDown itself must null
        // it, or the next TearDown could release it a second time.
        if (m_object)
            m_object->Release();
        ContainerPlay::TearDown();
    }
    // Loads the sequence with the container's node block properties and MIDI flags byte.
    void LoadContainer(std::vector<std::pair<u8, u32>> properties, u8 midiFlags = 0)
    {
        BW::SRandomSequence sequence = Sequence();
        sequence.node.properties = std::move(properties);
        sequence.node.priorityFlags = midiFlags;
        ASSERT_EQ(LoadWith(Container(sequence)), kAuSuccess);
        Render(); // the objects' registrations take effect
        m_object = g_auGameObjectRegistry->GetObjectAndAddRef(kObjectA);
        ASSERT_NE(m_object, nullptr);
    }
    // Plays the container for a MIDI event under the global lock: the play's result.
    AuResult PlayMidi(AuPlayMidi midi, IAuNoteOwner* owner = nullptr)
    {
        CCriticalSectionScope hold(AuGlobalLock());
        // The ID has to be known to the playing manager before the request that carries it is
        // handled.
        EXPECT_EQ(g_auPlayingManager->AddPlayingId(kMidiPost, kPlayEvent, kObjectA, nullptr, nullptr, 0, nullptr),
                  kAuSuccess);
        AuPlayRequest request;
        request.gameObject = m_object;
        request.playingId = kMidiPost;
        request.midi = midi;
        request.noteOwner = owner;
        CAuHierarchyNode* container = Find<CAuHierarchyNode>(kContainer);
        request.continuousOwner = container; // as a MIDI target addresses its node
        const AuResult result = container->HandlePlayRequest(request);
        // Done whatever the result, so a filtered note does not leave the ID pending.
        g_auPlayingManager->RemovePending(kMidiPost);
        return result;
    }
    // Null when sound 51 has no instance, which is how the tests see that a note was refused.
    static CAuSoundInstance* Played() { return Find<CAuSound>(51)->FirstInstance(); }
    // The pitch (cents) the voice of sound 51 ran with in the last frame.
    f32 LastPitch() const
    {
        const auto& log = m_voices.Log();
        // Searches from the newest entry back, since the log also holds earlier frames. The
        // decrement inside the condition lets the unsigned index stop cleanly at 0.
        for (size_t i = log.size(); i-- > 0;)
            if (log[i].node->Id() == 51)
                return log[i].pitchCents;
        ADD_FAILURE() << "no voice of sound 51";
        // NaN equals nothing, so the caller's comparison fails as well.
        return NAN;
    }

    // Holds a counted reference from LoadContainer until TearDown.
    CAuGameObject* m_object = nullptr;
};

TEST_F(MidiPlay, TheFilterRefusesOrRewritesANoteOnByTheNodesRanges)
{
    struct SCase
    {
        const char* what;
        std::vector<std::pair<u8, u32>> container;
        std::vector<std::pair<u8, u32>> sound;
        AuPlayMidi midi;
        AuResult result;
        u8 note;
        u8 velocity;
    };
    // Property values are stored as raw 32-bit words, so a negative offset is passed as its two's
    // complement.
    const u32 minus100 = static_cast<u32>(-100);
    // The MIDI fields are event type, channel, note and velocity; the last two numbers of a case
    // mean nothing when it is filtered. Channel 34 counts as 34 - 32 = 2, which is bit 2 of mask
    // 0x0004. Note 120 raised by 12 is 132, held to 127, and still above the limit of 126.
    // Velocity 50 - 100 becomes 1 and 50 + 100 becomes 127. Through both nodes note 60 becomes 72
    // and then 73, and a child limit of 70 refuses 72.
    const std::vector<SCase> cases = {
        {"defaults pass", {}, {}, {0x90, 0, 60, 100}, kAuSuccess, 60, 100},
        {"channel not in the mask", {{53, 0x0001}}, {}, {0x90, 3, 60, 100}, kAuMidiFiltered, 0, 0},
        {"a mask of 0 refuses every channel", {{53, 0}}, {}, {0x90, 0, 60, 100}, kAuMidiFiltered, 0, 0},
        {"channels count modulo 32", {{53, 0x0004}}, {}, {0x90, 34, 60, 100}, kAuSuccess, 60, 100},
        {"a note-on of velocity 0 skips the filter", {{53, 0}}, {}, {0x90, 0, 60, 0}, kAuSuccess, 60, 0},
        {"transposition", {{47, 12}}, {}, {0x90, 0, 60, 100}, kAuSuccess, 72, 100},
        {"transposed notes clamp to 127 before the range",
         {{47, 12}, {50, 126}},
         {},
         {0x90, 0, 120, 100},
         kAuMidiFiltered,
         0,
         0},
        {"below the lowest note", {{49, 61}}, {}, {0x90, 0, 60, 100}, kAuMidiFiltered, 0, 0},
        {"velocity driven to 0 or below gives 1", {{48, minus100}}, {}, {0x90, 0, 60, 50}, kAuSuccess, 60, 1},
        {"velocity held to 127", {{48, 100}}, {}, {0x90, 0, 60, 50}, kAuSuccess, 60, 127},
        {"above the highest velocity", {{52, 99}}, {}, {0x90, 0, 60, 100}, kAuMidiFiltered, 0, 0},
        {"each node on the way transposes once", {{47, 12}}, {{47, 1}}, {0x90, 0, 60, 100}, kAuSuccess, 73, 100},
        {"the child filters the transposed note", {{47, 12}}, {{50, 70}}, {0x90, 0, 60, 100}, kAuMidiFiltered, 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Set before loading, because the sound's node is built from these properties at that
        // point.
        m_childProperties = c.sound;
        LoadContainer(c.container);
        const AuResult result = PlayMidi(c.midi);
        EXPECT_EQ(result, c.result);
        CAuSoundInstance* instance = Played();
        if (c.result == kAuSuccess && instance)
        {
            // Read from the instance, not from the case's event, because the rewritten note is
            // what the voice will use.
            EXPECT_EQ(instance->Midi().note, c.note);
            EXPECT_EQ(instance->Midi().velocity, c.velocity);
            EXPECT_EQ(instance->ParameterKey().midiTarget, kContainer) << "addressed to the node played";
        }
        else
            EXPECT_EQ(instance, nullptr) << "a refused note starts nothing";
        // Each case needs a fresh engine, or the previous case's instance would still be found by
        // Played. The final SetUp leaves a live fixture for the framework's own TearDown.
        TearDown();
        m_object = nullptr;
        SetUp();
    }
}

TEST_F(MidiPlay, NoteTrackingMovesThePitchBy100CentsPerSemitoneFromTheRoot)
{
    // Inheritance bits (flags byte bits 2-5): supplies tracking (0x08), tracking on (0x10); root note 57.
    LoadContainer({{45, 57}}, 0x18);
    // Note 69 is 12 semitones above root 57, which gives 12 * 100 = 1,200 cents.
    ASSERT_EQ(PlayMidi({0x90, 0, 69, 100}), kAuSuccess);
    // The pitch is read from the voice log, so a frame has to run first.
    Render();
    EXPECT_FLOAT_EQ(LastPitch(), 1200.0f);

    TearDown();
    m_object = nullptr;
    SetUp();
    LoadContainer({{45, 57}}, 0x08); // supplies the settings, tracking off
    ASSERT_EQ(PlayMidi({0x90, 0, 69, 100}), kAuSuccess);
    Render();
    EXPECT_FLOAT_EQ(LastPitch(), 0.0f);
}

TEST_F(MidiPlay, ANoteOnSetsTheNotesVelocityAndFrequencyParameters)
{
    LoadContainer({});
    // Twelve semitones double or halve the frequency: from 440 Hz at note 69, note 81 gives 880
    // and note 57 gives 220.
    for (const auto& [note, hz] : {std::pair<u8, f32>{69, 440.0f}, {81, 880.0f}, {57, 220.0f}})
    {
        // A new owner per note makes started[0] this note's instance, even while earlier notes are
        // still playing.
        CCountingOwner owner;
        ASSERT_EQ(PlayMidi({0x90, 2, note, 90}, &owner), kAuSuccess);
        ASSERT_EQ(owner.started.size(), 1u);
        CAuSoundInstance* instance = owner.started[0];
        AuGameParamKey key = instance->ParameterKey();
        EXPECT_EQ(key.midiChannel, 2);
        EXPECT_EQ(key.midiNote, note);
        f32 value = 0.0f;
        // The lookup takes the key by address, so each one starts from a fresh copy and cannot be
        // affected by the one before.
        AuGameParamKey scope = key;
        ASSERT_TRUE(g_auGameParameterManager->GetStoredValue(132, &scope, &value));
        // The tolerance scales with the frequency, about 0.00044 at 440 Hz.
        EXPECT_NEAR(value, hz, hz * 1e-6f);
        scope = key;
        ASSERT_TRUE(g_auGameParameterManager->GetStoredValue(133, &scope, &value));
        EXPECT_EQ(value, static_cast<f32>(note));
        scope = key;
        ASSERT_TRUE(g_auGameParameterManager->GetStoredValue(129, &scope, &value));
        EXPECT_EQ(value, 90.0f);
    }
}

TEST_F(MidiPlay, TheNoteOwnerMakesAndHearsOfTheInstancesTheContainerStarts)
{
    LoadContainer({});
    CCountingOwner owner;
    ASSERT_EQ(PlayMidi({0x90, 0, 60, 100}, &owner), kAuSuccess);
    EXPECT_EQ(owner.made, 1u);
    ASSERT_EQ(owner.started.size(), 1u);
    EXPECT_EQ(owner.started[0], Played());

    CCountingOwner refused;
    // A channel mask of 0 on the child lets the container accept the note and the sound refuse it.
    // The value outlasts the TearDown and SetUp below and takes effect at the next load.
    m_childProperties = {{53, 0}};
    TearDown();
    m_object = nullptr;
    SetUp();
    LoadContainer({});
    EXPECT_EQ(PlayMidi({0x90, 0, 60, 100}, &refused), kAuMidiFiltered);
    // The refusal comes before the owner is asked for an instance, so there is nothing to clean
    // up.
    EXPECT_EQ(refused.made, 0u);
    EXPECT_TRUE(refused.started.empty());
}

TEST_F(MidiPlay, APlayWithoutMidiKeepsTheWideKeyAndItsPitch)
{
    // Tracking is on with a root note, as in the tracking test, so a pitch of 0 below can only
    // come from the play having no note.
    LoadContainer({{45, 57}}, 0x18);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51}));
    const AuGameParamKey key = Played()->ParameterKey();
    // Without MIDI the key has target 0, and 255 for both channel and note, so it is tied to no
    // single note.
    EXPECT_EQ(key.midiTarget, 0u);
    EXPECT_EQ(key.midiChannel, 255);
    EXPECT_EQ(key.midiNote, 255);
    EXPECT_FLOAT_EQ(LastPitch(), 0.0f);
}
} // namespace
} // namespace NZyrEngine::ContainerTest
