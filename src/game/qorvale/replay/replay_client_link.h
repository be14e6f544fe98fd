// The match client as the recorder sees it, and the client's recorder hook. CQorClientReplaySource walks the
// client's root entity table: an entity is recorded when it has a model or a level (headless, where neither scene
// object exists, a body set stands in), and not when its category path names "actor|effect"; its pose is its root body's pose (the scene node is not there headless), its bodies are written
// in body-list order with their particles against the body's fitting rest shape. CQorClientRecorderLink is the hook
// the client calls: it writes the clip header at round start, the player facts before the first capture, captures
// each offered frame and ends the clip at round end.
#pragma once

#include "base/types.h"
#include "game/qorvale/client/recorder_hook.h"
#include "game/qorvale/replay/replay_source.h"

#include <vector>

namespace NZyrEngine
{
class CQorClient;
class CQorRecorder;
struct SQorEntity;
struct SQorFrameStatsSample;

class CQorClientReplaySource : public IQorReplaySource
{
public:
    explicit CQorClientReplaySource(CQorClient* recorded) : client(recorded) {}

    const char* GetRecordedBy() override;
    void GetClipFacts(SQorReplayClipFacts* out) override;
    void GetPlayerFacts(u64 slot, SQorReplayPlayerFacts* out) override;
    u64 PrepareFrame() override;
    const SQorReplayEntitySnapshot* GetEntity(u64 index) override;
    void ClearTeleport(u64 index) override;
    u64 GetEffectCount() override { return 0; }
    void GetEffect(u64, SQorReplayEffectRecord* out) override { *out = {}; }
    void GetZoneTransform(CVector3* translation, CVector4* rotation) override;
    void GetPlayerRecord(u64 slot, SQorReplayPlayerRecord* out) override;

    // The snapshot of an entity as PrepareFrame takes it; false when it is not recorded.
    bool Snapshot(SQorEntity* entity, SQorReplayEntitySnapshot* out, std::vector<SQorReplayBodyView>* bodies);

private:
    struct SSlot
    {
        SQorEntity* entity;
        bool recorded;
        SQorReplayEntitySnapshot snapshot;
        std::vector<SQorReplayBodyView> bodies;
    };
    CQorClient* client;
    std::vector<SSlot> slots;
    u64 used = 0;
};

class CQorClientRecorderLink : public IQorRecorderHook
{
public:
    CQorClientRecorderLink(CQorClient* recorded, CQorRecorder* target) : client(recorded), recorder(target) {}
    void OnRoundStart(const char* title, i64 round) override;
    void OnRoundEnd() override;
    bool IsRecording() const override;
    bool OnRenderFrame(const SQorFrameStatsSample& sample, f32 roundClock, bool firstOfRound) override;

    // The 40-byte statistics of a frame from the game's sample and the client's entity counts.
    static SQorFrameStats MakeFrameStats(const SQorFrameStatsSample& sample, const u16 counts[3]);

private:
    CQorClient* client;
    CQorRecorder* recorder;
};
} // namespace NZyrEngine
