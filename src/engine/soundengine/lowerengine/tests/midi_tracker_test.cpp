/*
 * Posts MIDI events to a note tracker and checks the note starts, note-offs and parameter changes
 * that reach a recording target. The fixture owns the tracker and the target; a test posts events
 * with frame offsets, calls Advance for a buffer of 1024 frames, then reads what was recorded. The
 * target registers an instance for a note it plays, and that instance keeps the note alive until
 * it is removed, either by the test or by the target itself when endOnNoteOff is set. The last
 * test drives a separate event queue, which passes its events to the same tracker.
 */
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/lowerengine/midi_tracker.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace NZyrEngine
{
namespace NMidiTrackerTest
{
// A target that records what it is asked to do; every note it plays starts one instance that takes its own
// note-offs (a stand-in pointer: the tracker only passes it back).
class RecordingTarget : public CAuMidiTarget
{
public:
    explicit RecordingTarget(u32 value = 1) : CAuMidiTarget(nullptr, nullptr, value) { stopOnNoteOff = false; }
    bool CanPlay() const override { return true; }
    AuResult PlayNote(const AuMidiEvent& event, i32 frameOffset, CAuMidiNoteData* data) override
    {
        played.push_back({event.data1, frameOffset});
        lastData = data;
        datas.push_back(data);
        // The note was pushed just above, so played.size() - 1 is its own index: the first note
        // gets Tag(0), the second Tag(1).
        return data->AddInstance(Tag(played.size() - 1), CAuMidiNoteData::kTakesNoteOff);
    }
    void InstanceNoteOff(CAuSoundInstance* instance, i32 frameOffset) override
    {
        noteOffs.push_back(frameOffset);
        // The instance ends at its note-off when asked to.
        for (size_t k = 0; endOnNoteOff && k < datas.size(); ++k)
            if (Tag(k) == instance)
                datas[k]->RemoveInstance(instance);
    }
    CAuSoundInstance* Tag(size_t k) { return reinterpret_cast<CAuSoundInstance*>(&tags[k]); }
    void SetMidiParameter(u32 id, f32 value, u8 channel, u8 note) override
    {
        parameters.push_back({id, value});
        lastChannel = channel;
        lastNote = note;
    }
    void ResetMidiParameter(u32 id, u8) override { resets.push_back(id); }

    std::vector<std::pair<u8, i32>> played;
    std::vector<i32> noteOffs;
    std::vector<std::pair<u32, f32>> parameters;
    std::vector<u32> resets;
    CAuMidiNoteData* lastData = nullptr;
    u8 lastChannel = 0;
    u8 lastNote = 0;
    // Only the addresses are used, one per note, as distinct instance pointers. There are sixteen,
    // so a test must not play more notes than that on one target.
    u64 tags[16] = {};
    // Filled in step with played, so datas[k] and Tag(k) belong to the same note. InstanceNoteOff
    // relies on this to find the data whose instance has to be removed.
    std::vector<CAuMidiNoteData*> datas;
    bool endOnNoteOff = false;
};

class MidiTrackerTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        m_target = AuNew<RecordingTarget>();
        ASSERT_NE(m_target, nullptr);
    }
    void TearDown() override
    {
        // The tracker goes first, while the target that its remaining records may refer to still
        // exists. The base teardown comes last because the target was allocated with AuNew.
        m_tracker.reset();
        if (m_target)
            m_target->Release();
        AuPoolFixture::TearDown();
    }
    void Post(AuMidiEvent event, i32 offset = 0)
    {
        // A failed ASSERT in a helper returns from the helper only, so the calling test would
        // carry on after it.
        ASSERT_EQ(m_tracker->Post(m_target, event, offset, false), kAuSuccess);
    }
    std::unique_ptr<CAuMidiNoteTracker> m_tracker = std::make_unique<CAuMidiNoteTracker>(1024);
    RecordingTarget* m_target = nullptr;
};

