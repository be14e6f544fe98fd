// The lab's ring of forms and its controls: which form is in front, editing (the shop and the customisation
// browser beside the form), moves around the ring spaced by "move_delay", the pose lock, and where each form
// stands. The lab screen's script says how many forms there are and which entity each one is; tuning values are
// read from that screen ("lab"). The ring turns the short way toward the selected form at most "move_speed" along
// its arc per second. With no forms or an arc length of 0 the radius is 0: the ring stays still and every form
// stands at the focus.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

#include <vector>

namespace NZyrEngine
{
class CJson;

// One form of the lab: its entity (-1 none), how far it is pushed back, where it was spawned.
struct SQorLabForm
{
    u64 entityId = ~0ull;
    f32 awayBlend = 0.0f;
    f32 awayVelocity = 0.0f;
    CVector3 spawnPosition = {0.0f, 0.0f, 0.0f};
};

// One frame of the lab's input.
struct SQorLabInput
{
    bool editPressed = false;
    bool goBackPressed = false;
    bool resetPressed = false;
    bool nextPressed = false;
    bool previousPressed = false;
    f32 formAxis = 0.0f; // above 0.2 right, below -0.2 left
};

// Where the lab's events go: form events to a form's entity ("forms[<index>]|fc|<event>" of the lab script), and
// index -1 for the lab's own events ("<event>").
class IQorLabEvents
{
public:
    virtual ~IQorLabEvents() = default;
    virtual void Post(const char* event, i64 formIndex) = 0;
    // Ends the growth, block and squish animations of the form at index.
    virtual void EndAnimations(u64 formIndex) = 0;
};

// The ring's frame: the focus, the distribution direction (unit), the arc length, radius and centre.
struct SQorLabRingGeometry
{
    CVector3 focus = {0.0f, 0.0f, 0.0f};
    CVector3 direction = {0.0f, 0.0f, 1.0f};
    f32 arcLength = 0.0f;
    f32 radius = 0.0f;
    CVector3 centre = {0.0f, 0.0f, 0.0f};
};

// A number of the lab script's values (integers read as numbers; 0 when missing).
f32 ReadLabReal(const CJson* lab, const char* key);
// True when the mouse may rotate the form: always while browsing, and while editing only right of
// (viewport width / 2 - 30) pixels, the left part being the shop's.
bool LabMouseRotates(bool editing, f32 mouseX, f32 viewportWidth);

class CQorLabRing
{
public:
    CQorLabRing();

    // The script's form count: the forms are rebuilt on the next sync and the selection goes to 0.
    void SetFormCount(u64 count);
    // Rebuilds the form array when the count changed (selection 0, the ring back at rest), then takes each form's
    // entity id from the script (-1 when entityAlive says it does not exist or is being released); a form whose
    // id changed is given its spawn position (its ring position + "spawn_offset").
    template <class TIdOf, class TAlive> void SyncForms(const CJson* lab, const TIdOf& idOf, const TAlive& entityAlive);
    // The step of one frame's input (see the class comment); true when the selection moved. selectedPresent is
    // true when the selected form's entity and root body exist; purchaseState is the browser's "purchase_state".
    bool HandleInput(const SQorLabInput& input, const CJson* lab, i64 purchaseState, f32 dt, bool selectedPresent,
                     IQorLabEvents* events);
    // Starts or stops editing; starting with the script present arms the pose lock. The chosen and select events
    // go to the selected form when it is present.
    void SetEditing(bool on, const CJson* lab, bool selectedPresent, IQorLabEvents* events);
    // Turns the ring toward the selection, moves the constraint radius, the away blends and the pose lock.
    void UpdateForms(const CJson* lab, f32 dt);

    SQorLabRingGeometry GetGeometry(const CJson* lab) const;
    // Where form i stands on the turned ring, pushed back by its away blend; *angle (when given) receives the
    // ring angle of that form in (-pi, pi].
    CVector3 GetFormPosition(const CJson* lab, u64 index, f32* angle = nullptr) const;
    // Where the script spawns form i ("lab_formgoal"): its position + "spawn_offset"; only the offset for an
    // index that is not below the requested count.
    CVector3 GetFormGoal(const CJson* lab, u64 index) const;

    bool IsEditing() const { return m_editing; }
    u64 GetSelected() const { return m_selected; }
    u64 GetRequestedCount() const { return m_requested; }
    std::vector<SQorLabForm>& Forms() { return m_forms; }
    const std::vector<SQorLabForm>& Forms() const { return m_forms; }
    f32 GetConstraintRadius() const { return m_constraintRadius; }
    f32 GetPoseLockBlend() const { return m_poseLockBlend; }
    const CVector4& GetDisplayedRotation() const { return m_displayed; }
    // Arms the pose lock: blend 1 for "pollock" seconds, then it relaxes.
    void ArmPoseLock(const CJson* lab);

private:
    void ResetRing();

    std::vector<SQorLabForm> m_forms;
    u64 m_requested = 0;
    u64 m_selected = 0;
    bool m_editing = false;
    f32 m_sinceRight;
    f32 m_sinceLeft;
    f32 m_constraintRadius = 0.0f;
    f32 m_constraintVelocity = 0.0f;
    f32 m_poseLockTimer = 0.0f;
    f32 m_poseLockBlend = 0.0f;
    f32 m_poseLockVelocity = 0.0f;
    CVector4 m_target;
    CVector4 m_displayed;
    CVector4 m_angularVelocity;
};

template <class TIdOf, class TAlive>
void CQorLabRing::SyncForms(const CJson* lab, const TIdOf& idOf, const TAlive& entityAlive)
{
    if (m_forms.size() != m_requested)
    {
        m_forms.assign(m_requested, SQorLabForm());
        m_selected = 0;
        ResetRing();
    }
    for (u64 i = 0; i < m_forms.size(); ++i)
    {
        u64 id = idOf(i);
        if (!entityAlive(id))
            id = ~0ull;
        if (id != m_forms[i].entityId)
        {
            m_forms[i].entityId = id;
            m_forms[i].spawnPosition = GetFormGoal(lab, i);
        }
    }
}
} // namespace NZyrEngine
