// The lobby namespace: the lobby screen's scripts read and change the front end's online lobby (session, entrant
// slots and their data, host-side peers, readiness, muting, invitations, profiles) and drive the replay viewer the
// lobby screen shows. Scripts speak of player slots (teams in blocks of four); the lobby keeps each team in one
// half of its slot range, and the natives convert (lobby_screen_view.h). Without a front end, lobby, lobby screen
// or viewer each native gives its neutral result (false, 0, -1, "", the invalid peer id) or does nothing.
#include "broadcast/broadcast_wire.h"
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/game_utility.h"
#include "game/qorvale/natives/lobby_screen_view.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/qorvale.h"
#include "netservice/ns_lobby.h"
#include "netservice/online_id.h"
#include "script/squirrel_script.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{

// Scripts see the invalid peer id as -1.
constexpr i64 kInvalidPeer = -1;

// Looked up again on each native call; nothing here keeps the pointer, so a lobby that goes away
// between two calls simply reads as null in the next one.
CNSLobby* Lobby()
{
    CQorFrontEndLink* frontEnd = CQorvale::GetUser();
    return frontEnd != nullptr ? frontEnd->GetLobby() : nullptr;
}

// Null both without a lobby screen and when the screen has no viewer, so the viewer natives need
// only one test.
IQorReplayViewerControl* Viewer()
{
    return GetQorLobbyScreenView() != nullptr ? GetQorLobbyScreenView()->GetViewer() : nullptr;
}

// The lobby slot of the player slot "$n" (-1 when it has none); lobby slots past the count read as absent.
i64 LobbySlotArg(CSquirrelScript* script, const CNSLobby* lobby, const char* path = "$1")
{
    // Every native that works in player slots reads its argument through here. Natives that call
    // GetInteger on "$1" themselves use the number as a lobby slot with no conversion.
    return PlayerSlotToLobbySlot(lobby, script->GetInteger(path, 0, false));
}

// A lobby slot as the lobby's accessors take it: -1 becomes a slot past every count.
u64 Slot(i64 lobbySlot)
{
    // The cast wraps: -1 becomes 18446744073709551615, so a plain "slot >= count" test also
    // catches a missing slot. Code that already knows the value is 0 or more uses this simply as
    // the signed-to-unsigned cast.
    return static_cast<u64>(lobbySlot);
}

// ---- Session and slots ----

SQInteger InSession(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        return s->ReturnBool(lobby != nullptr && lobby->HasSession());
    });
}

SQInteger EntrantsLimit(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        // This is the number of slots, not of entrants: in a lobby of eight slots with three taken
        // the result is 8.
        return s->ReturnInteger(lobby != nullptr ? static_cast<i64>(lobby->GetSlotCount()) : 0);
    });
}

SQInteger EntrantValid(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        // The null test has to come first, since && is what keeps the conversion and the lookup
        // from running without a lobby.
        return s->ReturnBool(lobby != nullptr && lobby->IsSlotOccupied(Slot(LobbySlotArg(s, lobby))));
    });
}

SQInteger EntrantInvalid(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        // Asks IsSlotFree instead of negating EntrantValid, and uses || so that a missing lobby
        // answers true: without a lobby a slot is reported as not valid and as invalid, never as
        // both false.
        return s->ReturnBool(lobby == nullptr || lobby->IsSlotFree(Slot(LobbySlotArg(s, lobby))));
    });
}

// The lobby slot is one of the host-side states and nobody's connection holds it.
bool SlotAvailable(const CNSLobby& lobby, i64 lobbySlot)
{
    // The order matters: the sign and the range are settled before GetHostSlotPeer reads the slot.
    // The bound is the host-side count, which the code keeps apart from GetSlotCount, so the two
    // must not be swapped.
    return lobbySlot >= 0 && Slot(lobbySlot) < lobby.GetHostSlotCount() &&
           lobby.GetHostSlotPeer(Slot(lobbySlot)) == kPeerIdInvalid;
}

SQInteger SlotAvailableNative(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        return s->ReturnBool(lobby != nullptr && SlotAvailable(*lobby, LobbySlotArg(s, lobby)));
    });
}

