// The in-game options panel of the "ingame" screen: the first local player's request opens it for all local players
// in play; the screen's resume command closes it, its leave command takes this client out of the match. Any phase
// but play closes it.
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui_display.h"
#include "gui/gui_input.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
// UpdateOptionsPanel calls this on each frame the request stands; the script's show value turns
// the repeats into no-ops, so the sound and the age reset happen once per opening.
void CQorClient::OpenOptionsPanel()
{
    CSquirrelScript* ingame = FindSquirrelScript("ingame");
    if (ingame == nullptr || ingame->GetBool("options_panel|data|show", false, false))
        return;
    for (SQorLocalPlayer* player : localPlayers)
        player->flags |= SQorLocalPlayer::kLeavePanel;
    (void)ingame->SetBool("options_panel|data|show", true);
    (void)ingame->SetFloat("options_panel|data|age", 0.0f);
    (void)ingame->SetBool("options_panel|data|command_leave", false);
    optionsPanelShown = true;
    NZyrGui::SetAutoDemonEnabled(true);
    NZyrGui::SetDemonEnabled(true);
    PlayEventSound("events|client|ingame_options_open");
}

void CQorClient::CloseOptionsPanel()
{
    CSquirrelScript* ingame = FindSquirrelScript("ingame");
    if (ingame == nullptr || !ingame->GetBool("options_panel|data|show", false, false))
        return;
    // Dropping the request of all players keeps UpdateOptionsPanel from opening the panel again on
    // the next frame.
    for (SQorLocalPlayer* player : localPlayers)
        player->flags &= ~SQorLocalPlayer::kLeavePanel;
    (void)ingame->SetBool("options_panel|data|show", false);
    (void)ingame->SetBool("options_panel|data|command_leave", false);
    optionsPanelShown = false;
    NZyrGui::SetAutoDemonEnabled(false);
    NZyrGui::SetCursorEnabled(false);
    NZyrGui::SetDemonEnabled(false);
    PlayEventSound("events|client|ingame_options_close");
}

void CQorClient::UpdateOptionsPanel()
{
    // Only the first player's flag counts as the request, and the list is tested for emptiness
    // before its element 0 is read.
    const bool requested = !localPlayers.empty() && phase == kPhasePlaying &&
                           (localPlayers[0]->flags & SQorLocalPlayer::kLeavePanel) != 0;
    if (!requested)
    {
        CloseOptionsPanel();
        return;
    }
    CSquirrelScript* ingame = FindSquirrelScript("ingame");
    if (ingame == nullptr)
        return;
    // Handled before OpenOptionsPanel so that the closing frame does not reopen the panel. The
    // command is reset on reading, or it would close the next opening too.
    if (ingame->GetBool("options_panel|data|command_resume", false, false))
    {
        (void)ingame->SetBool("options_panel|data|command_resume", false);
        CloseOptionsPanel();
        return;
    }
    OpenOptionsPanel();
    // Read after OpenOptionsPanel, which resets this command on the opening frame, so one left
    // over from an earlier showing has no effect.
    if (ingame->GetBool("options_panel|data|command_leave", false, false))
    {
        (void)ingame->SetBool("options_panel|data|command_leave", false);
        SetPhase(kPhaseLeaving);
    }
}

// The panel is kept up to date without graphics too; only the disasters depend on them.
void CQorClient::PresentRound(f32 realSeconds)
{
    UpdateOptionsPanel();
    if (CQorvale::IsGraphicsEnabled())
        UpdateDisasters(realSeconds);
}
} // namespace NZyrEngine
