#pragma once

// A bank of our writer with three sounds under a container item and the events that play, stop, pause and resume
// the container on an object, played on the null voices.

#include "bank_fixture.h"
#include "tools/bank_writer/container_writer.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/testing/null_lower_engine.h"
#include "engine/soundengine/testing/null_voices.h"

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

namespace NZyrEngine::ContainerTest
{
constexpr u64 kObjectA = 100;
constexpr u64 kObjectB = 101;
constexpr u32 kTone = 0x7777;
constexpr u32 kBank = 0x2222;
constexpr u32 kContainer = 70;
constexpr u32 kPlayAction = 80;
constexpr u32 kStopAction = 81;
constexpr u32 kPauseAction = 82;
constexpr u32 kResumeAction = 83;
inline const u32 kPlayEvent = BW::NameId("Play_Container");
inline const u32 kStopEvent = BW::NameId("Stop_Container");
inline const u32 kPauseEvent = BW::NameId("Pause_Container");
inline const u32 kResumeEvent = BW::NameId("Resume_Container");

struct SEnd
{
    u32 kind;
    u32 playingId;
};
inline std::vector<SEnd> g_ends;
inline void RecordEnd(u32 kind, AuCallbackInfo* info) { g_ends.push_back({kind, info->playingId}); }

class ContainerPlay : public AuBankFixture
{
protected:
    void SetUp() override
    {
        AuBankFixture::SetUp();
        g_ends.clear();
        AuSetVoiceCommandSink(&m_voices);
        AuNullPipelineSetVoices(&m_voices);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObjectA), kAuSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObjectB), kAuSuccess);
    }
    void TearDown() override
    {
        AuNullPipelineSetVoices(nullptr);
        AuSetVoiceCommandSink(nullptr);
        AuBankFixture::TearDown();
    }
    // Three sounds 51-53 of a 20 ms tone under the container item, with events that play, stop, pause and resume
    // the container on an object; extra items come after them, leading items before everything.
    AuResult LoadWith(const BW::SItem& container, std::vector<BW::SItem> extra = {},
                      std::vector<BW::SItem> leading = {})
    {
        std::vector<BW::SItem> items = std::move(leading);
        for (u32 id : {51u, 52u, 53u})
            items.push_back({BW::kItemSound, BW::SoundPayload({.id = id, .sourceId = kTone, .mediaSize = 1000,
                                                               .properties = m_childProperties})});
        items.push_back(container);
        for (BW::SItem& item : extra)
            items.push_back(std::move(item));
        const std::vector<std::tuple<u32, u16, u32, std::vector<u8>>> actions = {
            {kPlayAction, 0x0403, kPlayEvent, BW::PlayPart(kBank)},
            {kStopAction, 0x0103, kStopEvent, BW::ExceptionsPart({})},
            {kPauseAction, 0x0203, kPauseEvent, BW::PausePart(1, {})},
            {kResumeAction, 0x0303, kResumeEvent, BW::ResumePart(0, {})}};
        for (const auto& [id, type, event, part] : actions)
        {
            items.push_back({BW::kItemAction, BW::ActionPayload({id, type, kContainer, 0, {}, {}, part})});
            items.push_back({BW::kItemEvent, BW::EventPayload(event, {id})});
        }
        m_banks.push_back(BW::CBankBuilder()
                              .Header(kBank)
                              .Media({{kTone, BW::ToneWave(440.0f, 20)}})
                              .Hierarchy(items)
                              .Aligned());
        return Load(m_banks.back());
    }
    static BW::SItem Container(const BW::SRandomSequence& container)
    {
        return {BW::kItemRandomSequence, BW::RandomSequencePayload(container)};
    }
    static BW::SRandomSequence Sequence(u8 flags = 0)
    {
        return {.id = kContainer, .playMode = 1, .flags = flags, .children = {51, 52, 53},
                .playlist = {{51, 50}, {52, 50}, {53, 50}}};
    }
    // The sound node ids that started a voice since the last call, in start order.
    std::vector<u32> Started()
    {
        std::vector<u32> ids;
        const auto& log = m_voices.Log();
        for (; m_seen < log.size(); ++m_seen)
            if (log[m_seen].startOffset >= 0)
                ids.push_back(log[m_seen].node->Id());
        return ids;
    }
    // Posts the play event on an object and renders one frame: the sound ids that started.
    std::vector<u32> PlayOnce(u64 object)
    {
        EXPECT_NE(AU::SoundEngine::PostEvent(kPlayEvent, object), 0u);
        Render();
        return Started();
    }
    template <typename T> static T* Find(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, false);
        if (found)
            found->Release();
        return static_cast<T*>(found);
    }

    CAuNullVoices m_voices;
    size_t m_seen = 0;
    // Properties of the sounds 51-53 (raw values by id).
    std::vector<std::pair<u8, u32>> m_childProperties;
    std::deque<BW::CAlignedBank> m_banks;
};
} // namespace NZyrEngine::ContainerTest