SQInteger EntrantSlot(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        // The id is put together from two script arguments, the provider as a symbol and the
        // account as an integer, and is then looked up as a whole.
        SNSOnlineId id;
        id.provider = ProviderFlagsFromSymbol(s->GetSymbol("$1", CSymbol64(), false));
        id.account = s->GetInteger("$2", 0, false);
        const CNSLobby* lobby = Lobby();
        // The result of FindEntrant goes out as it is, without LobbySlotToPlayerSlot. The natives
        // that use "$1" unconverted, such as EntrantDisplayName and EntrantPartyId, take numbers
        // of the same kind.
        return s->ReturnInteger(lobby != nullptr ? lobby->FindEntrant(id) : -1);
    });
}

SQInteger EntrantDisplayName(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        const i64 slot = s->GetInteger("$1", 0, false);
        // The number is used directly as a lobby slot; a negative one wraps to a slot past every
        // count before it reaches the lobby.
        return s->ReturnString(lobby != nullptr ? lobby->GetEntrantName(Slot(slot), true) : "");
    });
}

SQInteger EntrantPartyId(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        const u64 slot = Slot(s->GetInteger("$1", 0, false));
        // One comparison covers both ends of the range, because a negative argument has already
        // wrapped to a huge unsigned slot.
        if (lobby == nullptr || slot >= lobby->GetSlotCount())
            return s->ReturnInteger(0);
        // The party id is stored as a symbol and handed to the script as its 64-bit value. The
        // default is symbol 0, so an entrant without the key gives 0, the same result as a missing
        // lobby; scripts can compare ids but must treat 0 as no party.
        return s->ReturnInteger(static_cast<i64>(lobby->GetEntrantSymbol(slot, "party|id", CSymbol64(0)).Value()));
    });
}

// The entrant of the player slot "$1" plays in the party of this program's active player.
SQInteger IsPartyMember(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        const CQorUser* user = FindFrontEndUser();
        if (lobby == nullptr || user == nullptr)
            return s->ReturnBool(false);
        // Read only after both null tests, as the conversion needs the lobby. The slot must then
        // be present, in range and occupied before its account id is read, so an empty slot cannot
        // be matched against the party.
        const i64 slot = LobbySlotArg(s, lobby);
        if (slot < 0 || Slot(slot) >= lobby->GetSlotCount() || !lobby->IsSlotOccupied(Slot(slot)))
            return s->ReturnBool(false);
        return s->ReturnBool(user->IsPartyMemberAccount(lobby->GetEntrantAccountId(Slot(slot))));
    });
}

SQInteger IsPartyLeader(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        const u64 slot = Slot(s->GetInteger("$1", 0, false));
        // Like the party id, this takes "$1" as a lobby slot without conversion, whereas
        // IsPartyMember converts it from a player slot.
        return s->ReturnBool(lobby != nullptr && lobby->GetEntrantBool(slot, "party|leader", 0) != 0);
    });
}

SQInteger IsDummy(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        // Whether an entrant is a bot is part of its slot data, under the key "bot"; the default
        // of 0 means that an entrant without the key counts as a human.
        return s->ReturnBool(lobby != nullptr && lobby->GetEntrantBool(Slot(LobbySlotArg(s, lobby)), "bot", 0) != 0);
    });
}

SQInteger CanViewProfile(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        // The missing lobby needs its own answer here. The result is true when both keys read as
        // 0, so falling through with defaults would allow a profile view with no lobby at all.
        if (lobby == nullptr)
            return s->ReturnBool(false);
        const u64 slot = Slot(LobbySlotArg(s, lobby));
        return s->ReturnBool(lobby->GetEntrantBool(slot, "bot", 0) == 0 && lobby->GetEntrantBool(slot, "guest", 0) == 0);
    });
}

// ---- Peers ----

SQInteger HostPeer(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        // Goes through the signed cast because script integers are signed; without a lobby the
        // script gets -1, as for an invalid peer.
        return s->ReturnInteger(lobby != nullptr ? static_cast<i64>(lobby->GetHostPeer()) : kInvalidPeer);
    });
}

