// The form chooser of a match client's local player: a CQorChooser over the client, made by the factory the front
// end installs into the client's chooser hook. The client makes one per local player when its chooser phase opens,
// forwards each frame of that phase to it and destroys it when the round starts.
//
// Each frame reads the player's action map (FaceButton1 chooses, then readies; FaceButton2 goes back;
// RightShoulder1 / LeftShoulder1 and PlayerLR move the selection; AltLR/AltFB and MouseAltLR/MouseAltFB turn the
// form; Grab, Shield, Shoot, Charge and Jump try it out) and steps the chooser with the client's real frame time.
// Whenever the choice or the ready mark changes, the player's loadout index becomes the selected form and its
// pre-round choice goes to the server with the user's profile as the loadout source.
//
// The forms stand on the client's chooser stage when it has one (a CQorChooserEnv, made by the stage factory that
// InstallQorClientChooserStage installs): each loadout's form, its configuration the user's profile entry overlaid
// on its form packs, is spawned there with its attachments in the player's viewport. Without a stage the forms are
// stand-ins without entities or bodies (they stand where they were placed, never touch the ground, never jump, and
// try-outs, rotations and slot motions move nothing) with null configurations. The stage is "default"; a player
// without a profile gets one form and sends no choice. Drawing (with graphics) places the camera of the player's
// viewport at the chooser's.
#pragma once

#include "game/qorvale/client/client_tag_world.h"
#include "game/qorvale/client/player_chooser.h"
#include "game/qorvale/client/smart_tags.h"
#include "game/qorvale/frontend/chooser.h"
#include "game/qorvale/frontend/chooser_stage_host.h"

#include <map>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CSquirrelScript;
class CQorChooserEnv;
class CQorClient;

class CQorClientChooser final : public IQorChooser, public IQorChooserHost
{
public:
    // stage (null: stand-in forms) is the client's chooser stage.
    CQorClientChooser(CQorClient* client, SQorLocalPlayer* player, const SQorChooserArgs& args,
                      CQorChooserEnv* stage = nullptr);

    // IQorChooser: the frame of the chooser phase, drawing (the viewport camera) and the loading state.
    void Update() override;
    void Draw(const u8* view) override;
    void EndFrame() override {}
    bool IsLoading() const override;
    void GetChoice(u16* loadoutIndex, u16* classIndex, bool* ready) const override;
    void SendFormEvent(CSymbol64 event) override { m_chooser.SendFormEvent(event); }
    // The transition holds the chosen form (pose lock) and removes the others; the round's players join the
    // lineup, which takes its places once all are prepared.
    void OnTransition() override;
    void OnPlayerCreated(i32 matchSlot, i32 team, const CJson* config) override;
    void LayOutLineup() override { m_chooser.LayoutLineup(); }

    const CQorChooser& GetChooser() const { return m_chooser; }
    // Pre-round choices sent so far.
    u64 GetChoicesSent() const { return m_choicesSent; }

    // IQorChooserHost over the client.
    i32 GetPhase() override;
    bool HasChooserScreen() override;
    u64 GetClassCards() override;
    bool FindForm(u64 entityId, CVector3* centre, bool* inContact) override;
    void ApplySlotMotion(u64, const SQorSlotMotion&) override {}
    void PostFormEvent(u64 entityId, const char* event, const CJson* config) override;
    void RemoveEntityTree(u64 entityId) override;
    u64 NextEntityId() override;
    void SpawnLineupForm(SQorChooserSlot* entry) override;
    bool IsFormAnimating(u64) override { return false; }
    void TranslateForm(u64 entityId, const CVector3& correction, bool endAnimations) override;
    void TryOut(u64, EQorTryOut, const CJson*, const CVector3&, f32) override {}
    bool CanJump(u64 entityId) override;
    void EndBlock(u64) override {}
    void RotateForm(u64, const CVector4&) override {}
    // The client's entity of the form, when it has one.
    void SendFormScriptEvent(u64 entityId, CSymbol64 event) override;
    void LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex) override;
    void PostEnterFront(const SQorChooserSlot& slot) override;
    void PlaySound(const char* event) override;
    void Post(const char* event, EQorChooserEventSource source) override;
    void StopFormMotion() override {}

private:
    // The stage's side of the host: the forms are its entities; the rest is the client chooser's.
    class CStageForms final : public CQorChooserStageHost
    {
    public:
        CStageForms(CQorClientChooser* owner, CQorChooserEnv* stage, u64 viewport, i32 slot)
            : CQorChooserStageHost(stage, viewport, slot), m_owner(owner)
        {
        }
        // The profile's loadout entry over its form packs (null without a profile or that entry).
        const CJson* GetFormConfig(u64 loadoutIndex) override;
        i32 GetPhase() override { return m_owner->GetPhase(); }
        bool HasChooserScreen() override { return m_owner->HasChooserScreen(); }
        u64 GetClassCards() override { return m_owner->GetClassCards(); }
        void Post(const char* event, EQorChooserEventSource source) override { m_owner->Post(event, source); }
        void PlaySound(const char* event) override { m_owner->PlaySound(event); }

    private:
        CQorClientChooser* m_owner;
        // The forms' configurations, kept while their forms may stand.
        std::vector<std::unique_ptr<CJson>> m_configs;
    };

    SQorChooserInput ReadInput() const;
    // The chooser screen's "press" ("choose", "back", "next", "previous"), taken and cleared by the first local
    // player's chooser once its forms have loaded; null for the others and while there is no screen.
    CSquirrelScript* PressScreen() const;
    void TakeScreenPress(SQorChooserInput* input) const;
    // Sends the pre-round choice when the choice or the ready mark changed since the last one sent.
    void ReportSelection();
    // The preshow's name tags over the lineup, drawn into the player's viewport of the client's HUD canvas.
    void DrawLineupTags();

    CQorClient* m_client;
    SQorLocalPlayer* m_player;
    // The stand-in forms: where each stands.
    std::map<u64, CVector3> m_forms;
    u64 m_nextId = 1;
    bool m_sentChosen = false;
    bool m_sentReady = false;
    // The chooser screen was told this player's choice at least once.
    bool m_screenTold = false;
    u64 m_choicesSent = 0;
    CQorClientTagWorld m_tagWorld;
    SQorTagView m_tagView;
    SQorSmartTagSet m_tags;
    u64 m_tagTargets[8] = {};
    std::unique_ptr<CStageForms> m_stage;
    // Last: its loader may still call the members above while it ends a running load.
    CQorChooser m_chooser;
};

// The client's chooser factory: a CQorClientChooser for a player of a match client; null for any other player.
IQorChooser* CreateQorClientChooser(SQorLocalPlayer* player, const SQorChooserArgs& args);
// Installs CreateQorClientChooser as the client's chooser factory.
void InstallQorClientChoosers();
// Installs the chooser stage: the client's chooser environment becomes a CQorChooserEnv of the scene (owned by the
// client) and the client's chooser-environment frame step runs its frame.
void InstallQorClientChooserStage();
} // namespace NZyrEngine
