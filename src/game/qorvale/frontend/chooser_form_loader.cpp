#include "game/qorvale/frontend/chooser_form_loader.h"

namespace NZyrEngine
{
namespace
{
constexpr f32 kLoadSlice = 1.0f / 120.0f;
// Resumes of a load being finished before it is cut off, so a load that never ends cannot hang the frame.
constexpr u32 kFinishResumes = 100000;
} // namespace

CQorChooserFormLoader::~CQorChooserFormLoader()
{
    FinishLoad();
}

void CQorChooserFormLoader::ResetSlots(u64 loadoutCount, bool awards, u64 selected)
{
    FinishLoad();
    m_awards = awards;
    const u64 count = awards ? 1 : loadoutCount;
    m_slots.assign(count, SQorChooserSlot());
    // In the awards phase the one slot shows the selected loadout, so the index may lie beyond the slots.
    m_selected = awards || selected < count ? selected : 0;
    m_loaded = false;
}

void CQorChooserFormLoader::FinishLoad()
{
    if (m_fiber.GetOsFiber() == nullptr)
        return;
    // The form load does not stop early: a started one runs to its end.
    for (u32 i = 0; i < kFinishResumes && m_fiber.IsContextSaved() && !m_fiber.IsFinished(); ++i)
        m_fiber.ResumeFor(kLoadSlice);
    m_fiber.Finish();
}

void CQorChooserFormLoader::BeginFall()
{
    FinishLoad();
    if (m_fiber.Create() != 0)
        m_fiber.Finish();
    m_spawner->PlaySound("events|chooser|fall_begin");
}

bool CQorChooserFormLoader::Update()
{
    if (m_fiber.GetOsFiber() == nullptr)
        return false;
    if (m_fiber.IsFinished())
    {
        m_fiber.Finish();
        return false;
    }
    m_fiber.ResumeFor(kLoadSlice);
    return true;
}

void CQorChooserFormLoader::LoadSlots()
{
    m_loaded = false;
    for (u64 i = 0; i < m_slots.size(); ++i)
    {
        const u64 loadout = m_awards ? m_selected : i;
        SQorChooserSlot& slot = m_slots[i];
        slot = SQorChooserSlot();
        slot.index = static_cast<u32>(i);
        m_spawner->LoadSlot(&slot, loadout);
        if (loadout == m_selected && slot.entityId != ~0ull)
            m_spawner->PostEnterFront(slot);
    }
    if (m_awards)
        m_selected = 0;
    m_loaded = true;
}
} // namespace NZyrEngine