SQInteger EntrantPeer(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        // The peer of each slot is host-side state, so on any other machine the answer is the
        // invalid peer, whatever the slot.
        if (lobby == nullptr || !lobby->IsHost())
            return s->ReturnInteger(kInvalidPeer);
        const i64 slot = LobbySlotArg(s, lobby);
        if (slot < 0 || Slot(slot) >= lobby->GetHostSlotCount())
            return s->ReturnInteger(kInvalidPeer);
        // A slot that exists but that no connection holds returns its stored kPeerIdInvalid
        // through the same cast, so no separate case is needed for it.
        return s->ReturnInteger(static_cast<i64>(lobby->GetHostSlotPeer(Slot(slot))));
    });
}

SQInteger PeerToSlot(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        const u64 peer = static_cast<u64>(s->GetInteger("$1", 0, false));
        // The invalid id must be turned away before the search: slots without a connection hold
        // exactly that value, so the loop would otherwise return the first of them as if it were
        // the peer's slot.
        if (lobby == nullptr || !lobby->IsHost() || peer == kPeerIdInvalid)
            return s->ReturnInteger(-1);
        // Linear search in lobby slot order; if one peer holds several slots, the lowest lobby
        // slot wins. The match is converted back to a player slot, the reverse of what EntrantPeer
        // does with its argument.
        for (u64 slot = 0; slot < lobby->GetHostSlotCount(); ++slot)
            if (lobby->GetHostSlotPeer(slot) == peer)
                return s->ReturnInteger(LobbySlotToPlayerSlot(lobby, static_cast<i64>(slot)));
        return s->ReturnInteger(-1);
    });
}

SQInteger PeerIsOwner(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        const u64 peer = static_cast<u64>(s->GetInteger("$1", 0, false));
        // Answers only on the host; elsewhere the result is false even for the peer that owns the
        // lobby.
        return s->ReturnBool(lobby != nullptr && lobby->IsHost() && peer == lobby->GetOwnerPeer());
    });
}

// ---- Local users ----

SQInteger PrimaryUserSlot(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        // Asks the screen for local user 0 and passes its lobby slot on without conversion. Only 0
        // to 7 are let through: 7 is returned as 7, while 8 becomes -1, the same as no slot.
        const i64 slot = GetQorLobbyScreenView() != nullptr ? GetQorLobbyScreenView()->GetLocalUserLobbySlot(0) : -1;
        return s->ReturnInteger(slot >= 0 && slot < 8 ? slot : -1);
    });
}

SQInteger LoginIndex(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CNSLobby* lobby = Lobby();
        const CQorUser* user = FindFrontEndUser();
        // An empty lobby gives -1 at once, before any slot is converted.
        if (lobby == nullptr || user == nullptr || lobby->CountOccupiedSlots() == 0)
            return s->ReturnInteger(-1);
        const i64 slot = LobbySlotArg(s, lobby);
        if (slot < 0 || Slot(slot) >= lobby->GetSlotCount())
            return s->ReturnInteger(-1);
        const SNSOnlineId id = lobby->GetEntrantId(Slot(slot));
        // Matches the entrant's online id against the users signed in on this machine. The
        // validity test keeps an empty slot's id from matching a local user whose id is equally
        // unset, and signed-out users are skipped even when their id still matches.
        for (const SQorLocalUser& local : user->GetLocalUsers())
            if (!local.signedOut && id.IsValid() && local.id == id)
                return s->ReturnInteger(local.platformIndex);
        return s->ReturnInteger(-1);
    });
}

SQInteger LoginIndexToSlot(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 index = s->GetInteger("$1", 0, false);
        const CQorUser* user = FindFrontEndUser();
        // Here the argument is a position in GetLocalUsers. With two local users 0 and 1 pass,
        // while 2 and -1 give -1; the sign is tested before the cast, which would hide it.
        if (user == nullptr || GetQorLobbyScreenView() == nullptr || index < 0 ||
            static_cast<u64>(index) >= user->GetLocalUsers().size())
            return s->ReturnInteger(-1);
        return s->ReturnInteger(LobbySlotToPlayerSlot(Lobby(), GetQorLobbyScreenView()->GetLocalUserLobbySlot(Slot(index))));
    });
}

// ---- Lobby actions ----

