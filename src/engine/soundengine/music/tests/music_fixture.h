#pragma once

#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/music/music_engine.h"
#include "engine/soundengine/music/music_nodes.h"
#include "engine/soundengine/testing/null_lower_engine.h"
#include "engine/soundengine/testing/null_voices.h"
#include "engine/soundengine/tests/bank_fixture.h"
#include "tools/bank_writer/container_writer.h"
#include "tools/bank_writer/music_writer.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
// The engine on the null pipeline with the music engine started after it and the null voices as the voice sink:
// banks of music items load through the bank manager, and every started clip shows in the voices' frame log.
class MusicFixture : public AuBankFixture
{
protected:
    void SetUp() override
    {
        AuBankFixture::SetUp();
        ASSERT_EQ(AU::MusicEngine::Init(nullptr), kAuSuccess);
        AuNullPipelineSetVoices(&m_voices);
        AuSetVoiceCommandSink(&m_voices);
    }
    void TearDown() override
    {
        // The engine's end runs the music director's last callback, which ends every play.
        AuBankFixture::TearDown();
        AuNullPipelineSetVoices(nullptr);
        AuSetVoiceCommandSink(nullptr);
        m_banks.clear();
    }
    // Loads a bank of the items (and media) and keeps it until the engine has ended: the load's result.
    AuResult LoadItems(const std::vector<BW::SItem>& items, const std::vector<BW::SMedia>& media = {})
    {
        BW::CBankBuilder builder;
        builder.Header(++m_bankId, BW::kBankVersion, 0);
        if (!media.empty())
            builder.Media(media);
        builder.Hierarchy(items);
        m_banks.push_back(std::make_unique<BW::CAlignedBank>(builder.Aligned()));
        return Load(*m_banks.back());
    }
    // The play action and event of a music node, for the bank LoadItems makes next.
    std::vector<BW::SItem> PlayEvent(u32 node, u32 event) const
    {
        return {{BW::kItemAction, BW::ActionPayload({event + 1, 0x0403, node, 0, {}, {}, BW::PlayPart(m_bankId + 1)})},
                {BW::kItemEvent, BW::EventPayload(event, {event + 1})}};
    }
    // A loaded node by id (the bank holds it).
    template <typename T> T* Node(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, false);
        if (!found)
            return nullptr;
        found->Release();
        return static_cast<T*>(found);
    }
    // The log lines of a node's voices.
    std::vector<SAuNullVoiceFrame> Lines(u32 nodeId) const
    {
        std::vector<SAuNullVoiceFrame> lines;
        for (const SAuNullVoiceFrame& line : m_voices.Log())
            if (line.node && line.node->Id() == nodeId)
                lines.push_back(line);
        return lines;
    }
    // The sample (from the frame given as 0, frames of 1,024 samples) at which each voice of node started, in order.
    std::vector<i64> Starts(u32 nodeId, u32 firstFrame) const
    {
        std::vector<i64> starts;
        for (const SAuNullVoiceFrame& line : Lines(nodeId))
            if (line.startOffset >= 0)
                starts.push_back((i64{line.frame} - i64{firstFrame}) * 1024 + line.startOffset);
        return starts;
    }
    // The gain of each log line of a node's voices from line from on.
    std::vector<f32> Gains(u32 nodeId, size_t from = 0) const
    {
        std::vector<f32> gains;
        const std::vector<SAuNullVoiceFrame> lines = Lines(nodeId);
        for (size_t i = from; i < lines.size(); ++i)
            gains.push_back(lines[i].gain);
        return gains;
    }

    CAuNullVoices m_voices;
    std::vector<std::unique_ptr<BW::CAlignedBank>> m_banks;
    u32 m_bankId = 0x4D00;
};

namespace MusicTest
{
namespace BW = BankWriter;

// A segment record with a 120 bpm 4/4 meter of its own (a beat of 24,000 samples at 48 kHz), the markers given and
// the tracks as children.
inline std::vector<u8> Segment(u32 id, f64 durationMs, const std::vector<BW::SMarker>& markers,
                               const std::vector<u32>& tracks = {}, f32 tempo = 120.0f)
{
    BW::SMusicNode node;
    node.id = id;
    node.children = tracks;
    node.meter.tempo = tempo;
    node.meter.overrides = 1;
    return BW::MusicSegmentPayload(node, durationMs, markers);
}

// A music switch container over one state group: children, the tree's leaves {state, child} and one rule.
inline BW::SItem StateSwitch(u32 id, const std::vector<u32>& children, u32 group,
                             const std::vector<std::pair<u32, u32>>& leaves, const BW::SMusicRule& rule = {})
{
    BW::SMusicNode container;
    container.id = id;
    container.children = children;
    BW::SMusicSwitch switching;
    switching.groups = {group};
    switching.groupTypes = {1};
    std::vector<BW::STreeNode> tree = {BW::Inner(0, 1, static_cast<u16>(leaves.size()))};
    for (const auto& [state, child] : leaves)
        tree.push_back(BW::Leaf(state, child));
    switching.tree = BW::TreeBytes(tree);
    return {BW::kItemMusicSwitch, BW::MusicSwitchPayload(container, {rule}, switching)};
}

// A track of one in-memory PCM source per clip source id, the clips as given.
inline std::vector<u8> Track(u32 id, const std::vector<BW::SMusicClip>& clips, u32 subTracks = 1, u8 mode = 0)
{
    BW::SMusicTrack track;
    track.id = id;
    for (const BW::SMusicClip& clip : clips)
    {
        bool known = false;
        for (const BW::STrackSource& source : track.sources)
            known = known || source.sourceId == clip.sourceId;
        if (!known)
            track.sources.push_back({0x00010001, 0, clip.sourceId, 0, 0});
    }
    track.clips = clips;
    track.subTracks = subTracks;
    track.mode = mode;
    return BW::MusicTrackPayload(track);
}
} // namespace MusicTest
} // namespace NZyrEngine
