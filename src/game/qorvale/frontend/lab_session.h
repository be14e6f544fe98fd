// The lab as the front end runs it: its course (fade-out, load, run, fade in once every form is there and
// "ready_delay" has run, back, unload), its ring of forms driven from the "lab" screen, and its item shop. The
// scene, fader and sounds are the host's.
#pragma once

#include "base/types.h"
#include "game/qorvale/frontend/lab_shop.h"
#include "game/qorvale/frontend/lab_stage.h"
#include "game/qorvale/frontend/stage_flow.h"

namespace NZyrEngine
{
class CQorScreenValues;

// What the lab needs of its stage.
class IQorLabHost : public IQorStageHost, public IQorLabEvents
{
public:
    // True when the entity exists and is not being released.
    virtual bool IsEntityAlive(u64 entityId) = 0;
    // True when the entity's root body exists.
    virtual bool HasRootBody(u64 entityId) = 0;
};

class CQorLabSession final : private IQorStageHost
{
public:
    // screens, host and the shop's user, profile and assets are not owned.
    CQorLabSession(CQorScreenValues* screens, IQorLabHost* host, CQorNetUserLink* user, const CJson* readOnlyProfile,
                   IQorLabAssets* assets);
    // The shop stops being the scripts' local lab.
    ~CQorLabSession() override;

    // The user's menu step; true once the lab has finished (the user then destroys it).
    bool MenuStep();
    // The user's middle step: the frame's input and time; the ring and the scene while running.
    void Process(const SQorLabInput& input, f32 dt);
    // The end-of-frame step.
    void FrameSync() { m_flow.FrameSync(); }
    // Sign-out or a lost connection: straight to unloading.
    void ScheduleUnload() { m_flow.Abort(); }
    // The script's form count ("lab_setformcount"): selection 0, the ring rebuilt on the next frame.
    void SetFormCount(u64 count) { m_ring.SetFormCount(count); }
    // "lab_startediting".
    void StartEditing();
    // "lab_formgoal": where the calling script spawns form index, its own spawn offset (world units) plus the
    // form's place on the turned ring when index is below the requested form count.
    CVector3 GetFormGoal(u64 index, const CVector3& spawnOffset);

    CQorLab& Shop() { return m_shop; }
    const CQorLabRing& Ring() const { return m_ring; }
    const CQorStageFlow& Flow() const { return m_flow; }

private:
    // The course's host: the outer host's fader, sounds and scene, with the lab's own frame inside.
    bool IsFaderWaiting() override { return m_host->IsFaderWaiting(); }
    void FadeIn() override { m_host->FadeIn(); }
    void FadeOut() override { m_host->FadeOut(); }
    void PostSound(const char* event) override { m_host->PostSound(event); }
    void StopMenuReplay() override { m_host->StopMenuReplay(); }
    void QueueScript() override { m_host->QueueScript(); }
    bool IsScriptBlocked() override { return m_host->IsScriptBlocked(); }
    void ApplyLevelSettings() override { m_host->ApplyLevelSettings(); }
    bool IsReadyToCount() override { return m_ring.Forms().size() == m_ring.GetRequestedCount(); }
    void OnReady() override;
    void StepScene(f32 seconds) override;
    void SyncScene(f32 seconds) override { m_host->SyncScene(seconds); }

    CJson* Lab();
    bool SelectedPresent();

    CQorScreenValues* m_screens;
    IQorLabHost* m_host;
    CQorLab m_shop;
    CQorLabRing m_ring;
    CQorStageFlow m_flow;
    SQorLabInput m_input;
};
// The lab the scripts' natives act on ("lab_setformcount", "lab_startediting"); null when the user has none. The
// front end sets it when it makes the lab and clears it before destroying it.
CQorLabSession* GetActiveLabSession();
void SetActiveLabSession(CQorLabSession* lab);
} // namespace NZyrEngine