SQInteger SetReady(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        CNSLobby* lobby = Lobby();
        const bool ready = s->GetBool("$2", false, false);
        if (lobby == nullptr)
            return s->ReturnBool(false);
        // Computed after the null test because the conversion needs the lobby. A missing slot is
        // passed on in wrapped form and is left for IsEntrantLocal to turn down.
        const u64 slot = Slot(LobbySlotArg(s, lobby));
        // Only entrants of this machine may be changed, and only when the value differs. True
        // therefore means that something changed: setting ready on an unready entrant returns
        // true, and the same call repeated returns false.
        if (!lobby->IsEntrantLocal(slot) || (lobby->GetEntrantBool(slot, "readytoplay", 0) != 0) == ready)
            return s->ReturnBool(false);
        lobby->SetEntrantBool(slot, "readytoplay", ready);
        return s->ReturnBool(true);
    });
}

// On the lobby host, moves an entrant to an available slot. A "from" slot that maps to no lobby slot, or one past
// the host-side states, is refused: the move would read a state that does not exist.
SQInteger SetEntrantSlot(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        CNSLobby* lobby = Lobby();
        if (lobby == nullptr || !lobby->IsHost())
            return SQInteger(0);
        const i64 from = LobbySlotArg(s, lobby, "$1");
        const i64 to = LobbySlotArg(s, lobby, "$2");
        // The target needs no range test here because SlotAvailable already rejects -1 and slots
        // past the host-side count. It also requires that no connection holds the target, so a
        // move never lands on a connected player.
        if (from < 0 || Slot(from) >= lobby->GetHostSlotCount() || !SlotAvailable(*lobby, to))
            return SQInteger(0);
        lobby->MoveEntrant(Slot(from), Slot(to));
        // In Squirrel a native function's return value is the number of results pushed, so 0 means
        // that the script gets no value. All the action natives end this way.
        return SQInteger(0);
    });
}

SQInteger Smite(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        CNSLobby* lobby = Lobby();
        // With no lobby the slot becomes -1, so the single test below covers a missing lobby and a
        // player slot without a lobby slot.
        const i64 slot = lobby != nullptr ? LobbySlotArg(s, lobby) : -1;
        if (slot >= 0)
            lobby->SmiteEntrant(Slot(slot));
        return SQInteger(0);
    });
}

// One more entrant (a bot) through the lobby screen, which asks only in a closed lobby of this machine.
SQInteger AddDummy(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript*) {
        // All conditions are left to the screen; the native only makes sure that there is one.
        if (IQorLobbyScreenView* screen = GetQorLobbyScreenView())
            screen->AddDummyEntrant();
        return SQInteger(0);
    });
}

SQInteger LockEntrants(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript*) {
        // Applies to the whole lobby and takes no argument. No native in the table below undoes
        // it.
        if (CNSLobby* lobby = Lobby())
            lobby->LockEntrants();
        return SQInteger(0);
    });
}

// Opens the invitations only in a closed lobby that this user owns, online, for a signed-in user who is no guest.
SQInteger InvitePlayers(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript*) {
        constexpr u64 kGuestBit = 1ull << 6;
        const CNSLobby* lobby = Lobby();
        const CQorUser* user = FindFrontEndUser();
        // The pointer tests stand before the calls that use them, and the screen is tested here
        // too, so the final call can use it without another check.
        if (lobby == nullptr || lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) == 0 || !lobby->IsOwner() ||
            user == nullptr || user->IsOffline() || GetQorLobbyScreenView() == nullptr)
            return SQInteger(0);
        const i64 active = user->GetActiveUser();
        // The active user is an index into the local users; it can be negative or past the end,
        // and both must be excluded before the list is indexed below.
        if (active < 0 || static_cast<u64>(active) >= user->GetLocalUsers().size())
            return SQInteger(0);
        const SQorLocalUser& local = user->GetLocalUsers()[Slot(active)];
        // Guest status is read from one bit of the provider flags, value 64. A negative platform
        // index must stop here as well, since the cast to u32 below would turn -1 into 4294967295.
        if ((local.id.provider & kGuestBit) != 0 || local.platformIndex < 0)
            return SQInteger(0);
        GetQorLobbyScreenView()->OpenInvitations(static_cast<u32>(local.platformIndex));
        return SQInteger(0);
    });
}

