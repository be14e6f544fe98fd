#pragma once

#include "base/types.h"
#include "json/json.h"
#include "json/json_traversal.h"
#include "netservice/online_id.h"

namespace NZyrEngine
{
class CBroadcaster;
class CTcpBroadcaster;
struct SBroadcastEnvelope;

// The token a provider remembers in place of a typed secret.
struct SNSLoginToken
{
    u8 data[32];
    u32 size;
    u32 reserved;
};

// One signed-in local player as the online services see it: its online
// identity, display name and two profiles, the read-write one the player
// changes (profile_rw.json) and the read-only one only the login service
// writes (profile_ro.json). The provider module derives from it, constructs it
// in its "CreateUser" entry and implements the virtual operations; the
// non-virtual members are the program's, exported to the modules. Profiles
// arrive with an accepted login, are mirrored to local files under the users
// folder, are refreshed on request, and read-write changes go to the login
// service at most once per frame. Main thread only.
class __attribute__((visibility("default"))) CNSUser
{
public:
    // Flag bits.
    static constexpr u32 kProfileDirty = 0x01;
    static constexpr u32 kHasCredentials = 0x02;
    static constexpr u32 kLoginPending = 0x04;
    static constexpr u32 kLoggedIn = 0x08;
    static constexpr u32 kGuestPrivilege = 0x10;
    static constexpr u32 kGuestIgnoresSignIn = 0x20;
    static constexpr u32 kOffline = 0x40;
    // Longest display name in characters.
    static constexpr u64 kMaxNameLength = 63;
    // Longest SNSUpdateProfile tail (profile text and its NUL) that fits one stream frame with its fixed part.
    static constexpr u64 kMaxProfileUpdateTail = 16336;

    // A user of a provider: the two broadcasters, the platform user index, the provider word and the account id
    // (-1: ask the platform).
    CNSUser(CBroadcaster* local, CTcpBroadcaster* login, u32 userIndex, u64 providerWord, i64 account);
    CNSUser(const CNSUser&) = delete;
    CNSUser& operator=(const CNSUser&) = delete;

    // ---- Provider operations (the module's) ----

    // Takes a name and a secret (typed, or a remembered token when savedToken is 1); 0 or an error code.
    virtual i64 DoSetCredentials(const char* name, const u8* secret, u64 secretSize, i32 savedToken) = 0;
    // Starts the login: the provider sends its login request to the login service; 0 or an error code.
    virtual i64 DoLogin() = 0;
    // The token to remember instead of a typed secret.
    virtual void DoGetLoginToken(SNSLoginToken* token) = 0;
    // Per-frame work.
    virtual void DoUpdate() = 0;
    // A profile value changed at a path.
    virtual void OnProfileInteger(const char* path, i64 value) = 0;
    virtual void OnProfileBool(const char* path, bool value) = 0;
    virtual void OnProfileReal(const char* path, f32 value) = 0;
    virtual void OnProfileString(const char* path, const char* value) = 0;
    // Not called by the program.
    virtual void ProviderReserved() {}
    // True when the text id is built from the online name instead of the account.
    virtual i32 UsesOnlineName() = 0;
    // Destroys without freeing; the provider frees the memory with the current allocator.
    virtual ~CNSUser();
    // True when the login needs a name and a secret.
    virtual i32 NeedsCredentials() = 0;
    // A dirty read-write profile was just sent.
    virtual void OnProfileSent() = 0;

    // ---- Identity ----

    u32 GetUserIndex() const { return m_userIndex; }
    u64 GetProviderWord() const { return m_provider; }
    // The account, or the platform's account of the user index when it is -1.
    i64 GetAccountId() const;
    // {provider word, account}.
    SNSOnlineId GetOnlineId() const;
    // The display name override when set, else the platform's online name (may be null).
    const char* GetOnlineID() const;
    // "<provider>|<online name>" or "<provider>|%016llx" of the account, at most 31 characters.
    void GetIdText(char (&out)[32]);
    // True for provider kind 0, the guest bit, or no account on either side.
    bool IsGuest() const;
    // Makes the user a guest with that account (privilege and sign-in bits too, except on PS4 and XB1).
    void SetGuest(i64 account);
    // Names a guest after the primary user with its slot digit in parentheses, unless the platform names it.
    void MakeGuestName(const CNSUser& primary);
    // The 16-byte login session token.
    const u8* GetSessionToken() const { return m_sessionToken; }
    // The display name override ("" when the platform names the user).
    const char* GetName() const { return m_name; }
    // Replaces the display name override (cut to 63 characters).
    void SetName(const char* name);
    u32 GetFlags() const { return m_flags; }

    // ---- State ----