TEST_F(MidiTrackerTest, ANoteOnOfVelocityZeroEndsTheNoteLikeANoteOff)
{
    // Both forms address channel 2, note 60: a real note-off with a release velocity of 64, and a
    // note-on whose velocity is 0.
    const AuMidiEvent offs[] = {{0x80, 2, 60, 64}, {0x90, 2, 60, 0}};
    for (const AuMidiEvent& off : offs)
    {
        Post({0x90, 2, 60, 100});
        m_tracker->Advance(1024);
        EXPECT_EQ(m_tracker->RecordCount(nullptr), 1u) << "the note-on waits for its end";
        Post(off);
        m_tracker->Advance(1024);
        EXPECT_EQ(m_target->noteOffs.size(), 1u) << int(off.type);
        EXPECT_EQ(m_tracker->RecordCount(nullptr), 0u);
        EXPECT_EQ(m_tracker->HeldCount(), 1u) << "held while the note's instance plays";
        // The instance ends: the held note-off goes at the next advance.
        m_target->lastData->RemoveInstance(m_target->Tag(m_target->played.size() - 1));
        m_tracker->Advance(1024);
        EXPECT_EQ(m_tracker->HeldCount(), 0u);
        // noteOffs is cleared so that each pass expects exactly one. played keeps growing, which
        // is why the instance is looked up by its size: Tag(0) in the first pass, Tag(1) in the
        // second.
        m_target->noteOffs.clear();
    }
}

TEST_F(MidiTrackerTest, ANoteOffWithoutASoundingNoteIsDropped)
{
    // Nothing is sounding yet, so the event must leave no record as soon as it is posted, before
    // any Advance.
    Post({0x80, 0, 61, 0});
    EXPECT_EQ(m_tracker->RecordCount(nullptr), 0u);
    // Another note, or another channel, does not pair either.
    Post({0x90, 0, 62, 90});
    Post({0x80, 0, 61, 0});
    Post({0x80, 1, 62, 0});
    // The one record is the note-on for note 62 on channel 0. The first note-off differs from it
    // in the note, the second in the channel.
    EXPECT_EQ(m_tracker->RecordCount(nullptr), 1u);
    m_tracker->Advance(1024);
    EXPECT_TRUE(m_target->noteOffs.empty());
}

TEST_F(MidiTrackerTest, WithTheSustainPedalDownANoteOffWaitsUntilThePedalDropsBelow64)
{
    Post({0xB0, 0, 64, 127});
    Post({0x90, 0, 60, 100});
    m_tracker->Advance(1024);
    // The mask has one bit per channel, so channel 0 with its pedal down reads as 1.
    EXPECT_EQ(m_tracker->SustainMask(nullptr), 1u);
    Post({0x80, 0, 60, 0});
    m_tracker->Advance(1024);
    // A second buffer shows that the note-off is really held and not just one buffer late.
    m_tracker->Advance(1024);
    EXPECT_TRUE(m_target->noteOffs.empty()) << "held by the pedal";
    // 63 is the highest value that still counts as pedal up; 64 already counts as down.
    Post({0xB0, 0, 64, 63});
    m_tracker->Advance(1024);
    EXPECT_EQ(m_tracker->SustainMask(nullptr), 0u);
    // The mask is checked after the first advance and the released note-off after this one, so the
    // test leaves the release a further buffer to arrive.
    m_tracker->Advance(1024);
    EXPECT_EQ(m_target->noteOffs.size(), 1u);
    // A pedal on another channel holds nothing here.
    Post({0xB0, 5, 64, 64});
    Post({0x90, 0, 61, 100});
    m_tracker->Advance(1024);
    Post({0x80, 0, 61, 0});
    m_tracker->Advance(1024);
    // The count is cumulative: one note-off from note 60 and one from note 61. The pedal value of
    // 64 is down on channel 5 only, so the second went out in the first advance after it was
    // posted.
    EXPECT_EQ(m_target->noteOffs.size(), 2u);
}

TEST_F(MidiTrackerTest, ControllersAndPitchBendSetMidiGameParameters)
{
    Post({0xB0, 3, 7, 100});
    Post({0xE0, 3, 0x00, 0x40});
    m_tracker->Advance(1024);
    ASSERT_EQ(m_target->parameters.size(), 2u);
    // Controller 7 arrives as parameter 8, its number plus one, with the data byte as a plain
    // float.
    EXPECT_EQ(m_target->parameters[0], (std::pair<u32, f32>{8, 100.0f}));
    // The bend bytes come low first: 0x00 and 0x40 make 0x40 x 128 = 8192, the middle of the
    // 14-bit range, and 8192 / 128 gives the 64.0 expected here.
    EXPECT_EQ(m_target->parameters[1], (std::pair<u32, f32>{131, 64.0f}));
    EXPECT_EQ(m_target->lastChannel, 3u);
    EXPECT_EQ(m_target->lastNote, 255u) << "not a note";
    EXPECT_EQ(m_tracker->RecordCount(nullptr), 0u) << "controllers go once applied";
    // Reset all controllers: the pedal and parameters 1-133.
    Post({0xB0, 3, 64, 100});
    m_tracker->Advance(1024);
    EXPECT_EQ(m_tracker->SustainMask(nullptr), 1u << 3);
    Post({0xB0, 3, 121, 0});
    m_tracker->Advance(1024);
    EXPECT_EQ(m_tracker->SustainMask(nullptr), 0u);
    // The range runs past the controllers' own ids, so the pitch-bend parameter 131 seen above is
    // reset as well.
    ASSERT_EQ(m_target->resets.size(), 133u);
    EXPECT_EQ(m_target->resets.front(), 1u);
    EXPECT_EQ(m_target->resets.back(), 133u);
}