SQInteger PrivateSettingsChange(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript*) {
        if (GetQorLobbyScreenView() != nullptr)
            GetQorLobbyScreenView()->ApplyPrivateSettings();
        return SQInteger(0);
    });
}

SQInteger SetLobbyViewProfileFor(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        CNSLobby* lobby = Lobby();
        CQorUser* user = FindFrontEndUser();
        if (user == nullptr)
            return s->ReturnBool(false);
        // Without a lobby the slot is -1, and the || below then returns before the lobby pointer
        // is used. The order of these two tests is what keeps that line valid.
        const i64 slot = lobby != nullptr ? LobbySlotArg(s, lobby) : -1;
        if (slot < 0 || Slot(slot) >= lobby->GetSlotCount())
            return s->ReturnBool(false);
        // The view is filled from the entrant's own data in the lobby, under "profile_stats", so
        // it needs no account lookup here; SetViewProfileFor goes by id instead.
        user->ShowProfileStats(lobby->GetEntrantData(Slot(slot)), "profile_stats");
        return s->ReturnBool(true);
    });
}

// general.set_view_profile_for(id): the profile view of a local player (offline: its platform index) or of a party
// member (its account id). No result.
SQInteger SetViewProfileFor(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        if (CQorUser* user = FindFrontEndUser())
            user->ViewProfileFor(s->GetInteger("$1", 0, false));
        return SQInteger(0);
    });
}

// general.purchaseitem(item text): the active user buys the item from the login service. No result.
SQInteger PurchaseItem(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        if (CQorUser* user = FindFrontEndUser())
            (void)user->PurchaseItem(s->GetString("$1", "", false));
        return SQInteger(0);
    });
}

// general.refreshitempurchasecatalog(): the shop's catalogue again (the offline list when offline). No result.
SQInteger RefreshItemCatalog(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript*) {
        if (CQorUser* user = FindFrontEndUser())
            (void)user->RefreshItemCatalog();
        return SQInteger(0);
    });
}

// general.is_local_party(): false only online in a party with a member not known here (no account).
SQInteger IsLocalParty(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CQorUser* user = FindFrontEndUser();
        // A missing user counts as a local party, so this native answers true where most of the
        // others answer false.
        return s->ReturnBool(user == nullptr || user->IsLocalParty());
    });
}

// general.setgameavailable(): the menus start again from the title.
SQInteger SetGameAvailable(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript*) {
        if (CQorUser* user = FindFrontEndUser())
            user->SetGameAvailable();
        return SQInteger(0);
    });
}

// general.setgamenotavailable(): an online player goes offline and leaves what it plays online.
SQInteger SetGameNotAvailable(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript*) {
        if (CQorUser* user = FindFrontEndUser())
            user->SetGameNotAvailable();
        return SQInteger(0);
    });
}

SQInteger ProfileCard(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 slot = LobbySlotArg(s, Lobby());
        // Only the lower end is tested here; any slot of 0 or more goes on to the screen.
        if (GetQorLobbyScreenView() != nullptr && slot >= 0)
            GetQorLobbyScreenView()->ShowProfileCard(Slot(slot));
        return SQInteger(0);
    });
}

// The lobby slot of "$1" when it is one of the eight muting slots; -1 otherwise.
i64 MuteSlot(CSquirrelScript* s)
{
    const i64 slot = LobbySlotArg(s, Lobby());
    // The three muting natives share this limit, so the cast to u32 that follows in each is only
    // made for 0 to 7. Slot 7 is kept; slot 8 becomes -1 and the caller does nothing or answers
    // false.
    return slot >= 0 && slot < 8 ? slot : -1;
}

SQInteger PlayerMuted(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 slot = MuteSlot(s);
        return s->ReturnBool(GetQorLobbyScreenView() != nullptr && slot >= 0 && GetQorLobbyScreenView()->IsMuted(static_cast<u32>(slot)));
    });
}

SQInteger SetPlayerMuted(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 slot = MuteSlot(s);
        // Without a second argument the value is false, which unmutes the slot.
        const bool muted = s->GetBool("$2", false, false);
        if (GetQorLobbyScreenView() != nullptr && slot >= 0)
            GetQorLobbyScreenView()->SetMuted(static_cast<u32>(slot), muted);
        return SQInteger(0);
    });
}

