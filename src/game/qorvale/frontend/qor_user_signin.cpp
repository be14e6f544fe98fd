// The user object's sign-in: adding a player through the provider, the login request or the login screen,
// offline profiles, and the login service's answer with the remembered login.
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/player_names.h"
#include "game/qorvale/frontend/qor_user.h"

#include "json/json.h"
#include "netservice/login_messages.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"
#include "netservice/platform_front_ends.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Any other result counts as a failed login; the code below only picks a different notice text for
// it.
constexpr u8 kLoginResultSuccess = 9;
constexpr u8 kLoginResultCryptError = 2;
} // namespace

// The new player's platform index is its position in the list, and the slot is used only to bind
// its input.
void CQorUser::AddProviderPlayer(i32 slot)
{
    const u64 n = m_localUsers.size();
    SQorLocalUser local;
    local.platformIndex = static_cast<i32>(n);
    if (m_providerModule != nullptr)
    {
        local.user = CNSProvider::CreateUser(m_providerModule, static_cast<u32>(n));
        if (local.user != nullptr)
        {
            local.user->RefreshLoggedOn();
            // Copied after the refresh, so that the entry has an id even where only the stored one
            // is looked at.
            local.id = local.user->GetOnlineId();
        }
    }
    AddLocalUser(local);
    m_bindings.AddUser();
    // A negative slot is passed to Bind as it is, but the pad lookup needs a valid index and falls
    // back to 0.
    m_bindings.Bind(n, slot, m_padScanner.GetKnown(static_cast<u32>(slot < 0 ? 0 : slot)) != 0);
    // Comes last, because SignInPlayer looks the player up by index and ignores one that is not in
    // the list yet.
    SignInPlayer(n);
}

// Takes one of three ways: the login screen, a login request whose answer arrives in
// OnLoginResult, or an offline profile. Only the first player may open the login screen.
void CQorUser::SignInPlayer(u64 i)
{
    if (i >= m_localUsers.size())
        return;
    const bool primary = i == 0;
    CNSUser* user = m_localUsers[i].user;
    if (user != nullptr && user->NeedsCredentials() != 0)
    {
        (void)user->SetCredentials(m_profileName, m_savedCredential.bytes, m_savedCredential.length,
                                   m_savedPassword ? 1 : 0);
        // Without a remembered password the first player has to type one, so the sign-in stops
        // here. Further players go on with the credentials as they are.
        if (!m_savedPassword && primary)
        {
            if (m_state != kQorStateLoginScreen)
                EnterState(kQorStateLoginScreen);
            return;
        }
    }
    if (user != nullptr && !IsOffline() && m_providerModule != nullptr)
    {
        (void)user->Login();
        // The check keeps a second player's request from entering the pending state again.
        if (m_state != kQorStateLoginPending)
            EnterState(kQorStateLoginPending);
        return;
    }
    // Reached while online only if the user object or the provider module is missing, so the
    // reason for playing offline is recorded here.
    if (!IsOffline())
        m_offlineReason = m_services->IsInternetConnected() ? kQorOfflineServiceDown : kQorOfflineNoInternet;
    PrepareProfile(i);
    // Later players leave the state alone. The title is chosen when the session is offline but
    // could go online, the main menu in all other cases.
    if (primary && m_state != kQorStateMainMenu)
        EnterState(IsOffline() && CanGoOnline(false) ? kQorStateTitle : kQorStateMainMenu);
}

void CQorUser::PrepareProfile(u64 i)
{
    if (i >= m_localUsers.size())
        return;
    CNSUser* user = m_localUsers[i].user;
    // A user that is already offline keeps the profile it has.
    if (user == nullptr || user->IsOffline())
        return;
    // Offline players get a generated name, while a failed or missing login in online mode keeps
    // the user's own.
    const std::string name = IsOffline() ? CQorOfflineNames::Next() : std::string(user->GetName());
    user->LoadOfflineProfiles(m_defaultProfileRw, m_defaultProfileRo, name.c_str());
    // Has to follow the load, as it fills in only what the loaded profile lacks.
    ApplyOptionDefaults(user, &m_commonConfig);
}

// Reads each option with the configured value as its default and writes the result back. A value
// already in the profile survives, and a missing one becomes explicit.
void CQorUser::ApplyOptionDefaults(CNSUser* user, const CJson* commonConfig)
{
    if (user == nullptr)
        return;
    struct SOption
    {
        const char* profile;
        const char* fallback;
        // Selects the accessors: 'b' for a bool, 'r' for a real number, anything else for an
        // integer.
        char kind;
    };
    static constexpr SOption kOptions[] = {
        {"options|gameplay|instant_replays", "user_defaults|instant_replays", 'b'},
        {"options|gamepad|invert_camera", "user_defaults|gpinverted", 'b'},
        {"options|keyboard_mouse|inverted", "user_defaults|kbminverted", 'b'},
        {"options|keyboard_mouse|sensitivity", "user_defaults|kbmsensitivity", 'r'},
        {"options|gamepad|vibration", "user_defaults|gpvibration", 'b'},
        {"options|camera|shake", "user_defaults|camshake", 'b'},
        {"options|network|nocrossplay", "user_defaults|nocrossplay", 'b'},
        {"options|audio|voicemode", "user_defaults|audio|vmode", 'i'},
    };
    for (const SOption& option : kOptions)
    {
        if (option.kind == 'b')
        {
            const i32 def = commonConfig != nullptr ? commonConfig->GetBool(option.fallback, 0) : 0;
            user->SetProfileBool(option.profile, user->GetProfileBool(option.profile, def) != 0);
        }
        else if (option.kind == 'r')
        {
            // If the configuration says 2.5 and the profile has no sensitivity, 2.5 is stored; a
            // profile that holds 1.0 keeps it. Without a configuration the default is 0.
            const f32 def = commonConfig != nullptr ? commonConfig->GetFloat(option.fallback, 0.0f) : 0.0f;
            user->SetProfileReal(option.profile, user->GetProfileReal(option.profile, def));
        }
        else
        {
            const i64 def = commonConfig != nullptr ? commonConfig->GetInt(option.fallback, 0) : 0;
            user->SetProfileInteger(option.profile, user->GetProfileInteger(option.profile, def));
        }
    }
}

