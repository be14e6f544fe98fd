// The chooser's form slots and its preshow lineup. A slot is one form on the ring or one player in the lineup;
// the lineup shows every player's chosen form by team: the chooser's own team first, the foes after them, the
// k-th foe waiting k times the preshow "interval" before it moves.
#pragma once

#include "base/types.h"
#include "game/qorvale/frontend/chooser_ring.h"
#include "numerics/vector.h"

#include <vector>

namespace NZyrEngine
{
class CJson;

// One form slot or one lineup entry. A default slot has no entity (-1), no configuration and every number 0.
struct SQorChooserSlot
{
    u64 entityId = ~0ull;
    const CJson* config = nullptr; // the form's configuration (a lineup entry only refers to it)
    u32 index = 0;                 // place on the ring
    f32 awayBlend = 0.0f;          // 0 in front, 1 pushed back
    f32 awayVelocity = 0.0f;
    CVector3 spin = {0.0f, 0.0f, 0.0f}; // angular velocity given to the form, radians per second
    CVector3 spinVelocity = {0.0f, 0.0f, 0.0f};
    f32 interval = 0.0f; // seconds before a lineup entry moves
    f32 poseStrength = 0.0f;
    f32 poseTarget = 0.0f;
    f32 poseVelocity = 0.0f;
    f32 turnDelay = 0.0f; // seconds before the form turns to the camera, or before the pose lock releases
    f32 poseSmoothing = 0.0f;
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector3 target = {0.0f, 0.0f, 0.0f};
    CVector3 positionVelocity = {0.0f, 0.0f, 0.0f};
    i32 matchSlot = 0;
    i32 team = 0;
};

// The lineup of one chooser: its records and whose chooser it is.
class CQorChooserLineup
{
public:
    CQorChooserLineup(i32 ownMatchSlot, i32 ownTeam) : m_ownSlot(ownMatchSlot), m_ownTeam(ownTeam) {}

    // Adds a created player. For the chooser's own player the record copies the selected form slot (null: a
    // default record) and keeps its entity and position; another player gets a fresh record standing at the
    // preshow "friendspawn" or "enemyspawn" point, whose entity the caller spawns. Returns the new record.
    SQorChooserSlot& Add(i32 matchSlot, i32 team, const CJson* config, const SQorChooserSlot* ownSelected,
                         const CQorChooserSettings& settings, const SQorChooserRing& ring);
    // Places every record's target once all players are prepared (nothing for an empty lineup).
    void Layout(const CQorChooserSettings& settings, const SQorChooserRing& ring);
    // Own team first, larger interval first; then the others, smaller interval first.
    void Sort();
    // Forgets every record and the foes counted.
    void Clear();

    std::vector<SQorChooserSlot>& Records() { return m_records; }
    const std::vector<SQorChooserSlot>& Records() const { return m_records; }
    // Foes added so far (at most 7).
    u32 GetFoeCount() const { return m_foes; }

private:
    std::vector<SQorChooserSlot> m_records;
    i32 m_ownSlot;
    i32 m_ownTeam;
    u32 m_foes = 0;
};
} // namespace NZyrEngine