SQInteger TogglePlayerMuted(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 slot = MuteSlot(s);
        // Reads the present state and writes its opposite, so two calls in a row leave the slot as
        // it was.
        if (GetQorLobbyScreenView() != nullptr && slot >= 0)
            GetQorLobbyScreenView()->SetMuted(static_cast<u32>(slot), !GetQorLobbyScreenView()->IsMuted(static_cast<u32>(slot)));
        return SQInteger(0);
    });
}

// ---- Replay viewer ----

template <u32 TBit> SQInteger ViewerFlag(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        IQorReplayViewerControl* viewer = Viewer();
        // One body serves all the on/off queries; the table picks the bit through the template
        // argument, and a missing viewer reads as off.
        return s->ReturnBool(viewer != nullptr && (viewer->GetFlags() & TBit) != 0);
    });
}

// Sets the bit to "$1" (read as a bool), or to TValue when TFromArgument is false.
template <u32 TBit, bool TFromArgument, bool TValue = false> SQInteger SetViewerFlag(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const bool on = TFromArgument ? s->GetBool("$1", false, false) : TValue;
        // Reads the flags, changes one bit and writes the whole word back, so the other settings
        // survive. For example, flags 0x5 with bit 0x2 switched on become 0x7, and switched off
        // again 0x5.
        if (IQorReplayViewerControl* viewer = Viewer())
            viewer->SetFlags(on ? (viewer->GetFlags() | TBit) : (viewer->GetFlags() & ~TBit));
        return SQInteger(0);
    });
}

SQInteger ViewerAvailable(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        IQorReplayViewerControl* viewer = Viewer();
        return s->ReturnBool(viewer != nullptr && viewer->IsAvailable());
    });
}

SQInteger ViewerPlaybackSpeed(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        IQorReplayViewerControl* viewer = Viewer();
        // A result of 0 can mean a missing viewer as well as a speed of zero; ViewerAvailable
        // tells the two apart.
        return s->ReturnFloat(viewer != nullptr ? viewer->GetPlaybackSpeed() : 0.0f);
    });
}

SQInteger ViewerSetPlaybackSpeed(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const f32 speed = s->GetFloat("$1", 0.0f, false);
        if (IQorReplayViewerControl* viewer = Viewer())
            viewer->SetPlaybackSpeed(speed);
        return SQInteger(0);
    });
}

SQInteger ViewerScrubTo(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const f32 target = s->GetFloat("$1", 0.0f, false);
        IQorReplayViewerControl* viewer = Viewer();
        if (viewer == nullptr)
            return SQInteger(0);
        // Only the scrubbing bit is added; play and direction stay as they are, and nothing in
        // this native clears the bit again.
        viewer->SetFlags(viewer->GetFlags() | IQorReplayViewerControl::kScrubbing);
        const f32 start = viewer->GetClipStartTime();
        const f32 end = viewer->GetClipEndTime();
        const f32 atLeastStart = target > start ? target : start; // a NaN target goes to the start
        // Limits the target to the clip. With a clip from 10 to 20 seconds, 5 gives 10, 14 stays
        // 14 and 25 gives 20. The end is applied last, so it wins should the start ever lie beyond
        // it.
        viewer->SetScrubTarget(atLeastStart < end ? atLeastStart : end);
        return SQInteger(0);
    });
}

SQInteger ViewerSelectClip(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 clip = s->GetInteger("$1", 0, false);
        if (IQorReplayViewerControl* viewer = Viewer())
            viewer->SelectClip(clip);
        return SQInteger(0);
    });
}

SQInteger ViewerSetFocusedPlayer(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 slot = LobbySlotArg(s, Lobby());
        if (IQorReplayViewerControl* viewer = Viewer())
            viewer->SetFocusedPlayer(slot);
        return SQInteger(0);
    });
}

