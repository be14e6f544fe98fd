/*
 * Builds the preshow lineup in two stages. Add appends one record per player and staggers the
 * timings by arrival, then Layout sorts the records and lines them up along the ring's first axis
 * in two rows, one for the chooser's team and one for foes. The foe count kept by Add scales the
 * timings and later sizes the rows, so it must always match the records.
 */
#include "game/qorvale/frontend/chooser_lineup.h"

#include <algorithm>

namespace NZyrEngine
{
// The own record starts as a copy of the selected slot, which keeps its form and place, and
// returns early. Others get a spawn point around the configured focus.
SQorChooserSlot& CQorChooserLineup::Add(i32 matchSlot, i32 team, const CJson* config,
                                        const SQorChooserSlot* ownSelected, const CQorChooserSettings& settings,
                                        const SQorChooserRing& ring)
{
    const f32 interval = settings.ReadPreshow("interval");
    const f32 turnDelay = settings.ReadPreshow("turndelay");
    const bool own = matchSlot == m_ownSlot;
    m_records.push_back(own && ownSelected != nullptr ? *ownSelected : SQorChooserSlot());
    SQorChooserSlot* record = &m_records.back();
    record->interval = interval;
    record->turnDelay = turnDelay;
    record->config = config;
    // Replaces the ring index that a copied slot brings along.
    record->index = ~0u;
    record->poseStrength = 0.0f;
    record->poseVelocity = 0.0f;
    record->poseTarget = settings.ReadPreshow("polstrength");
    record->poseSmoothing = settings.ReadPreshow("polspring");
    record->matchSlot = matchSlot;
    record->team = team;
    if (own)
    {
        record->spin = {0.0f, 0.0f, 0.0f};
        record->spinVelocity = {0.0f, 0.0f, 0.0f};
        return *record;
    }
    const bool friendly = team == m_ownTeam;
    const char* spawn = friendly ? "friendspawn" : "enemyspawn";
    const CVector3 p = settings.ReadPreshowElement(spawn, 0) * ring.axes[0] +
                       settings.ReadPreshowElement(spawn, 1) * ring.axes[1] +
                       settings.ReadPreshowElement(spawn, 2) * ring.axes[2] + ring.configuredFocus;
    record->position = p;
    record->target = p;
    if (!friendly)
    {
        // The foe count lives in three bits of the chooser's flags.
        m_foes = std::min<u32>(m_foes + 1, 7);
        // Later foes wait longer: with an interval of 0.5 they get 0.5, 1.0 and 1.5.
        record->interval *= static_cast<f32>(m_foes);
        record->turnDelay *= static_cast<f32>(m_foes);
    }
    else
    {
        // The new friend is already in the list, so it is raised too. With 0.5, the first friend
        // gets 1.0; a second gets 1.0 and lifts the first to 1.5. The own record stays at 0.5.
        for (SQorChooserSlot& other : m_records)
            if (other.team == m_ownTeam && other.matchSlot != m_ownSlot)
            {
                other.interval += interval;
                other.turnDelay += turnDelay;
            }
    }
    return *record;
}

void CQorChooserLineup::Layout(const CQorChooserSettings& settings, const SQorChooserRing& ring)
{
    const u64 n = m_records.size();
    if (n == 0)
        return;
    const f32 s = settings.ReadPreshow("separate");
    const f32 sf = settings.ReadPreshow("separate_foes");
    const f32 st = settings.ReadPreshow("separate_teams");
    // Starts one gap below zero because a row of k foes has k - 1 gaps.
    f32 foeWidth = -sf;
    f32 friendWidth = 0.0f;
    u64 groups = 1;
    for (u64 i = 1; i < n; ++i)
    {
        const SQorChooserSlot& record = m_records[i];
        if (record.team != m_ownTeam || record.matchSlot == m_ownSlot)
            foeWidth += sf;
        else
            friendWidth += s;
        if (record.team != m_records[i - 1].team)
            ++groups;
    }
    // When every record differs in team from the one before, no team gaps are added. Otherwise
    // own, 2, 2, 3 makes three groups and one extra gap.
    if (n != groups && groups > 1)
        foeWidth += static_cast<f32>(groups - 2) * st;
    // The groups above were counted in the order before this sort.
    Sort();
    const f32 friends = static_cast<f32>(n - m_foes);
    const f32 foes = static_cast<f32>(m_foes);
    const f32 fd = settings.ReadPreshowRamp("frienddist", friends);
    const f32 ed = settings.ReadPreshowRamp("enemydist", foes);
    const f32 fs = settings.ReadPreshowRamp("friendshift", friends);
    const f32 es = settings.ReadPreshowRamp("enemyshift", foes);
    const CVector3& focus = ring.configuredFocus;
    // Half the width to the left centres the row: with the own record added first and two friends,
    // the targets lie at -s, 0 and +s before the shift.
    m_records[0].target = -(friendWidth * 0.5f + fs) * ring.axes[0] - fd * ring.axes[2] + focus;
    for (u64 i = 1; i < n; ++i)
    {
        const SQorChooserSlot& previous = m_records[i - 1];
        SQorChooserSlot& record = m_records[i];
        // Within a row each target builds on the previous one, so the loop must run in sorted
        // order.
        if (previous.team != m_ownTeam || record.team == m_ownTeam)
        {
            f32 gap = record.team == m_ownTeam ? s : sf;
            if (record.team != previous.team && n != groups)
                gap = st + sf;
            record.target = previous.target + gap * ring.axes[0];
        }
        else
        {
            // The first foe after the chooser's team starts the foes' row.
            record.target = -(es + foeWidth * 0.5f) * ring.axes[0] - ed * ring.axes[2] + focus;
        }
    }
}

// Puts the chooser's team first with the longest interval leading, then foes with the shortest
// leading. By Add's timings this leaves the own record last in its row. Equal intervals have no
// fixed order.
void CQorChooserLineup::Sort()
{
    const i32 ownTeam = m_ownTeam;
    std::sort(m_records.begin(), m_records.end(),
              [ownTeam](const SQorChooserSlot& a, const SQorChooserSlot& b)
              {
                  const bool aOwn = a.team == ownTeam;
                  const bool bOwn = b.team == ownTeam;
                  if (aOwn != bOwn)
                      return aOwn;
                  return aOwn ? a.interval > b.interval : a.interval < b.interval;
              });
}

void CQorChooserLineup::Clear()
{
    m_records.clear();
    // Add multiplies by this count, so it is reset together with the records.
    m_foes = 0;
}
} // namespace NZyrEngine
