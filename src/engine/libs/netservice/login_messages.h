#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "netservice/online_id.h"

namespace NZyrEngine
{
// Messages between the program and the login service (fixed parts; little-endian, packed). Each is identified on
// the wire by the symbol of its name.
inline constexpr CSymbol64 kLoginPeerName = ZYR_SYM("login");
inline constexpr CSymbol64 kMsgLoginRequest = ZYR_SYM("SNSLoginRequest");
inline constexpr CSymbol64 kMsgLoginProfileResult = ZYR_SYM("SNSLoginProfileResult");
inline constexpr CSymbol64 kMsgLoginResult = ZYR_SYM("SNSLoginResult");
inline constexpr CSymbol64 kMsgLogout = ZYR_SYM("SNSLogout");
inline constexpr CSymbol64 kMsgRefreshProfile = ZYR_SYM("SNSRefreshProfile");
inline constexpr CSymbol64 kMsgRefreshProfileResult = ZYR_SYM("SNSRefreshProfileResult");
inline constexpr CSymbol64 kMsgUpdateProfile = ZYR_SYM("SNSUpdateProfile");
inline constexpr CSymbol64 kMsgItemPurchaseRequest = ZYR_SYM("SNSItemPurchaseRequest");
inline constexpr CSymbol64 kMsgItemPurchaseCatalogRefresh = ZYR_SYM("SNSItemPurchaseCatalogRefresh");
inline constexpr CSymbol64 kMsgProviderUIVisible = ZYR_SYM("SNSProviderUIVisible");
inline constexpr CSymbol64 kMsgProviderUIHidden = ZYR_SYM("SNSProviderUIHidden");

// Result codes of the login service and the one the client sets itself.
constexpr u8 kLoginAccepted = 9;
constexpr u8 kLoginCryptError = 2;
constexpr u8 kLoginUnpackFailed = 8;

// Largest inflated profile pair a login answer may announce (both texts and the NUL between them). The login
// service's documents are capped at 16 MiB; the pair may be twice that.
constexpr u64 kMaxLoginProfilesSize = 32ull << 20;

#pragma pack(push, 1)
// Login service -> client: the answer to a login; the tail is zlib data of "rw-profile\0ro-profile".
struct SNSLoginProfileResult
{
    u8 token[16];
    SNSOnlineId id;
    u32 staleInventory;
    u8 result;
    u8 pad[3];
    u64 inflatedSize;
};
static_assert(sizeof(SNSLoginProfileResult) == 48);

// Posted locally: how a login ended.
struct SNSLoginResult
{
    SNSOnlineId id;
    u32 staleInventory;
    u8 result;
    u8 pad[3];
};
static_assert(sizeof(SNSLoginResult) == 24);

// Client -> login service: a token and an id (logout, item requests, profile update).
struct SNSTokenAndId
{
    u8 token[16];
    SNSOnlineId id;
};
static_assert(sizeof(SNSTokenAndId) == 32);

// Client -> login service: asks for the read-only profile again (kind 1).
struct SNSRefreshProfile
{
    u8 token[16];
    SNSOnlineId id;
    u32 kind;
    u8 zero[4];
};
static_assert(sizeof(SNSRefreshProfile) == 40);

// Login service -> client: the read-only profile's JSON text and its NUL follow.
struct SNSRefreshProfileResult
{
    SNSOnlineId id;
    u32 unused;
    u8 result;
    u8 pad[3];
};
static_assert(sizeof(SNSRefreshProfileResult) == 24);

// Client -> login service: our providers' login request. The secret is a typed password (kind 0) or the 32-byte
// token remembered from an earlier login (kind 1).
struct SNSLoginRequest
{
    SNSOnlineId id;
    char name[64];
    u8 secret[32];
    u32 secretSize;
    u32 secretKind;
};
static_assert(sizeof(SNSLoginRequest) == 120);
#pragma pack(pop)
} // namespace NZyrEngine
