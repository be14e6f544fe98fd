// The entity side of a chooser's host over its stage: the chooser's forms are entities of a CQorChooserEnv. A slot
// is loaded by loading its form's scene archive into the stage (waiting on the load fiber) and spawning the form
// with its attachments, shown only in the chooser's viewport; events go to the form entities as configuration
// events; removing a form removes its attachments depth first; a form is found while it and its root body exist.
// What the stage does not decide (the phase, the chooser screen, the client's events and sounds, each loadout's
// configuration) is left to the owner. Main thread (FindForm and TranslateForm also from the solver job, one
// chooser per thread).
#pragma once

#include "game/qorvale/frontend/chooser.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorChooserEnv;

class CQorChooserStageHost : public IQorChooserHost
{
public:
    // stage is not owned; viewport is the chooser's viewport index, ownerSlot its player's match slot.
    CQorChooserStageHost(CQorChooserEnv* stage, u64 viewport, i32 ownerSlot);

    // The configuration of the form of loadout loadoutIndex (not owned; it must outlive the form), null for a bare
    // form. The base has none.
    virtual const CJson* GetFormConfig(u64 loadoutIndex)
    {
        (void)loadoutIndex;
        return nullptr;
    }
    // The rotation the forms are spawned with (the ring's; identity until set).
    void SetSpawnRotation(const CVector4& rotation) { m_spawnRotation = rotation; }
    CQorChooserEnv* GetStage() const { return m_stage; }

    // IQorChooserHost, the stage's part.
    bool FindForm(u64 entityId, CVector3* centre, bool* inContact) override;
    void ApplySlotMotion(u64, const SQorSlotMotion&) override {}
    // The entity's configuration event (its sound and script event under the path; config null: the stage's).
    void PostFormEvent(u64 entityId, const char* event, const CJson* config) override;
    void RemoveEntityTree(u64 entityId) override;
    // The id the stage gives its next entity.
    u64 NextEntityId() override;
    // Spawns the entry's form (its configuration, at its position, for its match slot) and takes its id.
    void SpawnLineupForm(SQorChooserSlot* entry) override;
    bool IsFormAnimating(u64 entityId) override;
    // Adds correction to every particle position of every body of the form (the solver's pull; the form's block and
    // squish animations are not made on the stage, so there are none to end).
    void TranslateForm(u64 entityId, const CVector3& correction, bool endAnimations) override;
    // The try-out's animation from the stage's common configuration, named by the form's configuration (grab:
    // the squish of "grab|ground_anim"; shield: the block of "shield|anim" at a right angle, full strength;
    // shoot and jump: the ripple of "fire|anim" or "jump|anim" along direction; a jump then sets the root body's
    // velocity to (0, jumpSpeed, 0)). Nothing without the form, its root body or its configuration.
    void TryOut(u64 entityId, EQorTryOut action, const CJson* config, const CVector3& direction,
                f32 jumpSpeed) override;
    // Entity flag bit 10 (standing).
    bool CanJump(u64 entityId) override;
    void EndBlock(u64 entityId) override;
    // Pre-multiplies rotation onto the root body's orientation target (the orientation its shape is held to):
    // the form turns toward it over the next steps and stays there.
    void RotateForm(u64 entityId, const CVector4& rotation) override;
    void SendFormScriptEvent(u64 entityId, CSymbol64 event) override;
    // IQorChooserSpawner: the slot's configuration, its scene archive, its form.
    void LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex) override;
    void PostEnterFront(const SQorChooserSlot& slot) override;
    void StopFormMotion() override {}

private:
    CQorChooserEnv* m_stage;
    u64 m_viewport;
    i32 m_ownerSlot;
    CVector4 m_spawnRotation = {0.0f, 0.0f, 0.0f, 1.0f};
};
} // namespace NZyrEngine