TEST_F(MidiTrackerTest, ANoteOffInALaterBufferIsHandledInThatBuffer)
{
    Post({0x90, 0, 60, 100}, 100);
    // Offsets count from the start of the next buffer to be advanced and may lie beyond it: 1500
    // is in the second buffer, at frame 476.
    Post({0x80, 0, 60, 0}, 1500);
    m_tracker->Advance(1024);
    ASSERT_EQ(m_target->played.size(), 1u);
    EXPECT_EQ(m_target->played[0].second, 100);
    EXPECT_TRUE(m_target->noteOffs.empty());
    m_tracker->Advance(1024);
    ASSERT_EQ(m_target->noteOffs.size(), 1u);
    EXPECT_EQ(m_target->noteOffs[0], 1500 - 1024) << "at its offset within the buffer";
}

TEST_F(MidiTrackerTest, AllNotesOffEndsTheSoundingNotesOfItsChannelOnly)
{
    // With this set, the instance is removed during its note-off, so nothing stays held and the
    // record count below shows just the notes still sounding.
    m_target->endOnNoteOff = true;
    Post({0x90, 0, 60, 100});
    Post({0x90, 0, 64, 100});
    Post({0x90, 1, 67, 100});
    m_tracker->Advance(1024);
    ASSERT_EQ(m_target->played.size(), 3u);
    Post({0xB0, 0, 123, 0});
    m_tracker->Advance(1024);
    EXPECT_EQ(m_target->noteOffs.size(), 2u);
    EXPECT_EQ(m_tracker->RecordCount(nullptr), 1u) << "channel 1's note sounds on";
    m_tracker->Silence(m_target);
    // Silence sends the last note-off itself, without an Advance in between, taking the count from
    // 2 to 3.
    EXPECT_EQ(m_target->noteOffs.size(), 3u);
    EXPECT_EQ(m_tracker->HeldCount(), 0u) << "a silenced target keeps nothing";
}

TEST_F(MidiTrackerTest, TheQueueOrdersByFrameThenFirstThenNotStopped)
{
    CAuMidiEventQueue queue;
    ASSERT_EQ(queue.Insert(m_target, {0x90, 0, 1, 100}, 10, false, false), kAuSuccess);
    ASSERT_EQ(queue.Insert(m_target, {0x90, 0, 2, 100}, 5, true, false), kAuSuccess);
    ASSERT_EQ(queue.Insert(m_target, {0x90, 0, 3, 100}, 5, false, false), kAuSuccess);
    ASSERT_EQ(queue.Insert(m_target, {0x90, 0, 4, 100}, 5, false, true), kAuSuccess);
    ASSERT_EQ(queue.Insert(m_target, {0x90, 0, 5, 100}, 10, false, false), kAuSuccess);
    EXPECT_EQ(queue.Insert(m_target, {0xF0, 0, 0, 0}, 0, false, false), kAuInvalidParameter) << "not a channel message";
    // The event is valid this time; it is the muted target that makes Insert refuse it.
    m_target->muted = true;
    EXPECT_EQ(queue.Insert(m_target, {0x90, 0, 6, 100}, 0, false, false), kAuInvalidParameter);
    m_target->muted = false;
    EXPECT_EQ(queue.Count(), 5u);
    // The test makes no Advance call of its own: by the time Dispatch returns, the notes have been
    // played and the queue is empty.
    queue.Dispatch(*m_tracker, 1024);
    EXPECT_EQ(queue.Count(), 0u);
    std::vector<u8> notes;
    for (const auto& played : m_target->played)
        notes.push_back(played.first);
    // At frame 5, note 4 with the last flag set leads, note 3 with neither flag follows, and note
    // 2 with the other flag set comes last. Notes 1 and 5 tie at frame 10 and keep the order in
    // which they were inserted.
    EXPECT_EQ(notes, (std::vector<u8>{4, 3, 2, 1, 5}));
}
} // namespace NMidiTrackerTest
} // namespace NZyrEngine
