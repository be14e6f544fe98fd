/*
 * Calls the entries of a loaded plug-in module by name and holds the process-wide state that goes
 * with it: the users, two broadcasters and the session token. Calls into the module resolve their
 * entry through Entry and FindMethod and fall back to a neutral result when that fails. SetupLogin
 * belongs before CreateUser, because a new user is given the broadcasters stored at that moment.
 * An accepted login answer arrives through a TCP listener and fills the token, which later
 * requests to the login peer carry.
 */
#include "netservice/ns_provider.h"

#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "memory/allocator_set.h"
#include "netservice/login_messages.h"
#include "netservice/ns_user.h"
#include "netservice/platform_front_ends.h"
#include "netservice/plugin_loader.h"
#include "os/sys_module.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Filled slots are packed at the front: users[0] to users[count - 1] are set and the rest are
// null. CreateUser appends at count, and DestroyUser closes the gap to keep this true.
struct SProviderState
{
    CNSUser* users[CNSProvider::kMaxUsers] = {};
    u64 count = 0;
    CBroadcaster* local = nullptr;
    CTcpBroadcaster* login = nullptr;
    u8 sessionToken[16] = {};
    char usersFolder[512] = {};
    // Last overlay state seen by UpdateModalUI, 0 or 1, kept so that an event is posted on a
    // change and not on each poll.
    i32 modalVisible = 0;
};

SProviderState g_provider;
// The owner of the provider's own listeners.
char g_listenerOwner;

// Looks the entry up anew on each call, so no pointer outlives a change of module. The cast is
// unchecked: Fn must match the signature the module exports under that name. Failures are logged
// here, so callers just test for null.
template <class Fn> Fn Entry(void* module, const char* name)
{
    void* entry = nullptr;
    if (ReportError(CNSProvider::FindMethod(module, &entry, name), kLogError) != 0)
        return nullptr;
    return reinterpret_cast<Fn>(entry);
}

// Runs the destructor in place and returns the memory separately, so the user must come from
// memory that the current allocator can free.
void FreeUser(CNSUser* user)
{
    user->~CNSUser();
    GetCurrentAllocator()->Free(user);
}

void SendTokenAndId(u64 symbol, const SNSOnlineId& id, const char* text)
{
    if (g_provider.login == nullptr)
        return;
    SNSTokenAndId message;
    std::memcpy(message.token, g_provider.sessionToken, sizeof(message.token));
    message.id = id;
    // The text's terminating NUL is counted in its length: "abc" sends 4 bytes, an empty text 1
    // and a null text 0.
    g_provider.login->SendToNamedPeer(kLoginPeerName.Value(), symbol, &message, sizeof(message), text,
                                      text != nullptr ? std::strlen(text) + 1 : 0);
}

void OnLoginProfileResult(void*, const uintptr_t*, const void* payload, u64 length, u64, u64 sender)
{
    CNSProvider::HandleLoginProfileResult(sender, payload, length);
}
} // namespace

ErrCode CNSProvider::Load(void** module, const char* name)
{
    if (*module != nullptr)
    {
        // Users go first, since their objects were made by the module about to be unloaded.
        DestroyAllUsers();
        UnloadPluginModule(*module);
        *module = nullptr;
    }
    *module = LoadPluginModuleByName(name);
    if (*module == nullptr)
        return ZYR_RAISE(kCodeError, "Failed to load net service provider '%s'", name != nullptr ? name : "");
    return kOk;
}

void CNSProvider::Shutdown(void** module)
{
    if (*module == nullptr)
        return;
    DestroyAllUsers();
    UnloadPluginModule(*module);
    *module = nullptr;
    // The next module starts as hidden, so no hidden event is posted for an overlay that was
    // showing at shutdown.
    g_provider.modalVisible = 0;
}

