// The form chooser a local player shows before a round, as the player record sees it: the front end makes it
// through the installed factory (none installed: no chooser is made), the player forwards its frame, draws it in
// its presentation and destroys it. The environment the choosers stand in comes from a factory of its own.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CJson;
class CQorClient;
struct SQorEnvironment;
struct SQorLocalPlayer;

class IQorChooser
{
public:
    virtual ~IQorChooser() = default;
    // The per-frame update.
    virtual void Update() = 0;
    // Draws the chooser with the player's chooser view (12 bytes), then ends its frame.
    virtual void Draw(const u8* view) = 0;
    virtual void EndFrame() = 0;
    // True while the chooser's forms are still loading.
    virtual bool IsLoading() const { return false; }
    // The choice the pre-round answer carries: the selected loadout entry and class (left as given when the
    // chooser has none) and whether the player is ready.
    virtual void GetChoice(u16* loadoutIndex, u16* classIndex, bool* ready) const
    {
        (void)loadoutIndex;
        (void)classIndex;
        *ready = true;
    }
    // Sends event to the scripts of the current form's entity and its attachments (the awards' effects); nothing
    // for the empty symbol or without a form.
    virtual void SendFormEvent(CSymbol64 event) { (void)event; }
    // The transition to the round: the chosen form is held still and the others leave the stage.
    virtual void OnTransition() {}
    // A player the round created: match slot, team and its configuration (null: none) join the preshow lineup.
    virtual void OnPlayerCreated(i32 matchSlot, i32 team, const CJson* config)
    {
        (void)matchSlot;
        (void)team;
        (void)config;
    }
    // Every player of the round is prepared: the lineup takes its places.
    virtual void LayOutLineup() {}
};

// What a chooser is made with: the chooser flow's data and two values, the player's slot, its user's input index
// (-1 without a user), its alliance, loadout and class.
struct SQorChooserArgs
{
    const void* data = nullptr;
    u64 slot = 8;
    i32 inputIndex = -1;
    u32 alliance = 0;
    u16 loadoutIndex = 0;
    u16 classIndex = 0;
    u64 values[2] = {};
};

// Makes the chooser of a player; null when none can be made. The record owns and deletes what it returns.
using QorChooserFactory = IQorChooser* (*)(SQorLocalPlayer* player, const SQorChooserArgs& args);

// Installs the factory (null: no chooser is ever made).
void SetQorChooserFactory(QorChooserFactory factory);
QorChooserFactory GetQorChooserFactory();

// Makes the chooser environment of a client's match: the scene its choosers (and the award scene) stand in, named
// by scene. Made through the thread's current allocator (the client deletes it through the same); null when none
// can be made.
using QorChooserEnvFactory = SQorEnvironment* (*)(CQorClient* client, const char* scene);

// Installs the environment factory (null: no chooser environment is ever made).
void SetQorChooserEnvFactory(QorChooserEnvFactory factory);
QorChooserEnvFactory GetQorChooserEnvFactory();
} // namespace NZyrEngine
