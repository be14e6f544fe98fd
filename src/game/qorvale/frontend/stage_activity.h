// The lab and the credits as the user object runs them from the main menu: the stage's course (its screen's
// load, fade-in, "command_back", fade-out, unload) over the front end's screen values, the UI fader, the stage's
// screen script and the sound player. The stage's screen values are made when no screen script made them; a
// screen without its script has nothing to load or unload, so its load and unload requests are done at once.
//
// The credits run their own scene (its physics, entities and orbiting camera, whose pose the scripts read); the
// lab runs its stage (its physics under the "lab" screen's gravity), whose entities are the forms the lab's ring
// follows. Without a fader script nothing waits for the fader.
#pragma once

#include "base/types.h"
#include "game/qorvale/frontend/lab_session.h"
#include "game/qorvale/frontend/stage_flow.h"
#include "json/json.h"

#include <memory>
#include <string>

namespace NZyrEngine
{
class CQorCreditsScene;
class CQorLabScene;
class CQorNetUserLink;
class CQorScreenValues;
class CQorvale;

class CQorStageActivity final : public IQorLabHost
{
public:
    enum class EKind : u32
    {
        kLab,
        kCredits,
    };

    // engine (may be null) is the running game the credits' scene joins; screens is not owned; jsonFolder holds
    // client_config.json (the stage's cues); user and readOnlyProfile (either may be null) are the lab shop's. The
    // lab is the scripts' active lab while it lives.
    CQorStageActivity(EKind kind, CQorvale* engine, CQorScreenValues* screens, const char* jsonFolder,
                      CQorNetUserLink* user, const CJson* readOnlyProfile);
    ~CQorStageActivity() override;
    CQorStageActivity(const CQorStageActivity&) = delete;
    CQorStageActivity& operator=(const CQorStageActivity&) = delete;

    EKind GetKind() const { return m_kind; }
    // The user's menu step; true once the stage has finished (the user then destroys it).
    bool MenuStep();
    // The user's middle step (seconds).
    void Process(f32 seconds);
    // The end-of-frame step.
    void FrameSync();
    // Leaving the activity early (sign-out, a lost connection): straight to unloading, without the end cue.
    void Abort();
    const CQorStageFlow& Flow() const;
    CQorLabSession* GetLab() const { return m_lab.get(); }
    // The credits' scene, null for the lab.
    const CQorCreditsScene* GetCreditsScene() const { return m_creditsScene.get(); }
    // The lab's scene, null for the credits.
    CQorLabScene* GetLabScene() const { return m_labScene.get(); }

    // IQorLabHost.
    bool IsFaderWaiting() override;
    void FadeIn() override;
    void FadeOut() override;
    void PostSound(const char* event) override;
    void StopMenuReplay() override {}
    void QueueScript() override;
    bool IsScriptBlocked() override { return false; }
    void ApplyLevelSettings() override;
    void StepScene(f32 seconds) override;
    void SyncScene(f32 seconds) override;
    void Post(const char*, i64) override {}
    void EndAnimations(u64) override {}
    bool IsEntityAlive(u64 entityId) override;
    bool HasRootBody(u64 entityId) override;

private:
    EKind m_kind;
    CQorScreenValues* m_screens;
    std::string m_screen;
    CJson m_clientConfig;
    std::unique_ptr<CQorLabSession> m_lab;
    std::unique_ptr<CQorCreditsScene> m_creditsScene;
    std::unique_ptr<CQorLabScene> m_labScene;
    std::unique_ptr<CQorStageFlow> m_credits;
};
} // namespace NZyrEngine
