#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CBroadcaster;
class CJson;

// A lobby registered with the platform's lobby service. The lobby calls it
// outside local mode; the answers come back as local events on the lobby's
// broadcaster: SNSLobbyRegistrationSuccess or SNSLobbyRegistrationFailure for
// Register, SNSLobbyAcceptPlayersSuccess or SNSLobbyAcceptPlayersFailure for
// AcceptPlayers.
class CNSPlatformLobby
{
public:
    virtual ~CNSPlatformLobby() = default;
    // Per frame (seconds).
    virtual void Update(f32 dt) = 0;
    // Registers the lobby with a region, version key and the host's settings.
    virtual void Register(CSymbol64 region, CSymbol64 versionKey, const CJson* settings) = 0;
    virtual void Unregister() = 0;
    // The lobby closes: nobody may be found or join any more.
    virtual void Close() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // Asks the service to accept the players of these player-session tokens.
    virtual void AcceptPlayers(u64 count, const u8 (*tokens)[16]) = 0;
    // Tells the service a player left.
    virtual void RemovePlayer(const u8 (&token)[16]) = 0;
};

// Our platform lobby: the online services' matchmaker keeps it. Registration
// carries the host's UDP port (the service takes the address the request came
// from); the service hands out the lobby id, accepts only the player-session
// tokens it issued for this lobby, and lists the lobby for finding until it is
// closed or locked.
class CNSServiceLobby final : public CNSPlatformLobby
{
public:
    // Answers go to broadcaster as local events; requests go to the provider's "matchmaker" named peer.
    explicit CNSServiceLobby(CBroadcaster* broadcaster);
    ~CNSServiceLobby() override;
    CNSServiceLobby(const CNSServiceLobby&) = delete;
    CNSServiceLobby& operator=(const CNSServiceLobby&) = delete;

    void Update(f32) override {}
    void Register(CSymbol64 region, CSymbol64 versionKey, const CJson* settings) override;
    void Unregister() override;
    void Close() override;
    void Lock() override;
    void Unlock() override;
    void AcceptPlayers(u64 count, const u8 (*tokens)[16]) override;
    void RemovePlayer(const u8 (&token)[16]) override;

    // The id the service gave, -1 before.
    i64 GetLobbyId() const { return m_lobbyId; }

private:
    static void OnRegistered(void* owner, const uintptr_t*, const void* payload, u64 length, u64 key, u64 sender);
    static void OnAccepted(void* owner, const uintptr_t*, const void* payload, u64 length, u64 key, u64 sender);
    void SendCommand(CSymbol64 message, u64 argument, const void* tail, u64 tailSize);

    CBroadcaster* m_broadcaster;
    i64 m_lobbyId = -1;
};

// Messages between our platform lobby and the matchmaker service.
inline constexpr CSymbol64 kMsgServiceLobbyRegister = ZYR_SYM("SNSServiceLobbyRegister");
inline constexpr CSymbol64 kMsgServiceLobbyRegistered = ZYR_SYM("SNSServiceLobbyRegistered");
inline constexpr CSymbol64 kMsgServiceLobbyCommand = ZYR_SYM("SNSServiceLobbyCommand");
inline constexpr CSymbol64 kMsgServiceLobbyAccept = ZYR_SYM("SNSServiceLobbyAccept");
inline constexpr CSymbol64 kMsgServiceLobbyAccepted = ZYR_SYM("SNSServiceLobbyAccepted");
} // namespace NZyrEngine