SQInteger ViewerCameraMode(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        IQorReplayViewerControl* viewer = Viewer();
        if (viewer == nullptr)
            return s->ReturnInteger(0);
        const u32 camera = viewer->GetCameraFlags();
        // Two bits, 0x01 and 0x10, are judged together, and this combination is decided first:
        // 0x01 set without 0x10 is mode 3, whatever the other flags say.
        if ((camera & 0x11) == 0x01)
            return s->ReturnInteger(3);
        // The flag alone is not enough; an entity must also be set, where -1 stands for none. With
        // the flag on but no entity, the camera counts as not following.
        const bool following = (camera & IQorReplayViewerControl::kCameraFollowing) != 0 &&
                               viewer->GetFollowedEntity() != -1;
        // Both bits set gives 2 and anything else here gives 0, provided the camera is free or
        // following; without either, the mode is 1. So 0x11 while following is 2, 0x10 while
        // following is 0, and 0x11 with neither is 1.
        if ((viewer->GetFlags() & IQorReplayViewerControl::kFreeCamera) != 0 || following)
            return s->ReturnInteger((camera & 0x11) == 0x11 ? 2 : 0);
        return s->ReturnInteger(1);
    });
}

SQInteger ViewerSetCameraMode(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 mode = s->GetInteger("$1", 0, false);
        // Modes 1 to 3 pass and everything else, such as -1 or 7, becomes 0. The range is tested
        // on the 64-bit value because the cast alone would cut 4294967297 down to 1.
        if (IQorReplayViewerControl* viewer = Viewer())
            viewer->SetCameraMode(mode >= 1 && mode <= 3 ? static_cast<u32>(mode) : 0u);
        return SQInteger(0);
    });
}

SQInteger ViewerPathsMode(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        IQorReplayViewerControl* viewer = Viewer();
        if (viewer == nullptr || (viewer->GetFlags() & IQorReplayViewerControl::kPaths) == 0)
            return s->ReturnInteger(0);
        const f32 range = viewer->GetPathsRange();
        // The mode is not stored but derived from the range: up to 1 is mode 1, up to 3 is mode 2,
        // and more is mode 3. These limits must stay in step with the ranges that
        // ViewerSetPathsMode writes.
        return s->ReturnInteger(range <= 1.0f ? 1 : (range <= 3.0f ? 2 : 3));
    });
}

SQInteger ViewerSetPathsMode(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 mode = s->GetInteger("$1", 0, false);
        IQorReplayViewerControl* viewer = Viewer();
        if (viewer == nullptr)
            return SQInteger(0);
        // Mode 1 writes 1, mode 3 writes 10 and all others write 3, which ViewerPathsMode reads
        // back as 1, 3 and 2. A positive mode outside the three, such as 5, therefore reads back
        // as 2.
        const f32 range = mode == 1 ? 1.0f : (mode == 3 ? 10.0f : 3.0f);
        viewer->SetPathsRange(range);
        // Zero or a negative mode only clears the bit; the range has already been set to 3 by
        // then, but ViewerPathsMode checks the bit first and reports 0.
        viewer->SetFlags(mode > 0 ? (viewer->GetFlags() | IQorReplayViewerControl::kPaths)
                                  : (viewer->GetFlags() & ~IQorReplayViewerControl::kPaths));
        return SQInteger(0);
    });
}

using V = IQorReplayViewerControl;

// Ties a script name to its native. The name is a plain pointer, so it has to outlive the table,
// as the string literals below do.
struct SLobbyNative
{
    const char* name;
    SQFUNCTION function;
};