ErrCode CNSProvider::FindMethod(void* module, void** entry, const char* name)
{
    *entry = nullptr;
    if (module == nullptr)
        return ZYR_RAISE(kCodeError, "Net service provider not initialized");
    *entry = CSysModule::GetProcAddress(module, name);
    if (*entry != nullptr)
        return kOk;
    char folder[kSysPathCapacity];
    char file[kSysPathCapacity];
    // The folder buffer is read only when this lookup succeeded; otherwise the message shows the
    // bare file name.
    const bool hasFolder = CSysModule::GetModuleDirectory(module, folder) >= 0;
    CSysModule::GetModuleFileName(module, file);
    return ZYR_RAISE(kCodeError, "Method '%s' is unimplemented for net service provider '%s%s%s'", name,
                     hasFolder ? folder : "", hasFolder ? "/" : "", file);
}

void CNSProvider::InitGlobals(void* module, CAllocator* allocator)
{
    // The modules take the allocator untyped.
    if (auto entry = Entry<void (*)(void*)>(module, "InitGlobals"))
        entry(allocator);
}

CNSUser* CNSProvider::CreateUser(void* module, u32 userIndex)
{
    auto entry = Entry<CNSUser* (*)(CBroadcaster*, CTcpBroadcaster*, u32)>(module, "CreateUser");
    // The limit is checked before the module is asked, so a fifth user is refused without creating
    // an object that would have no slot.
    if (entry == nullptr || g_provider.count >= kMaxUsers)
        return nullptr;
    CNSUser* user = entry(g_provider.local, g_provider.login, userIndex);
    if (user == nullptr)
        return nullptr;
    g_provider.users[g_provider.count++] = user;
    user->RegisterHandlers(g_provider.sessionToken);
    return user;
}

CSymbol64 CNSProvider::GetProviderId(void* module)
{
    auto entry = Entry<u64 (*)()>(module, "ProviderID");
    return entry != nullptr ? CSymbol64(entry()) : CSymbol64();
}

bool CNSProvider::AllowGuests(void* module)
{
    auto entry = Entry<i32 (*)()>(module, "AllowGuests");
    return entry != nullptr && entry() != 0;
}

void CNSProvider::Update(void* module, u64 microseconds, void* context)
{
    if (auto entry = Entry<void (*)(u64, void*)>(module, "Update"))
        entry(microseconds, context);
}

bool CNSProvider::IsModalUIVisible(void* module)
{
    // Tested before Entry because this is polled: going on with a null module would log an error
    // each time.
    if (module == nullptr)
        return false;
    auto entry = Entry<i32 (*)()>(module, "ModalUIVisible");
    return entry != nullptr && entry() != 0;
}

void CNSProvider::UpdateModalUI(void* module)
{
    // A null module reads as hidden, so after a failed Load an overlay last seen as showing still
    // gets its hidden event.
    const i32 visible = IsModalUIVisible(module) ? 1 : 0;
    if (visible == g_provider.modalVisible)
        return;
    g_provider.modalVisible = visible;
    if (g_provider.local != nullptr)
    {
        const CSymbol64 message = visible != 0 ? kMsgProviderUIVisible : kMsgProviderUIHidden;
        g_provider.local->PostLocalEvent(message.Value(),
                                         visible != 0 ? "SNSProviderUIVisible" : "SNSProviderUIHidden", nullptr, 0);
    }
}

void CNSProvider::OpenURL(void* module, const char* url)
{
    if (auto entry = Entry<void (*)(const char*)>(module, "OpenURL"))
        entry(url);
}

void* CNSProvider::GetLeaderboards(void* module)
{
    auto entry = Entry<void* (*)()>(module, "Leaderboards");
    return entry != nullptr ? entry() : nullptr;
}

CNSSocial* CNSProvider::GetSocial(void* module)
{
    auto entry = Entry<CNSSocial* (*)()>(module, "Social");
    return entry != nullptr ? entry() : nullptr;
}

u64 CNSProvider::GetVoipSampleRate(void* module)
{
    auto entry = Entry<u64 (*)()>(module, "VoipSampleRate");
    return entry != nullptr ? entry() : 0;
}

void CNSProvider::AudioStartRecording(void* module)
{
    if (auto entry = Entry<void (*)()>(module, "AudioStartRecording"))
        entry();
}

