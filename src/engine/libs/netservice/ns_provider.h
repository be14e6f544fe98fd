#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "netservice/online_id.h"

namespace NZyrEngine
{
class CAllocator;
class CBroadcaster;
class CNSSocial;
class CNSUser;
class CTcpBroadcaster;
class CURIContainer;

// The net-service provider: the plug-in module that speaks to the platform's
// online service, and the program's side of it. The module is loaded by name
// and its entries are called by name; a missing entry is reported ("Method
// '%s' is unimplemented ...") and answered with a fixed default. The provider
// keeps the process's online users (up to four, in creation order), the
// login service connection (the "login" named peer of the TCP broadcaster)
// and the session token that an accepted login hands out. Process globals;
// the caller holds the module handle and passes it in. Main thread only.
class CNSProvider
{
public:
    static constexpr u64 kMaxUsers = 4;

    // Unloads a loaded module (destroying every user) and loads the named one into *module; 0, or the code of
    // "Failed to load net service provider '%s'".
    static ErrCode Load(void** module, const char* name);
    // Destroys every user and unloads *module, which becomes null.
    static void Shutdown(void** module);
    // The entry name of module: 0, or the reported-to-be code of a null module or a missing entry.
    static ErrCode FindMethod(void* module, void** entry, const char* name);

    // ---- Entries ----

    static void InitGlobals(void* module, CAllocator* allocator);
    // A new user from the module for a platform user index, registered and stored; null when none was made.
    static CNSUser* CreateUser(void* module, u32 userIndex);
    static CSymbol64 GetProviderId(void* module);
    static bool AllowGuests(void* module);
    // The module's per-frame update with the frame's simulation step in microseconds and the game's context.
    static void Update(void* module, u64 microseconds, void* context);
    static bool IsModalUIVisible(void* module);
    // Polls the overlay; posts SNSProviderUIVisible or SNSProviderUIHidden on the local broadcaster on a change.
    static void UpdateModalUI(void* module);
    static void OpenURL(void* module, const char* url);
    static void* GetLeaderboards(void* module);
    static CNSSocial* GetSocial(void* module);
    // Samples per second of decoded voice (16-bit mono).
    static u64 GetVoipSampleRate(void* module);
    static void AudioStartRecording(void* module);
    static void AudioEndRecording(void* module);
    // Bytes of compressed voice ready.
    static u64 AudioDataAvailable(void* module);
    // Copies compressed voice; 0 without calling for a null buffer or no capacity.
    static u64 AudioRead(void* module, void* buffer, u64 capacity);
    // Decodes compressed voice into 16-bit samples; the bytes produced.
    static u64 AudioDecode(void* module, void* out, u64 capacity, const void* data, u64 size);

    // ---- Users ----

    static void DestroyUser(u32 userIndex);
    static void DestroyAllUsers();
    // The first slot whose user has that platform index, or -1.
    static i64 FindUserSlot(u32 userIndex);
    static CNSUser* FindUser(u32 userIndex);

    // ---- Login service ----

    // Remembers the broadcasters, completes the URI, listens for the session token and registers "login".
    static ErrCode SetupLogin(CBroadcaster* local, CTcpBroadcaster* login, CURIContainer* uri);
    // Removes the "login" named peer and the provider's listeners.
    static void DisconnectLogin();
    static CTcpBroadcaster* GetLoginBroadcaster();
    static bool HasLoginBroadcaster();
    static CBroadcaster* GetLocalBroadcaster();
    // The "login" peer's id, or the invalid TCP id.
    static u64 GetLoginPeer();
    static bool IsLoginConnected();
    static bool HasLoginPeer();
    static void SetUsersFolder(const char* path);
    static const char* GetUsersFolder();
    static const u8* GetSessionToken();
    static void Logout(const SNSOnlineId& id);
    static void RequestItemPurchase(const SNSOnlineId& id, const char* item);
    static void RefreshItemCatalog(const SNSOnlineId& id);
    // SNSLoginProfileResult: an accepted answer from the "login" peer gives the session token.
    static void HandleLoginProfileResult(u64 sender, const void* payload, u64 length);

    // ---- Platform hooks, constant here ----

    static bool IsUserPermitted(u32) { return true; }
    static bool CheckPlatformStatus(u32* reason);
    static void OnPlatformStateExit() {}

    // Forgets the broadcasters, the users folder and the overlay state (the users stay).
    static void ResetLoginState();
};

// Number of online users.
u64 GetNSUserCount();
// The user of slot i (null past the users and for i >= 4).
CNSUser* GetNSUser(u64 i);
// The first user whose online id matches.
CNSUser* FindNSUserByOnlineId(const SNSOnlineId& id);
// Copies a text with its NUL; 0.
ErrCode NSCopyString(char* destination, const char* source);
} // namespace NZyrEngine
