// Stand-in net-service provider. netprov_main is the game's own service
// ("ZYR"): users sign in with a name and a secret, which the provider sends
// to the login service; local guests may join. netprov_alt is the demo
// service ("Demo"): no credentials. Both capture a 16,000 Hz tone as their
// microphone, pass voice as plain 16-bit PCM, show an overlay for one second
// after OpenURL and offer no leaderboards. Accounts are the platform's
// (svc_users); the user class derives from the program's online user and the party from its party class.
// netprov_main also opens the stand-in of the login service (login_standin.h) when the host sets it up.
#include "game/qorvale/plugins/plugin_common.h"
#if !defined(ZYR_PROVIDER_DEMO)
#include "game/qorvale/plugins/login_standin.h"
#endif
#include "netservice/login_messages.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace
{
using NZyrEngine::CBroadcaster;
using NZyrEngine::CTcpBroadcaster;
using NZyrEngine::ErrCode;
using NZyrEngine::f32;
using NZyrEngine::i16;
using NZyrEngine::i32;
using NZyrEngine::i64;
using NZyrEngine::u32;
using NZyrEngine::u64;
using NZyrEngine::u8;

#if defined(ZYR_PROVIDER_DEMO)
constexpr u64 kProviderWord = NZyrEngine::kProviderDemo;
constexpr NZyrEngine::CSymbol64 kProviderSymbol = ZYR_SYM("Demo");
constexpr i32 kNeedsCredentials = 0;
constexpr i32 kAllowGuests = 0;
#else
constexpr u64 kProviderWord = NZyrEngine::kProviderZyr;
constexpr NZyrEngine::CSymbol64 kProviderSymbol = ZYR_SYM("ZYR");
constexpr i32 kNeedsCredentials = 1;
constexpr i32 kAllowGuests = 1;
#endif

constexpr u64 kVoiceSampleRate = 16000;
constexpr f32 kToneHz = 440.0f;
constexpr u64 kOverlayMicroseconds = 1000000;

// A user of this provider: keeps the credentials and sends the login request.
class CProviderUser final : public NZyrEngine::CNSUser
{
public:
    CProviderUser(CBroadcaster* local, CTcpBroadcaster* login, u32 userIndex)
        : CNSUser(local, login, userIndex, kProviderWord, -1)
    {
    }

    i64 DoSetCredentials(const char* name, const u8* secret, u64 secretSize, i32 savedToken) override
    {
        std::memset(m_loginName, 0, sizeof(m_loginName));
        std::strncpy(m_loginName, name != nullptr ? name : "", sizeof(m_loginName) - 1);
        m_secretSize = secretSize < sizeof(m_secret) ? static_cast<u32>(secretSize) : sizeof(m_secret);
        std::memset(m_secret, 0, sizeof(m_secret));
        if (secret != nullptr)
            std::memcpy(m_secret, secret, m_secretSize);
        m_secretKind = savedToken != 0 ? 1 : 0;
        return 0;
    }

    i64 DoLogin() override
    {
        NZyrEngine::SNSLoginRequest request = {};
        request.id = GetOnlineId();
        std::memcpy(request.name, m_loginName, sizeof(request.name));
        std::memcpy(request.secret, m_secret, sizeof(request.secret));
        request.secretSize = m_secretSize;
        request.secretKind = m_secretKind;
        SendToLogin(NZyrEngine::kMsgLoginRequest.Value(), &request, sizeof(request), nullptr, 0);
        PluginLog("DoLogin(%s, account %lld)", m_loginName, static_cast<long long>(request.id.account));
        return 0;
    }

    // The remembered token is the secret itself: the login service accepts either kind.
    void DoGetLoginToken(NZyrEngine::SNSLoginToken* token) override
    {
        std::memcpy(token->data, m_secret, sizeof(token->data));
        token->size = m_secretSize;
    }

    void DoUpdate() override { ++m_updates; }
    void OnProfileInteger(const char*, i64) override { ++m_profileCalls; }
    void OnProfileBool(const char*, bool) override { ++m_profileCalls; }
    void OnProfileReal(const char*, f32) override { ++m_profileCalls; }
    void OnProfileString(const char*, const char*) override { ++m_profileCalls; }
    i32 UsesOnlineName() override { return 0; }
    i32 NeedsCredentials() override { return kNeedsCredentials; }
    void OnProfileSent() override { ++m_profilesSent; }

private:
    char m_loginName[64] = {};
    u8 m_secret[32] = {};
    u32 m_secretSize = 0;
    u32 m_secretKind = 0;
    u64 m_updates = 0;
    u64 m_profileCalls = 0;
    u64 m_profilesSent = 0;
};

// A party of one: this provider has no friends service, so the player is never in a party with others and leads
// the lobby it plays in.
class CSoloParty final : public NZyrEngine::CNSSocial
{
public:
    void Reset() override { m_localUsers = 0; }
    void SetAvailability(const void*) override {}
    void AddLocalUser(u32 platformIndex) override
    {
        if (platformIndex < kMaxLocalUsers)
            m_localUsers |= 1u << platformIndex;
    }
    void RemoveLocalUser(u32 platformIndex) override
    {
        if (platformIndex < kMaxLocalUsers)
            m_localUsers &= ~(1u << platformIndex);
    }
    void CancelJoin() override { SetPartyLobbyId(-1); }
    bool IsInParty() override { return false; }
    i64 GetLeaderAccountId() override { return -1; }
    bool IsLeader() override { return true; }
    NZyrEngine::u64 GetPartyId() override { return 0; }
    void SetLobbyClosed(bool) override {}
    i64 GetMemberAccountId(u32) override { return -1; }
    void GetMemberInfo(NZyrEngine::SNSPartyMemberInfo* out, u32) override
    {
        std::memset(out, 0, sizeof(*out));
        out->account = -1;
        out->localIndex = -1;
    }
    NZyrEngine::CJson* GetUserData(u32 platformIndex, const void*) override
    {
        return (m_localUsers & (1u << (platformIndex & 31))) != 0 ? LocalUserData(platformIndex) : nullptr;
    }
    void SetLobby(i64 lobbyId) override
    {
        m_leaderLobbyId = lobbyId;
        SetPartyLobbyId(lobbyId);
    }
    void LeaveLobby() override { SetLobby(-1); }
    void LockEntrants(const char*, const void*) override {}
    void UnlockEntrants(const void*) override {}
    ErrCode Start(u32 flags) override
    {
        PluginLog("Social: start(%u)", flags);
        return 0;
    }
    void Stop() override { PluginLog("Social: stop"); }

private:
    u32 m_localUsers = 0;
};

struct SProviderState
{
    u64 updates = 0;
    u64 microseconds = 0;
    u64 overlayLeft = 0;
    bool recording = false;
    u64 recordedSamples = 0;
    u64 readSamples = 0;
    ~SProviderState()
    {
        PluginLog("Update called %llu times over %llu us", static_cast<unsigned long long>(updates),
                  static_cast<unsigned long long>(microseconds));
    }
};

CSoloParty g_social;
SProviderState g_state;
} // namespace