// Repeats the login for the players who are not logged in yet. Unlike SignInPlayer it changes no
// state and opens no screen.
void CQorUser::RetryLogins()
{
    // With no peer to answer there is no point in sending requests.
    if (!CNSProvider::HasLoginPeer())
        return;
    for (SQorLocalUser& local : m_localUsers)
    {
        if (local.user == nullptr || local.user->IsLoggedIn())
            continue;
        if (local.user->NeedsCredentials() != 0)
            (void)local.user->SetCredentials(m_profileName, m_savedCredential.bytes, m_savedCredential.length,
                                             m_savedPassword ? 1 : 0);
        (void)local.user->Login();
    }
}

// The payload must hold at least a whole SNSLoginResult. Success publishes the player to the party
// and remembers the login; failure falls back to an offline profile.
void CQorUser::OnLoginResult(const u8* payload)
{
    SNSLoginResult result;
    // Copied out because a byte pointer gives no guarantee of the alignment the struct needs.
    std::memcpy(&result, payload, sizeof(result));
    // The list size serves as "not found", and an answer for an unknown player is dropped below.
    u64 index = m_localUsers.size();
    for (u64 i = 0; i < m_localUsers.size(); ++i)
        if (m_localUsers[i].id.Matches(result.id) ||
            (m_localUsers[i].user != nullptr && m_localUsers[i].user->GetOnlineId().Matches(result.id)))
        {
            index = i;
            break;
        }
    if (index == m_localUsers.size())
        return;
    SQorLocalUser& local = m_localUsers[index];
    const bool active = static_cast<i64>(index) == m_activeUser;
    if (result.result == kLoginResultSuccess)
    {
        ApplyOptionDefaults(local.user, &m_commonConfig);
        if (m_party != nullptr)
        {
            // The player joins the party before its data is stored, because StoreUserPartyData
            // writes into data that the party hands out.
            if (CPlatformUsers::IsPrimaryUser(static_cast<u32>(local.platformIndex)))
                m_party->AddLocalUser(static_cast<u32>(local.platformIndex));
            StoreUserPartyData(index);
        }
        if (m_state != kQorStateMainMenu)
            EnterState(IsOffline() && CanGoOnline(false) ? kQorStateTitle : kQorStateMainMenu);
        if (result.staleInventory != 0)
            m_services->QueueNotice("login_notify_header", "login_notify_stale_inventory", kQorNoticeProfile,
                                    kQorNoticeSeconds);
        if (active && local.user != nullptr && local.user->NeedsCredentials() != 0)
        {
            SNSLoginToken token{};
            local.user->GetLoginToken(&token);
            // Capped to the size of the buffer; a longer token would be cut.
            const u32 length = token.size < kQorCredentialBytes ? token.size : kQorCredentialBytes;
            std::memcpy(m_savedCredential.bytes, token.data, length);
            m_savedCredential.length = length;
            // Just a mask of fixed length for the field, which says nothing about the real
            // password.
            std::strcpy(m_passwordField, "********");
            m_savedPassword = true;
            if (m_saveLogin && m_userSettings != nullptr)
            {
                // Two hex digits per byte and the terminator, so 3 bytes would take 7 characters.
                char hex[2 * kQorCredentialBytes + 1];
                CredentialToHex(m_savedCredential, hex);
                (void)m_userSettings->SetString("last_used_password", hex);
            }
        }
    }
    else if (m_state < 1000)
    {
        m_offlineReason = kQorOfflineLoginFailed;
        m_flags |= kQorFlagLoginFailed;
        m_services->QueueNotice("login_notify_header",
                                result.result == kLoginResultCryptError ? "user_crypt_error" : "user_login_failed",
                                kQorNoticeWarning, kQorNoticeSeconds);
        // A remembered password that was refused is dropped, so the next SignInPlayer opens the
        // login screen instead of sending it again.
        if (active && m_savedPassword)
        {
            m_passwordField[0] = '\0';
            m_savedPassword = false;
        }
        // The profile is prepared before the menu opens, so the player has one to go on with
        // offline.
        PrepareProfile(index);
        SetState(kQorStateMainMenu);
    }
    // Runs after success and failure alike, but only for the active player. With saving switched
    // off, a password stored earlier is removed as well.
    if (active && m_userSettings != nullptr)
    {
        (void)m_userSettings->SetString("last_used_profile", m_profileName);
        if (!m_saveLogin)
            (void)m_userSettings->Remove("last_used_password");
    }
}
} // namespace NZyrEngine