// A lobby native can be found only if it is listed here, under the exact name scripts use. For
// viewer flags the query and its setter must name the same bit; play and pause are one template on
// kPlaying with the value fixed to true or false, so they ignore arguments.
constexpr SLobbyNative kLobbyNatives[] = {
    {"insession", &InSession},
    {"primary_user_slot", &PrimaryUserSlot},
    {"isdummy", &IsDummy},
    {"smite", &Smite},
    {"add_dummy", &AddDummy},
    {"invite_players", &InvitePlayers},
    {"setready", &SetReady},
    {"lockentrants", &LockEntrants},
    {"can_view_profile", &CanViewProfile},
    {"set_lobby_view_profile_for", &SetLobbyViewProfileFor},
    {"login_index", &LoginIndex},
    {"login_index_to_slot", &LoginIndexToSlot},
    {"playermuted", &PlayerMuted},
    {"setplayermuted", &SetPlayerMuted},
    {"toggleplayermuted", &TogglePlayerMuted},
    {"xb1_profile_card", &ProfileCard},
    {"peerisowner", &PeerIsOwner},
    {"peertoslot", &PeerToSlot},
    {"slotavailable", &SlotAvailableNative},
    {"entrantpeer", &EntrantPeer},
    {"hostpeer", &HostPeer},
    {"entrantvalid", &EntrantValid},
    {"entrantinvalid", &EntrantInvalid},
    {"entrantslot", &EntrantSlot},
    {"setentrantslot", &SetEntrantSlot},
    {"entrantslimit", &EntrantsLimit},
    {"entrantdisplayname", &EntrantDisplayName},
    {"ispartymember", &IsPartyMember},
    {"ispartyleader", &IsPartyLeader},
    {"entrantpartyid", &EntrantPartyId},
    {"private_settings_change", &PrivateSettingsChange},
    {"viewer_available", &ViewerAvailable},
    {"viewer_select_clip", &ViewerSelectClip},
    {"viewer_set_focused_player", &ViewerSetFocusedPlayer},
    {"viewer_playing", &ViewerFlag<V::kPlaying>},
    {"viewer_reversed", &ViewerFlag<V::kReversed>},
    {"viewer_playbackspeed", &ViewerPlaybackSpeed},
    {"viewer_play", &SetViewerFlag<V::kPlaying, false, true>},
    {"viewer_pause", &SetViewerFlag<V::kPlaying, false, false>},
    {"viewer_setreversed", &SetViewerFlag<V::kReversed, true>},
    {"viewer_setplaybackspeed", &ViewerSetPlaybackSpeed},
    {"viewer_scrub_to", &ViewerScrubTo},
    {"viewer_camera_mode", &ViewerCameraMode},
    {"viewer_set_camera_mode", &ViewerSetCameraMode},
    {"viewer_smarttags_enabled", &ViewerFlag<V::kSmartTags>},
    {"viewer_fx_enabled", &ViewerFlag<V::kEffects>},
    {"viewer_input_enabled", &ViewerFlag<V::kInput>},
    {"viewer_rawframes_enabled", &ViewerFlag<V::kRawFrames>},
    {"viewer_performance_enabled", &ViewerFlag<V::kPerformance>},
    {"viewer_paths_mode", &ViewerPathsMode},
    {"viewer_set_smarttags_enabled", &SetViewerFlag<V::kSmartTags, true>},
    {"viewer_set_fx_enabled", &SetViewerFlag<V::kEffects, true>},
    {"viewer_set_input_enabled", &SetViewerFlag<V::kInput, true>},
    {"viewer_set_rawframes_enabled", &SetViewerFlag<V::kRawFrames, true>},
    {"viewer_set_performance_enabled", &SetViewerFlag<V::kPerformance, true>},
    {"viewer_set_paths_mode", &ViewerSetPathsMode},
};
} // namespace

// Covers the natives of the general namespace whose bodies live here because they work on the
// front end's user. They are kept out of the lobby table, so neither lookup finds the other's
// names. Matching is exact and case-sensitive, the name must not be null, and an unknown name
// gives null for the caller to handle.
SQFUNCTION FindFrontEndGeneralNativeBody(const char* name)
{
    if (std::strcmp(name, "purchaseitem") == 0)
        return &PurchaseItem;
    if (std::strcmp(name, "refreshitempurchasecatalog") == 0)
        return &RefreshItemCatalog;
    if (std::strcmp(name, "set_view_profile_for") == 0)
        return &SetViewProfileFor;
    if (std::strcmp(name, "is_local_party") == 0)
        return &IsLocalParty;
    if (std::strcmp(name, "setgameavailable") == 0)
        return &SetGameAvailable;
    if (std::strcmp(name, "setgamenotavailable") == 0)
        return &SetGameNotAvailable;
    return nullptr;
}

SQFUNCTION FindLobbyNativeBody(const char* name)
{
    // The search runs in table order, so with a repeated name the first entry would win and the
    // later one would never be reached.
    for (const SLobbyNative& native : kLobbyNatives)
        if (std::strcmp(native.name, name) == 0)
            return native.function;
    return nullptr;
}
} // namespace NZyrEngine
