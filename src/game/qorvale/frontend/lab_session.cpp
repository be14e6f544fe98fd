/*
 * Joins the lab's parts: screen values, the ring of forms, the item shop and the stage flow. Input
 * stored by Process is used by StepScene, which syncs the forms, applies the input, moves the
 * ring, writes selection and edit state back to the screen, then steps the host's scene. One
 * global pointer, set from outside, names the active session.
 */
#include "game/qorvale/frontend/lab_session.h"

#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
CQorLabSession* g_activeLab = nullptr;
} // namespace

CQorLabSession* GetActiveLabSession()
{
    return g_activeLab;
}

void SetActiveLabSession(CQorLabSession* lab)
{
    g_activeLab = lab;
}

CQorLabSession::CQorLabSession(CQorScreenValues* screens, IQorLabHost* host, CQorNetUserLink* user,
                               const CJson* readOnlyProfile, IQorLabAssets* assets)
    : m_screens(screens), m_host(host), m_shop(screens, user, readOnlyProfile, assets),
      m_flow(screens, this, "lab", "lab")
{
    m_shop.RefreshUnlockedItems();
    // The lab's shop answers the scripts' item natives while the lab lives.
    SetLocalLab(&m_shop);
}

CQorLabSession::~CQorLabSession()
{
    // Cleared only if it is still this shop, so a lab that registered itself later keeps its
    // place.
    if (GetLocalLab() == &m_shop)
        SetLocalLab(nullptr);
}

CJson* CQorLabSession::Lab()
{
    return m_screens->Find("lab");
}

bool CQorLabSession::SelectedPresent()
{
    const u64 selected = m_ring.GetSelected();
    // Also catches an empty ring, where the selection is 0 and there are no forms.
    if (selected >= m_ring.Forms().size())
        return false;
    const u64 id = m_ring.Forms()[selected].entityId;
    return id != ~0ull && m_host->IsEntityAlive(id) && m_host->HasRootBody(id);
}

bool CQorLabSession::MenuStep()
{
    m_flow.UpdateFrontEnd();
    return m_flow.IsFinished();
}

void CQorLabSession::Process(const SQorLabInput& input, f32 dt)
{
    m_input = input;
    m_flow.ProcessMiddle(dt);
}

void CQorLabSession::StartEditing()
{
    m_ring.SetEditing(true, Lab(), SelectedPresent(), m_host);
}

CVector3 CQorLabSession::GetFormGoal(u64 index, const CVector3& spawnOffset)
{
    // The requested count is used because the forms list is empty right after SetFormCount.
    if (index >= m_ring.GetRequestedCount())
        return spawnOffset;
    return m_ring.GetFormPosition(Lab(), index) + spawnOffset;
}

void CQorLabSession::OnReady()
{
    if (SelectedPresent())
        m_host->Post("events|player|chooser|enter_front", static_cast<i64>(m_ring.GetSelected()));
}

void CQorLabSession::StepScene(f32 seconds)
{
    CJson* lab = Lab();
    m_ring.SyncForms(
        lab,
        [lab](u64 i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "forms[%llu]|en[1]", static_cast<unsigned long long>(i));
            return lab != nullptr && lab->IsInteger(path) ? static_cast<u64>(lab->GetInt(path, -1)) : ~0ull;
        },
        [this](u64 id) { return id != ~0ull && m_host->IsEntityAlive(id); });
    if (lab != nullptr)
    {
        // A value above 0 keeps go-back from leaving edit mode.
        const i64 purchaseState = m_screens->GetInt("lab_browser", "purchase_state", 0);
        m_ring.HandleInput(m_input, lab, purchaseState, seconds, SelectedPresent(), m_host);
        m_ring.UpdateForms(lab, seconds);
        (void)lab->SetInt("selected", static_cast<i64>(m_ring.GetSelected()));
        (void)lab->SetBool("editing", m_ring.IsEditing() ? 1 : 0);
    }
    // Input is dropped after one use; otherwise a press would act again on the next step if
    // Process had not replaced it.
    m_input = SQorLabInput();
    m_host->StepScene(seconds);
}
} // namespace NZyrEngine