void CNSProvider::AudioEndRecording(void* module)
{
    if (auto entry = Entry<void (*)()>(module, "AudioEndRecording"))
        entry();
}

u64 CNSProvider::AudioDataAvailable(void* module)
{
    auto entry = Entry<u64 (*)()>(module, "AudioDataAvailable");
    return entry != nullptr ? entry() : 0;
}

u64 CNSProvider::AudioRead(void* module, void* buffer, u64 capacity)
{
    if (buffer == nullptr || capacity == 0)
        return 0;
    auto entry = Entry<u64 (*)(void*, u64)>(module, "AudioRead");
    return entry != nullptr ? entry(buffer, capacity) : 0;
}

u64 CNSProvider::AudioDecode(void* module, void* out, u64 capacity, const void* data, u64 size)
{
    auto entry = Entry<u64 (*)(void*, u64, const void*, u64)>(module, "AudioDecode");
    return entry != nullptr ? entry(out, capacity, data, size) : 0;
}

// Removes one user per call, the first with that index. Later users shift down, so slot numbers
// held by callers go out of date.
void CNSProvider::DestroyUser(u32 userIndex)
{
    const i64 slot = FindUserSlot(userIndex);
    if (slot < 0)
        return;
    FreeUser(g_provider.users[slot]);
    g_provider.users[slot] = nullptr;
    // Swaps the emptied slot to the end, keeping creation order. With users A, B, C and slot 1
    // freed, the array goes from A, null, C, null to A, C, null, null, and count from 3 to 2.
    for (u64 i = static_cast<u64>(slot); i + 1 < kMaxUsers; ++i)
        std::swap(g_provider.users[i], g_provider.users[i + 1]);
    --g_provider.count;
    // The last user to go takes the token with it, so a later user does not begin with the earlier
    // login.
    if (g_provider.count == 0)
        std::memset(g_provider.sessionToken, 0, sizeof(g_provider.sessionToken));
}

void CNSProvider::DestroyAllUsers()
{
    for (CNSUser*& user : g_provider.users)
    {
        if (user != nullptr)
            FreeUser(user);
        user = nullptr;
    }
    std::memset(g_provider.sessionToken, 0, sizeof(g_provider.sessionToken));
    g_provider.count = 0;
}

i64 CNSProvider::FindUserSlot(u32 userIndex)
{
    for (u64 i = 0; i < g_provider.count; ++i)
        if (g_provider.users[i] != nullptr && g_provider.users[i]->GetUserIndex() == userIndex)
            return static_cast<i64>(i);
    return -1;
}

CNSUser* CNSProvider::FindUser(u32 userIndex)
{
    const i64 slot = FindUserSlot(userIndex);
    return slot >= 0 ? g_provider.users[slot] : nullptr;
}

ErrCode CNSProvider::SetupLogin(CBroadcaster* local, CTcpBroadcaster* login, CURIContainer* uri)
{
    g_provider.local = local;
    g_provider.login = login;
    if (login == nullptr)
        return kOk;
    // Clears this owner's earlier listeners first, so a repeated setup on the same broadcaster
    // does not handle each answer twice.
    login->RemoveListenersOf(&g_listenerOwner);
    SBroadcastCallback callback;
    callback.owner = &g_listenerOwner;
    callback.handler[0] = 1;
    callback.adapter = &OnLoginProfileResult;
    login->AddListener(kMsgLoginProfileResult.Value(), callback);
    // Without an address the login service is not reached (the broadcaster still carries other services).
    if (uri != nullptr)
    {
        CompleteServiceUri(uri);
        login->AddNamedPeer(kLoginPeerName.Value(), 0, *uri);
    }
    return kOk;
}

// The broadcaster pointer stays stored, so HasLoginBroadcaster remains true afterwards. Call this
// before ResetLoginState, which clears the pointer needed here and does not remove the named peer
// itself.
void CNSProvider::DisconnectLogin()
{
    if (g_provider.login == nullptr)
        return;
    g_provider.login->RemoveNamedPeer(kLoginPeerName.Value());
    g_provider.login->RemoveListenersOf(&g_listenerOwner);
}

