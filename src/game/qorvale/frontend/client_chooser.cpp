#include "game/qorvale/frontend/client_chooser.h"

#include "game/qorvale/client/input_actions.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/script_ui_display.h"
#include "json/json.h"
#include "script/squirrel_script.h"

#include <string>

namespace NZyrEngine
{
namespace
{
// The option the player's camera reads its mouse sensitivity from, in [0, 1].
constexpr const char* kSensitivityOption = "options|keyboard_mouse|sensitivity";
// Action values above this count as held.
constexpr f32 kHeldThreshold = 0.5f;

SQorChooserSetup MakeSetup(const CQorClient* client, const SQorLocalPlayer* player, const SQorChooserArgs& args)
{
    const SQorUserEntry* user = player->userEntry;
    SQorChooserSetup setup;
    setup.config = &client->clientConfig;
    setup.viewport = user != nullptr ? user->viewport : 0;
    setup.matchSlot = static_cast<u32>(args.slot);
    setup.team = args.alliance;
    setup.localPlayers = static_cast<u32>(client->localPlayers.size());
    setup.formIndex = args.loadoutIndex;
    setup.classIndex = args.classIndex;
    // One form per loadout of the user's profile; a player without loadouts still stands on the ring.
    const u64 loadouts = user != nullptr && user->profile != nullptr ? user->profile->GetCount("loadout") : 0;
    setup.loadoutCount = loadouts > 0 ? loadouts : 1;
    setup.sensitivity = user != nullptr ? user->ReadReal(kSensitivityOption, 0.0f) : 0.0f;
    setup.fallNow = true;
    return setup;
}
} // namespace

CQorClientChooser::CQorClientChooser(CQorClient* client, SQorLocalPlayer* player, const SQorChooserArgs& args)
    : m_client(client), m_player(player), m_chooser(this, MakeSetup(client, player, args))
{
}

void CQorClientChooser::Update()
{
    SQorChooserInput input = ReadInput();
    TakeScreenPress(&input);
    m_chooser.Update(input, m_client->realFrameTime);
    ReportSelection();
}

void CQorClientChooser::Draw(const u8*)
{
}

bool CQorClientChooser::IsLoading() const
{
    return (m_chooser.GetSelection().GetFlags() & kChooserSlotsLoaded) == 0;
}

SQorChooserInput CQorClientChooser::ReadInput() const
{
    const CInputActionMap& map = m_player->inputMap;
    const auto pressed = [&](EQorInputAction action) { return map.WasPressed(QorInputActionKey(action)); };
    const auto value = [&](EQorInputAction action) { return m_player->ActionValue(action); };
    const auto held = [&](EQorInputAction action) { return value(action) > kHeldThreshold; };
    SQorChooserInput input;
    input.chosenPressed = pressed(EQorInputAction::FaceButton1);
    input.goBackPressed = pressed(EQorInputAction::FaceButton2);
    input.nextPressed = pressed(EQorInputAction::RightShoulder1);
    input.previousPressed = pressed(EQorInputAction::LeftShoulder1);
    input.formAxis = value(EQorInputAction::PlayerLR);
    input.rotateGamepadH = value(EQorInputAction::AltLR);
    input.rotateGamepadV = value(EQorInputAction::AltFB);
    input.rotateMouseH = value(EQorInputAction::MouseAltLR);
    input.rotateMouseV = value(EQorInputAction::MouseAltFB);
    input.grab = held(EQorInputAction::Grab);
    input.shield = held(EQorInputAction::Shield);
    input.shoot = held(EQorInputAction::Shoot);
    input.charge = held(EQorInputAction::Charge);
    input.jump = held(EQorInputAction::Jump);
    return input;
}

CSquirrelScript* CQorClientChooser::PressScreen() const
{
    if (m_client->localPlayers.empty() || m_client->localPlayers.front() != m_player)
        return nullptr;
    return FindSquirrelScript("chooser");
}

void CQorClientChooser::TakeScreenPress(SQorChooserInput* input) const
{
    CSquirrelScript* screen = PressScreen();
    if (screen == nullptr || IsLoading())
        return;
    const std::string press = screen->GetString("press", "", false);
    if (press.empty())
        return;
    (void)screen->SetString("press", "");
    input->chosenPressed |= press == "choose";
    input->goBackPressed |= press == "back";
    input->nextPressed |= press == "next";
    input->previousPressed |= press == "previous";
}

void CQorClientChooser::ReportSelection()
{
    const CQorChooserSelection& selection = m_chooser.GetSelection();
    const bool chosen = selection.IsChosen();
    const bool ready = selection.IsReady();
    if (CSquirrelScript* screen = PressScreen();
        screen != nullptr && (!m_screenTold || chosen != m_sentChosen || ready != m_sentReady))
    {
        m_screenTold = true;
        (void)screen->SetBool("chosen", chosen);
        (void)screen->SetBool("ready", ready);
    }
    if (chosen == m_sentChosen && ready == m_sentReady)
        return;
    m_sentChosen = chosen;
    m_sentReady = ready;
    const SQorUserEntry* user = m_player->userEntry;
    if (user == nullptr || user->profile == nullptr)
        return;
    m_player->loadoutIndex = static_cast<u16>(selection.GetFormIndex());
    m_player->classIndex = static_cast<u16>(selection.GetClassIndex());
    m_player->SendPreRoundClient(*user->profile, ready);
    ++m_choicesSent;
}

i32 CQorClientChooser::GetPhase()
{
    return static_cast<i32>(m_client->phase);
}

bool CQorClientChooser::HasChooserScreen()
{
    return FindSquirrelScript("chooser") != nullptr;
}

u64 CQorClientChooser::GetClassCards()
{
    CSquirrelScript* screen = FindSquirrelScript("chooser");
    const i64 cards = screen != nullptr ? screen->GetInteger("classcards", 0, false) : 0;
    return cards > 0 ? static_cast<u64>(cards) : 0;
}

bool CQorClientChooser::FindForm(u64 entityId, CVector3* centre, bool* inContact)
{
    const auto found = m_forms.find(entityId);
    if (found == m_forms.end())
        return false;
    *centre = found->second;
    *inContact = false;
    return true;
}

void CQorClientChooser::TranslateForm(u64 entityId, const CVector3& correction, bool)
{
    if (const auto found = m_forms.find(entityId); found != m_forms.end())
        found->second = found->second + correction;
}

void CQorClientChooser::LoadSlot(SQorChooserSlot* slot, u64)
{
    slot->entityId = NextEntityId();
    m_forms[slot->entityId] = slot->position;
}

void CQorClientChooser::SendFormScriptEvent(u64 entityId, CSymbol64 event)
{
    if (SQorEntity* entity = m_client->FindEntity(entityId))
        entity->SendScriptEvent(event);
}

void CQorClientChooser::PlaySound(const char* event)
{
    m_client->PlayEventSound(event);
}

void CQorClientChooser::Post(const char* event, EQorChooserEventSource)
{
    m_client->PlayEventSound(event);
}

IQorChooser* CreateQorClientChooser(SQorLocalPlayer* player, const SQorChooserArgs& args)
{
    CQorClient* client = player != nullptr ? dynamic_cast<CQorClient*>(player->host) : nullptr;
    return client != nullptr ? new CQorClientChooser(client, player, args) : nullptr;
}

void InstallQorClientChoosers()
{
    SetQorChooserFactory(&CreateQorClientChooser);
}
} // namespace NZyrEngine