extern "C"
{
    __attribute__((visibility("default"))) void InitGlobals(void* allocator)
    {
        PluginLog("InitGlobals(%s)", allocator != nullptr ? "allocator" : "null");
#if !defined(ZYR_PROVIDER_DEMO)
        PluginLog(StartLoginStandIn() ? "Login service open" : "Login service not opened: its address is taken");
#endif
    }

    __attribute__((visibility("default"))) NZyrEngine::CNSUser* CreateUser(CBroadcaster* local, CTcpBroadcaster* login,
                                                                           u32 userIndex)
    {
        void* memory = NZyrEngine::CNSUser::AllocateUser(sizeof(CProviderUser));
        if (memory == nullptr)
            return nullptr;
        PluginLog("CreateUser(%u)", userIndex);
        return new (memory) CProviderUser(local, login, userIndex);
    }

    __attribute__((visibility("default"))) u64 ProviderID()
    {
        return kProviderSymbol.Value();
    }

    __attribute__((visibility("default"))) i32 AllowGuests()
    {
        return kAllowGuests;
    }

    // Logs the first update; the count is logged when the module is unloaded. Runs the overlay's time and the
    // microphone.
    __attribute__((visibility("default"))) void Update(u64 microseconds, void* context)
    {
        if (g_state.updates == 0)
            PluginLog("Update(%llu us, %s) first frame", static_cast<unsigned long long>(microseconds),
                      context != nullptr ? "update table" : "no table");
        ++g_state.updates;
        g_state.microseconds += microseconds;
        g_state.overlayLeft = g_state.overlayLeft > microseconds ? g_state.overlayLeft - microseconds : 0;
        if (g_state.recording)
            g_state.recordedSamples += microseconds * kVoiceSampleRate / 1000000;
    }

    __attribute__((visibility("default"))) i32 ModalUIVisible()
    {
        return g_state.overlayLeft != 0 ? 1 : 0;
    }

    // Shows the platform's browser overlay for one second of updates.
    __attribute__((visibility("default"))) void OpenURL(const char* url)
    {
        PluginLog("OpenURL %s", url != nullptr ? url : "");
        g_state.overlayLeft = kOverlayMicroseconds;
    }

    __attribute__((visibility("default"))) void* Leaderboards()
    {
        return nullptr;
    }

    __attribute__((visibility("default"))) NZyrEngine::CNSSocial* Social()
    {
        return &g_social;
    }

    __attribute__((visibility("default"))) u64 VoipSampleRate()
    {
        return kVoiceSampleRate;
    }

    __attribute__((visibility("default"))) void AudioStartRecording()
    {
        g_state.recording = true;
    }

    __attribute__((visibility("default"))) void AudioEndRecording()
    {
        g_state.recording = false;
    }

    // Bytes of the tone recorded and not yet read (16-bit samples).
    __attribute__((visibility("default"))) u64 AudioDataAvailable()
    {
        return (g_state.recordedSamples - g_state.readSamples) * 2;
    }

    // Copies whole samples of the recorded tone.
    __attribute__((visibility("default"))) u64 AudioRead(void* buffer, u64 capacity)
    {
        const u64 samples = std::min(capacity / 2, g_state.recordedSamples - g_state.readSamples);
        i16* out = static_cast<i16*>(buffer);
        for (u64 i = 0; i < samples; ++i)
        {
            const u64 n = g_state.readSamples + i;
            const f32 phase = 2.0f * 3.14159265f * kToneHz * static_cast<f32>(n % kVoiceSampleRate) /
                              static_cast<f32>(kVoiceSampleRate);
            out[i] = static_cast<i16>(8000.0f * std::sin(phase));
        }
        g_state.readSamples += samples;
        return samples * 2;
    }

    // Voice travels as plain PCM: decoding copies whole samples.
    __attribute__((visibility("default"))) u64 AudioDecode(void* out, u64 capacity, const void* data, u64 size)
    {
        const u64 bytes = std::min(capacity, size) & ~1ull;
        if (out != nullptr && data != nullptr)
            std::memcpy(out, data, bytes);
        return bytes;
    }
}