CTcpBroadcaster* CNSProvider::GetLoginBroadcaster()
{
    return g_provider.login;
}

bool CNSProvider::HasLoginBroadcaster()
{
    return g_provider.login != nullptr;
}

CBroadcaster* CNSProvider::GetLocalBroadcaster()
{
    return g_provider.local;
}

u64 CNSProvider::GetLoginPeer()
{
    if (g_provider.login == nullptr)
        return STcpPeerId::Invalid().Value();
    return g_provider.login->FindNamedPeer(kLoginPeerName.Value()).Value();
}

bool CNSProvider::IsLoginConnected()
{
    return g_provider.login != nullptr && g_provider.login->IsPeerConnected(STcpPeerId(GetLoginPeer()));
}

bool CNSProvider::HasLoginPeer()
{
    return g_provider.login != nullptr && g_provider.login->HasNamedPeer(kLoginPeerName.Value());
}

void CNSProvider::SetUsersFolder(const char* path)
{
    CopyFixedString(g_provider.usersFolder, sizeof(g_provider.usersFolder), path);
}

const char* CNSProvider::GetUsersFolder()
{
    return g_provider.usersFolder;
}

const u8* CNSProvider::GetSessionToken()
{
    // Points at the live 16 bytes and is not a copy: a later login or the removal of the last user
    // changes them.
    return g_provider.sessionToken;
}

void CNSProvider::Logout(const SNSOnlineId& id)
{
    SendTokenAndId(kMsgLogout.Value(), id, nullptr);
}

void CNSProvider::RequestItemPurchase(const SNSOnlineId& id, const char* item)
{
    SendTokenAndId(kMsgItemPurchaseRequest.Value(), id, item != nullptr ? item : "");
}

void CNSProvider::RefreshItemCatalog(const SNSOnlineId& id)
{
    SendTokenAndId(kMsgItemPurchaseCatalogRefresh.Value(), id, nullptr);
}

void CNSProvider::HandleLoginProfileResult(u64 sender, const void* payload, u64 length)
{
    // Drops answers too short to hold the struct, which the copy below would read past, and those
    // whose sender is not the current login peer. Longer payloads are accepted and their extra
    // bytes ignored.
    if (length < sizeof(SNSLoginProfileResult) || g_provider.login == nullptr || sender != GetLoginPeer())
        return;
    SNSLoginProfileResult message;
    std::memcpy(&message, payload, sizeof(message));
    // Any other result leaves an earlier token in place.
    if (message.result == kLoginAccepted)
        std::memcpy(g_provider.sessionToken, message.token, sizeof(g_provider.sessionToken));
}

bool CNSProvider::CheckPlatformStatus(u32* reason)
{
    return CPlatformUsers::CheckStatus(reason);
}

void CNSProvider::ResetLoginState()
{
    if (g_provider.login != nullptr)
        g_provider.login->RemoveListenersOf(&g_listenerOwner);
    g_provider.local = nullptr;
    g_provider.login = nullptr;
    g_provider.usersFolder[0] = '\0';
    g_provider.modalVisible = 0;
}

u64 GetNSUserCount()
{
    return g_provider.count;
}

CNSUser* GetNSUser(u64 i)
{
    // Bounded by the array size and not by count. Slots past the last user are null, so index 3
    // with two users gives null.
    return i < CNSProvider::kMaxUsers ? g_provider.users[i] : nullptr;
}

CNSUser* FindNSUserByOnlineId(const SNSOnlineId& id)
{
    for (u64 i = 0; i < g_provider.count; ++i)
        if (g_provider.users[i] != nullptr && g_provider.users[i]->GetOnlineId().Matches(id))
            return g_provider.users[i];
    return nullptr;
}

ErrCode NSCopyString(char* destination, const char* source)
{
    std::strcpy(destination, source);
    return kOk;
}
} // namespace NZyrEngine
