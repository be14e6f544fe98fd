/*
 * Hosts one local player's form chooser on a match client. Each Update gathers the player's
 * actions and the script screen's press into one input, steps m_chooser with it, then publishes
 * changed marks to the screen and the server. The chooser calls back through the host interface
 * for its forms, and those calls go to m_stage when there is a stage, or else to m_forms, a map of
 * bare positions. The path is settled at construction and holds for the chooser's life. The
 * install functions at the end connect the factories and the stage's frame step to the client.
 */
#include "game/qorvale/frontend/client_chooser.h"

#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/input_actions.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/form_pack_overlay.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui_display.h"
#include "physics/ph_zone.h"
#include "json/json.h"
#include "memory/object_new.h"
#include "script/squirrel_script.h"

#include <cstdio>
#include <string>

namespace NZyrEngine
{
namespace
{
// The option the player's camera reads its mouse sensitivity from, in [0, 1].
constexpr const char* kSensitivityOption = "options|keyboard_mouse|sensitivity";
// Action values above this count as held.
constexpr f32 kHeldThreshold = 0.5f;

// Collects what the chooser is constructed from. Without a user entry the viewport and sensitivity
// are 0 and the form count is 1; a profile with three loadouts gives 3. config points into the
// client, so the client must outlive the chooser.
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

// player must not be null; CreateQorClientChooser turns a null one away before it gets here.
// m_stage is built before m_chooser, so host calls made by the chooser find it in place.
CQorClientChooser::CQorClientChooser(CQorClient* client, SQorLocalPlayer* player, const SQorChooserArgs& args,
                                     CQorChooserEnv* stage)
    : m_client(client), m_player(player), m_tagWorld(*client),
      m_stage(stage != nullptr ? std::make_unique<CStageForms>(
                                     this, stage, player->userEntry != nullptr ? player->userEntry->viewport : 0,
                                     static_cast<i32>(args.slot))
                               : nullptr),
      m_chooser(this, MakeSetup(client, player, args))
{
    // The ring's rotation comes from m_chooser, which is constructed last, so it can be handed to
    // the stage only here in the body.
    if (m_stage != nullptr)
        m_stage->SetSpawnRotation(m_chooser.GetRingRotation());
}

// Each call builds a new configuration and keeps it, even for an index asked for before. m_configs
// holds unique_ptrs, so when the vector grows the CJson objects stay where they are and pointers
// handed out earlier remain valid until this host is destroyed.
const CJson* CQorClientChooser::CStageForms::GetFormConfig(u64 loadoutIndex)
{
    const SQorUserEntry* user = m_owner->m_player->userEntry;
    if (user == nullptr || user->profile == nullptr)
        return nullptr;
    char path[64];
    // Index 2 gives the path loadout[2]. The largest 64-bit index has 20 digits, so the text takes
    // at most 30 bytes with its terminator and fits the buffer.
    std::snprintf(path, sizeof(path), "loadout[%llu]", static_cast<unsigned long long>(loadoutIndex));
    if (user->profile->GetType(path) != kJsonObject)
        return nullptr;
    auto config = std::make_unique<CJson>();
    CJson* profile = user->profile;
    // Reported inside when a pack fails; what was applied stays.
    (void)LoadFormPackOverlay(config.get(), profile, path, nullptr, nullptr, true);
    (void)config->BuildCache();
    // The move leaves config empty, so the pointer to return is read back from the vector.
    m_configs.push_back(std::move(config));
    return m_configs.back().get();
}

void CQorClientChooser::Update()
{
    // The screen's press is merged in before the step, so both input sources act in the same
    // frame. ReportSelection follows the step to see the marks it may have changed.
    SQorChooserInput input = ReadInput();
    TakeScreenPress(&input);
    m_chooser.Update(input, m_client->realFrameTime);
    ReportSelection();
}

void CQorClientChooser::OnTransition()
{
    m_chooser.ArmPoseLock();
    m_chooser.LockForms();
}

void CQorClientChooser::OnPlayerCreated(i32 matchSlot, i32 team, const CJson* config)
{
    m_chooser.AddLineupEntry(matchSlot, team, config);
}

void CQorClientChooser::Draw(const u8*)
{
    // The chooser's camera in the player's viewport, through the zone of the stage (or of the client).
    const SQorEnvironment* stage = m_client->chooserEnvironment != nullptr ? m_client->chooserEnvironment : m_client;
    const CPhZone* zone = stage->GetZone();
    CEngine* engine = m_client->engine;
    const u64 viewport = m_player->userEntry != nullptr ? m_player->userEntry->viewport : 0;
    // A missing engine or zone is passed on as null, and a player without a user entry uses
    // viewport 0.
    m_chooser.ApplyViewportCamera(engine != nullptr ? engine->GetCamera(static_cast<u32>(viewport)) : nullptr,
                                  zone != nullptr ? &zone->transform.transform : nullptr);
    if (CQorvale::IsGraphicsEnabled() && GetPhase() == kChooserPhasePreshow)
        DrawLineupTags();
}

void CQorClientChooser::DrawLineupTags()
{
    IQorHudCanvas* canvas = m_client->hudCanvas;
    if (canvas == nullptr)
        return;
    SQorLineupTagPlayers players;
    // Names and teams are filled for all eight slots, but a configuration only where bit 0 of the
    // slot's round word is set: a word of 2 gives null, a word of 3 the slot's configuration.
    for (u64 slot = 0; slot < 8; ++slot)
    {
        players.names[slot] = m_client->GetSlotName(slot);
        players.teams[slot] = m_client->slotTeams[slot];
        players.configs[slot] = (m_client->roundSlotWords[slot] & 1u) != 0 ? m_client->playerConfigs[slot] : nullptr;
    }
    // Has to come first: it fills in m_tagView, whose viewport is measured below and whose eye and
    // axes go to m_tagWorld.
    m_chooser.PrepareLineupTags(players, m_client->realFrameTime, &m_tagView, m_tagTargets);
    m_tagView.world = &m_tagWorld;
    f32 size[2] = {0.0f, 0.0f};
    // Pushed only to measure this viewport, and popped at once so the canvas is back in its former
    // state before the tags are drawn.
    canvas->PushViewport(m_tagView.viewport);
    canvas->GetViewportSize(size);
    canvas->PopViewport();
    const SQorChooserCamera& camera = m_chooser.GetCamera();
    // Set before m_tags.Draw, which gets this world through m_tagView and would otherwise work
    // with the previous frame's camera.
    m_tagWorld.SetCamera(m_tagView.eyePosition, m_tagView.sideAxis, m_tagView.upAxis, m_tagView.forwardAxis,
                         camera.fieldOfView, size[0], size[1]);
    m_tags.Draw(*canvas, m_tagView, m_tagTargets);
}

bool CQorClientChooser::IsLoading() const
{
    return (m_chooser.GetSelection().GetFlags() & kChooserSlotsLoaded) == 0;
}

void CQorClientChooser::GetChoice(u16* loadoutIndex, u16* classIndex, bool* ready) const
{
    const CQorChooserSelection& selection = m_chooser.GetSelection();
    *loadoutIndex = static_cast<u16>(selection.GetFormIndex());
    *classIndex = static_cast<u16>(selection.GetClassIndex());
    *ready = selection.IsReady();
}

// Mixes three kinds of reading: choosing, going back and moving by shoulder button count only on
// the press, the axes pass through unchanged, and the try-out actions stay true while held. A
// value of exactly 0.5 is not held; 0.6 is.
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

// With several local players, handing the script to the first one only keeps a single press from
// acting for all of them. ReportSelection uses the same test, so the screen shows the first
// player's marks.
CSquirrelScript* CQorClientChooser::PressScreen() const
{
    if (m_client->localPlayers.empty() || m_client->localPlayers.front() != m_player)
        return nullptr;
    return FindSquirrelScript("chooser");
}

void CQorClientChooser::TakeScreenPress(SQorChooserInput* input) const
{
    CSquirrelScript* screen = PressScreen();
    // While the forms load the press stays in the script, so it can still be taken on the first
    // frame after loading.
    if (screen == nullptr || IsLoading())
        return;
    const std::string press = screen->GetString("press", "", false);
    if (press.empty())
        return;
    (void)screen->SetString("press", "");
    // The OR keeps a button press already read from the action map. The word next sets nextPressed
    // alone, and a word outside these four sets nothing.
    input->chosenPressed |= press == "choose";
    input->goBackPressed |= press == "back";
    input->nextPressed |= press == "next";
    input->previousPressed |= press == "previous";
}

// Acts on a difference between the current marks and the last recorded pair. Choosing sends once
// with ready false and readying sends again, so m_choicesSent reaches 2. Moving the selection
// while both marks stay the same sends nothing.
void CQorClientChooser::ReportSelection()
{
    const CQorChooserSelection& selection = m_chooser.GetSelection();
    const bool chosen = selection.IsChosen();
    const bool ready = selection.IsReady();
    // Runs before the recorded pair is updated, because it compares against it. m_screenTold
    // forces a first report even when both marks are still false, replacing whatever the script
    // held before.
    if (CSquirrelScript* screen = PressScreen();
        screen != nullptr && (!m_screenTold || chosen != m_sentChosen || ready != m_sentReady))
    {
        m_screenTold = true;
        (void)screen->SetBool("chosen", chosen);
        (void)screen->SetBool("ready", ready);
    }
    if (chosen == m_sentChosen && ready == m_sentReady)
        return;
    // Recorded before the profile test, so a player without a profile gets past the comparison
    // once per change and not every frame.
    m_sentChosen = chosen;
    m_sentReady = ready;
    const SQorUserEntry* user = m_player->userEntry;
    if (user == nullptr || user->profile == nullptr)
        return;
    // The indices are not arguments of the send, so they are written to the player first.
    m_player->loadoutIndex = static_cast<u16>(selection.GetFormIndex());
    m_player->classIndex = static_cast<u16>(selection.GetClassIndex());
    m_player->SendPreRoundClient(*user->profile, ready);
    ++m_choicesSent;
}

i32 CQorClientChooser::GetPhase()
{
    return static_cast<i32>(m_client->phase);
}

// Unlike PressScreen, this finds the script whichever local player's chooser asks.
bool CQorClientChooser::HasChooserScreen()
{
    return FindSquirrelScript("chooser") != nullptr;
}

u64 CQorClientChooser::GetClassCards()
{
    CSquirrelScript* screen = FindSquirrelScript("chooser");
    const i64 cards = screen != nullptr ? screen->GetInteger("classcards", 0, false) : 0;
    // Negative counts become 0; cast directly, -1 would turn into 18446744073709551615.
    return cards > 0 ? static_cast<u64>(cards) : 0;
}

void CQorClientChooser::PostFormEvent(u64 entityId, const char* event, const CJson* config)
{
    if (m_stage != nullptr)
        m_stage->PostFormEvent(entityId, event, config);
}

void CQorClientChooser::RemoveEntityTree(u64 entityId)
{
    if (m_stage != nullptr)
        m_stage->RemoveEntityTree(entityId);
    else
        m_forms.erase(entityId);
}

// Without a stage each call uses up an id, the first giving 1 and the second 2, so a caller must
// keep the result and not ask again for the same form.
u64 CQorClientChooser::NextEntityId()
{
    return m_stage != nullptr ? m_stage->NextEntityId() : m_nextId++;
}

void CQorClientChooser::SpawnLineupForm(SQorChooserSlot* entry)
{
    if (m_stage != nullptr)
        m_stage->SpawnLineupForm(entry);
    else
        m_forms[entry->entityId] = entry->position;
}

bool CQorClientChooser::CanJump(u64 entityId)
{
    return m_stage != nullptr && m_stage->CanJump(entityId);
}

void CQorClientChooser::PostEnterFront(const SQorChooserSlot& slot)
{
    if (m_stage != nullptr)
        m_stage->PostEnterFront(slot);
}

bool CQorClientChooser::FindForm(u64 entityId, CVector3* centre, bool* inContact)
{
    if (m_stage != nullptr)
        return m_stage->FindForm(entityId, centre, inContact);
    const auto found = m_forms.find(entityId);
    if (found == m_forms.end())
        return false;
    *centre = found->second;
    *inContact = false;
    return true;
}

void CQorClientChooser::TranslateForm(u64 entityId, const CVector3& correction, bool endAnimations)
{
    if (m_stage != nullptr)
    {
        m_stage->TranslateForm(entityId, correction, endAnimations);
        return;
    }
    if (const auto found = m_forms.find(entityId); found != m_forms.end())
        found->second = found->second + correction;
}

void CQorClientChooser::LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex)
{
    if (m_stage != nullptr)
    {
        m_stage->LoadSlot(slot, loadoutIndex);
        return;
    }
    slot->entityId = NextEntityId();
    m_forms[slot->entityId] = slot->position;
}

void CQorClientChooser::SendFormScriptEvent(u64 entityId, CSymbol64 event)
{
    if (m_stage != nullptr)
    {
        m_stage->SendFormScriptEvent(entityId, event);
        return;
    }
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
    // The cast gives null for a null host as well as for a host that is not a match client, and
    // both end without a chooser.
    CQorClient* client = player != nullptr ? dynamic_cast<CQorClient*>(player->host) : nullptr;
    if (client == nullptr)
        return nullptr;
    // The chooser flow hands the client's chooser environment as the data.
    SQorEnvironment* environment = static_cast<SQorEnvironment*>(const_cast<void*>(args.data));
    return new CQorClientChooser(client, player, args,
                                 environment != nullptr && environment == client->chooserEnvironment
                                     ? dynamic_cast<CQorChooserEnv*>(environment)
                                     : nullptr);
}

void InstallQorClientChoosers()
{
    SetQorChooserFactory(&CreateQorClientChooser);
}

namespace
{
SQorEnvironment* CreateChooserStage(CQorClient* client, const char* scene)
{
    // chooserClient is linked only after construction, so the stage's constructor cannot rely on
    // it. A null stage is returned as it is.
    CQorChooserEnv* stage = NewFromCurrent<CQorChooserEnv>(client->engine, 1, scene);
    if (stage != nullptr)
        stage->chooserClient = client;
    return stage;
}

void UpdateChooserStage(CQorClient* client, f32 seconds)
{
    // With no chooser environment, or one of another type, the cast gives null and the frame is
    // skipped.
    if (auto* stage = dynamic_cast<CQorChooserEnv*>(client->chooserEnvironment))
        stage->Update(seconds);
}
} // namespace

void InstallQorClientChooserStage()
{
    SetQorChooserEnvFactory(&CreateChooserStage);
    GetClientFrameHooks().updateChooserEnvironment = &UpdateChooserStage;
}
} // namespace NZyrEngine