    bool IsLoggedIn() const { return (m_flags & kLoggedIn) != 0; }
    bool IsOffline() const { return (m_flags & kOffline) != 0; }
    bool IsLoginPending() const { return (m_flags & kLoginPending) != 0; }
    void MarkProfileDirty() { m_flags |= kProfileDirty; }
    bool IsProfileDirty() const { return (m_flags & kProfileDirty) != 0; }
    // Asks the platform whether the user is signed in.
    void RefreshLoggedOn();
    // False for a guest that ignores the platform's sign-in, else the platform's signed-out flag.
    bool IsSignedOut() const;
    bool IsPlatformSignedOut() const;
    bool HasOnlinePrivilege() const { return true; }
    bool IsOnlineRestricted() const { return false; }
    void ShowProfileCard(i64) const {}

    // ---- Login ----

    // Takes the given session token and registers the user's listeners on the login broadcaster.
    void RegisterHandlers(const u8 (&token)[16]);
    // DoSetCredentials, and the credentials bit.
    i64 SetCredentials(const char* name, const u8* secret, u64 secretSize, i32 savedToken);
    // Leaves offline mode, DoLogin, then the login-pending bit.
    i64 Login();
    // Clears the record and asks the provider for its token.
    void GetLoginToken(SNSLoginToken* token);
    // Offline play: profiles from the local files, or from the defaults with the given name.
    void LoadOfflineProfiles(const CJson& defaultProfile, const CJson& defaultReadOnly, const char* name);

    // ---- Profiles ----

    CJson& GetProfile() { return m_profile; }
    CJson& GetReadOnlyProfile() { return m_readOnlyProfile; }
    // A value from the read-only profile when it has any value at the path, else from the read-write one.
    i32 GetProfileBool(const char* path, i32 def) const;
    i64 GetProfileInteger(const char* path, i64 def) const;
    f32 GetProfileReal(const char* path, f32 def) const;
    // Writes a read-write value when it differs, marks the profile dirty and tells the provider (not for guests).
    void SetProfileBool(const char* path, bool value);
    void SetProfileInteger(const char* path, i64 value);
    void SetProfileReal(const char* path, f32 value);
    // Offline: reloads the local read-only file. Online: asks the login service.
    void RefreshProfile();
    // Copies a tree into the read-only profile (values go to the provider) and saves the file.
    void MergeReadOnlyProfile(CJson* json);
    // Per frame: the provider's update, then a dirty read-write profile goes to the login service once.
    void Update();
    // The local file path of F ("" without a users folder).
    void GetLocalProfilePath(const char* file, char (&out)[512]) const;
    bool HasLocalProfileFile(const char* file) const;
    // 0 without a users folder; else the load's result.
    ErrCode LoadLocalProfileFile(CJson* json, const char* file) const;
    // Saves with failures reported.
    void SaveLocalProfileFile(const CJson& json, const char* file) const;

    // ---- For the provider modules ----

    // Sends a message to the login service ("login" named peer); nothing without a login broadcaster.
    void SendToLogin(u64 symbol, const void* fixed, u64 fixedSize, const void* tail, u64 tailSize) const;
    // Memory for a user object from the thread's current allocator (the provider frees it the same way).
    static void* AllocateUser(u64 size);

    // ---- Message handlers (public for tests and fuzzing) ----

    // SNSLoginProfileResult from sender.
    void HandleLoginProfileResult(u64 sender, const void* payload, u64 length);
    // SNSRefreshProfileResult from sender.
    void HandleRefreshProfileResult(u64 sender, const void* payload, u64 length);
    // The two answers as from the "login" peer (what the handlers do once the sender checked out).
    void ApplyLoginProfileResult(const void* payload, u64 length);
    void ApplyRefreshProfileResult(const void* payload, u64 length);

    // A traversal that forwards every copied scalar to the provider, unless the user is a guest.
    class CTraversal : public CJsonTraversal
    {
    public:
        explicit CTraversal(CNSUser* user) : m_user(user) {}
        void VisitBool(const char* dstPath, const char* srcPath) override;
        void VisitInteger(const char* dstPath, const char* srcPath) override;
        void VisitReal(const char* dstPath, const char* srcPath) override;
        void VisitString(const char* dstPath, const char* srcPath) override;

    private:
        CNSUser* m_user;
    };

protected:
    CJson m_profile;
    CJson m_readOnlyProfile;
    CBroadcaster* m_localBroadcaster;
    CTcpBroadcaster* m_loginBroadcaster;
    u8 m_sessionToken[16] = {};
    char m_name[64] = {};
    i64 m_account;
    u64 m_provider;
    u32 m_userIndex;
    u32 m_flags = 0;

private:
    // Inflates and parses the two profiles of an accepted login; 0 or the error code (reported by the caller).
    ErrCode UnpackLoginProfiles(const SNSOnlineId& id, const u8* tail, u64 tailSize, u64 inflatedSize);
    void PostLoginResult(const SNSOnlineId& id, u32 staleInventory, u8 result);
    bool IsFromLoginPeer(u64 sender) const;
    template <class TValue, class TSet, class TTell>
    void SetProfileValue(const char* path, TValue value, bool equal, TSet set, TTell tell);

    // The size of the last profile update refused as too large (reported once per size).
    u64 m_refusedUpdateSize = 0;
};
} // namespace NZyrEngine
