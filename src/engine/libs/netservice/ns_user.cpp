/*
 * Ties one local player's identity, state flags and two JSON profiles to the platform, the
 * provider's virtual operations, local files and the login service. RegisterHandlers has to run
 * before Login, because the login answer reaches the user through the listeners it adds. An
 * accepted answer replaces both profiles and the session token, saves the files and ends in a
 * local result event. Later edits go into the read-write profile and set a dirty bit, which Update
 * turns into a message and a file save; refreshes touch the read-only profile. Offline mode works
 * from the local files instead of the service.
 */
#include "netservice/ns_user.h"

#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text_string.h"
#include "io/compression.h"
#include "memory/allocator_set.h"
#include "netservice/login_messages.h"
#include "netservice/ns_provider.h"
#include "netservice/platform_front_ends.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace NZyrEngine
{
namespace
{
constexpr const char* kProfileFile = "profile_rw.json";
constexpr const char* kReadOnlyProfileFile = "profile_ro.json";

// The member function is a template argument, so each instantiation is a plain function that fits
// the adapter pointer. The cast of owner is unchecked: it has to be the CNSUser that MakeCallback
// stored.
template <void (CNSUser::*Handler)(u64, const void*, u64)>
void Dispatch(void* owner, const uintptr_t*, const void* payload, u64 length, u64, u64 sender)
{
    (static_cast<CNSUser*>(owner)->*Handler)(sender, payload, length);
}

SBroadcastCallback MakeCallback(CNSUser* user, SBroadcastCallback::Adapter adapter)
{
    SBroadcastCallback callback;
    callback.owner = user;
    callback.handler[0] = 1;
    callback.adapter = adapter;
    return callback;
}
} // namespace

CNSUser::CNSUser(CBroadcaster* local, CTcpBroadcaster* login, u32 userIndex, u64 providerWord, i64 account)
    : m_localBroadcaster(local), m_loginBroadcaster(login), m_account(account), m_provider(providerWord),
      m_userIndex(userIndex)
{
}

CNSUser::~CNSUser()
{
    // The listeners hold a raw pointer to this user, so a message arriving after destruction would
    // call into a dead object. The broadcaster therefore has to outlive the user.
    if (m_loginBroadcaster != nullptr)
        m_loginBroadcaster->RemoveListenersOf(this);
}

i64 CNSUser::GetAccountId() const
{
    // With -1 stored, the platform is asked on each call, so the answer can change over the user's
    // life and can itself be -1.
    return m_account != -1 ? m_account : CPlatformUsers::GetAccountID(m_userIndex);
}

SNSOnlineId CNSUser::GetOnlineId() const
{
    SNSOnlineId id;
    id.provider = m_provider;
    id.account = GetAccountId();
    return id;
}

const char* CNSUser::GetOnlineID() const
{
    return m_name[0] != '\0' ? m_name : CPlatformUsers::GetOnlineID(m_userIndex);
}

void CNSUser::GetIdText(char (&out)[32])
{
    // The guest bit wins over the kind, so a Steam guest reads "Guest|...". Steam with account
    // 0x1234 gives "Steam|0000000000001234", 22 characters; even "Unknown|" plus 16 digits fits,
    // while a long online name is cut by snprintf.
    const char* provider = ProviderName(ProviderSymbolOfWord(m_provider));
    if (UsesOnlineName() != 0)
    {
        const char* name = GetOnlineID();
        std::snprintf(out, sizeof(out), "%s|%s", provider, name != nullptr ? name : "");
    }
    else
        std::snprintf(out, sizeof(out), "%s|%016llx", provider, static_cast<unsigned long long>(GetAccountId()));
}

bool CNSUser::IsGuest() const
{
    if ((m_provider & kProviderKindMask) == 0 || (m_provider & kProviderGuestBit) != 0)
        return true;
    // A stored account is enough to be a full user even when the platform reports none for this
    // index.
    return m_account == -1 && CPlatformUsers::GetAccountID(m_userIndex) == -1;
}

void CNSUser::SetGuest(i64 account)
{
    // The bit is added and the kind stays: Steam 1 becomes 9, and masking with 7 below still
    // yields 1.
    m_provider |= kProviderGuestBit;
    m_account = account;
    const u64 kind = m_provider & kProviderKindMask;
    if (kind != kProviderPs4 && kind != kProviderXb1)
        m_flags |= kGuestPrivilege | kGuestIgnoresSignIn;
}

void CNSUser::MakeGuestName(const CNSUser& primary)
{
    // The platform's own name is tried first; the copied name with a suffix is the fallback when
    // that leaves the name empty.
    SetName(CPlatformUsers::GetOnlineID(m_userIndex));
    if (m_name[0] != '\0')
        return;
    SetName(primary.GetOnlineID());
    u64 n = std::strlen(m_name);
    // Leaves room for the three suffix characters: a 63-character name is cut to 60, "(2)" fills
    // indexes 60 to 62 and the NUL goes to 63, the last byte of m_name.
    if (n + 3 > kMaxNameLength)
        n = kMaxNameLength - 3;
    // The user index is the fallback digit; it is replaced by the slot number when a slot from 1
    // upwards maps to this user. Slot 0 is not searched.
    char digit = static_cast<char>('0' + m_userIndex);
    for (u32 slot = 1; slot < CPlatformUsers::kSlotCount; ++slot)
        if (CPlatformUsers::GetPlatformUserIndex(slot) == m_userIndex)
        {
            digit = static_cast<char>('0' + slot);
            break;
        }
    m_name[n] = '(';
    m_name[n + 1] = digit;
    m_name[n + 2] = ')';
    m_name[n + 3] = '\0';
}

void CNSUser::SetName(const char* name)
{
    CopyFixedString(m_name, sizeof(m_name), name);
}

void CNSUser::RefreshLoggedOn()
{
    CPlatformUsers::LoggedOn(m_userIndex);
}

bool CNSUser::IsSignedOut() const
{
    // The platform flag takes no user index, so it is not specific to this user;
    // kGuestIgnoresSignIn is what keeps a guest from being affected by it.
    return (m_flags & kGuestIgnoresSignIn) == 0 && CPlatformUsers::IsSignedOut();
}

bool CNSUser::IsPlatformSignedOut() const
{
    return CPlatformUsers::IsSignedOut();
}

void CNSUser::RegisterHandlers(const u8 (&token)[16])
{
    // A provider that needs no credentials counts as having them from the start; otherwise the bit
    // waits for SetCredentials.
    if (NeedsCredentials() != 0)
        m_flags &= ~kHasCredentials;
    else
        m_flags |= kHasCredentials;
    // This token is kept even without a login broadcaster, and stays in use until an accepted
    // login brings its own.
    std::memcpy(m_sessionToken, token, sizeof(m_sessionToken));
    if (m_loginBroadcaster == nullptr)
        return;
    m_loginBroadcaster->AddListener(kMsgLoginProfileResult.Value(),
                                    MakeCallback(this, &Dispatch<&CNSUser::HandleLoginProfileResult>));
    m_loginBroadcaster->AddListener(kMsgRefreshProfileResult.Value(),
                                    MakeCallback(this, &Dispatch<&CNSUser::HandleRefreshProfileResult>), true);
}

i64 CNSUser::SetCredentials(const char* name, const u8* secret, u64 secretSize, i32 savedToken)
{
    const i64 result = DoSetCredentials(name, secret, secretSize, savedToken);
    m_flags |= kHasCredentials;
    return result;
}

i64 CNSUser::Login()
{
    // Cleared before the provider starts, so Update and RefreshProfile stop taking their offline
    // paths. The pending bit set below lasts until an answer with a matching id arrives, accepted
    // or not.
    m_flags &= ~kOffline;
    const i64 result = DoLogin();
    m_flags |= kLoginPending;
    return result;
}

void CNSUser::GetLoginToken(SNSLoginToken* token)
{
    // The data bytes are not cleared: a provider that writes nothing leaves size 0 over whatever
    // the caller had there.
    token->size = 0;
    token->reserved = 0;
    DoGetLoginToken(token);
}

void CNSUser::LoadOfflineProfiles(const CJson& defaultProfile, const CJson& defaultReadOnly, const char* name)
{
    m_flags |= kOffline;
    char chosen[64];
    CopyFixedString(chosen, sizeof(chosen), name);
    // Testing for the file first matters because LoadLocalProfileFile also returns kOk when there
    // is no path. A loaded profile overrides the given name, and without a "displayname" it leaves
    // the name empty, so GetOnlineID falls back to the platform.
    if (HasLocalProfileFile(kProfileFile) && LoadLocalProfileFile(&m_profile, kProfileFile) == kOk)
        CopyFixedString(chosen, sizeof(chosen), m_profile.GetString("displayname", ""));
    else
    {
        // The plain traversal copies the defaults without telling the provider, unlike CTraversal.
        // The const_cast is there because the source parameter is not const.
        CJsonTraversal copy;
        copy.Traverse(&m_profile, const_cast<CJson*>(&defaultProfile), "", "");
    }
    SetName(chosen);
    // Decided separately from the read-write profile, so a missing read-only file does not discard
    // a loaded read-write one.
    if (!(HasLocalProfileFile(kReadOnlyProfileFile) &&
          LoadLocalProfileFile(&m_readOnlyProfile, kReadOnlyProfileFile) == kOk))
    {
        CJsonTraversal copy;
        copy.Traverse(&m_readOnlyProfile, const_cast<CJson*>(&defaultReadOnly), "", "");
    }
}

i32 CNSUser::GetProfileBool(const char* path, i32 def) const
{
    const CJson& source = m_readOnlyProfile.HasPath(path) != 0 ? m_readOnlyProfile : m_profile;
    return source.GetBool(path, def);
}

i64 CNSUser::GetProfileInteger(const char* path, i64 def) const
{
    // Presence at the path picks the profile, whatever the type. If the read-only one holds a
    // string there and the read-write one holds 5, the result is def, not 5.
    const CJson& source = m_readOnlyProfile.HasPath(path) != 0 ? m_readOnlyProfile : m_profile;
    return source.IsInteger(path) != 0 ? source.GetInt(path, def) : def;
}

f32 CNSUser::GetProfileReal(const char* path, f32 def) const
{
    const CJson& source = m_readOnlyProfile.HasPath(path) != 0 ? m_readOnlyProfile : m_profile;
    return source.IsNumber(path) != 0 ? source.GetFloat(path, def) : def;
}

template <class TValue, class TSet, class TTell>
void CNSUser::SetProfileValue(const char* path, TValue value, bool equal, TSet set, TTell tell)
{
    if (equal)
        return;
    // The old value goes first, and a failure to remove it is logged without stopping the write.
    // The dirty bit and the provider call come after a successful set.
    ReportError(m_profile.Remove(path), kLogError);
    if (ReportError(set(path, value), kLogError) != 0)
        return;
    m_flags |= kProfileDirty;
    // Lets Update report and save again. Without the reset, an edit that leaves an oversized text
    // at the same length would not reach the local file.
    m_refusedUpdateSize = 0;
    if (!IsGuest())
        tell(path, value);
}

void CNSUser::SetProfileBool(const char* path, bool value)
{
    // The type counts too: a missing path is not equal to false, so setting false there stores it
    // and marks the profile dirty.
    const bool equal = m_profile.IsBool(path) != 0 && (m_profile.GetBool(path, 0) != 0) == value;
    SetProfileValue(
        path, value, equal, [this](const char* p, bool v) { return m_profile.SetBool(p, v ? 1 : 0); },
        [this](const char* p, bool v) { OnProfileBool(p, v); });
}

void CNSUser::SetProfileInteger(const char* path, i64 value)
{
    const bool equal = m_profile.IsInteger(path) != 0 && m_profile.GetInt(path, 0) == value;
    SetProfileValue(
        path, value, equal, [this](const char* p, i64 v) { return m_profile.SetInt(p, v); },
        [this](const char* p, i64 v) { OnProfileInteger(p, v); });
}

void CNSUser::SetProfileReal(const char* path, f32 value)
{
    bool equal = false;
    if (m_profile.IsReal(path) != 0)
    {
        const f32 stored = m_profile.GetFloat(path, 0.0f);
        // NaN never compares equal to itself, so without these tests setting NaN repeatedly would
        // mark the profile dirty each time. As a result, NaN on either side leaves a stored real
        // as it is.
        equal = stored == value || std::isnan(stored) || std::isnan(value);
    }
    SetProfileValue(
        path, value, equal, [this](const char* p, f32 v) { return m_profile.SetFloat(p, v); },
        [this](const char* p, f32 v) { OnProfileReal(p, v); });
}

void CNSUser::RefreshProfile()
{
    if (IsOffline())
    {
        if (HasLocalProfileFile(kReadOnlyProfileFile))
            ReportError(LoadLocalProfileFile(&m_readOnlyProfile, kReadOnlyProfileFile), kLogError);
        return;
    }
    SNSRefreshProfile message = {};
    std::memcpy(message.token, m_sessionToken, sizeof(message.token));
    message.id = GetOnlineId();
    message.kind = 1;
    // Nothing changes yet; the read-only profile is updated when HandleRefreshProfileResult
    // receives the answer.
    SendToLogin(kMsgRefreshProfile.Value(), &message, sizeof(message), nullptr, 0);
}

void CNSUser::MergeReadOnlyProfile(CJson* json)
{
    CTraversal copy(this);
    copy.Traverse(&m_readOnlyProfile, json, "", "");
    SaveLocalProfileFile(m_readOnlyProfile, kReadOnlyProfileFile);
}

void CNSUser::Update()
{
    // Runs before the dirty test, so a profile change the provider makes here can go out in the
    // same frame.
    DoUpdate();
    if (IsGuest())
        m_flags &= ~kProfileDirty;
    if ((m_flags & kProfileDirty) == 0)
        return;
    if (IsOffline())
    {
        m_flags &= ~kProfileDirty;
        return;
    }
    // The dirty bit is kept, so the first Update after an accepted login sends the profile as it
    // then stands.
    if (!IsLoggedIn())
        return;
    CString text;
    if (ReportError(m_profile.Dump(&text, 0, 0, 1), kLogError) != 0)
        return;
    // The terminating NUL is sent too: a text of 16335 characters just fits the limit of 16336,
    // one more is refused.
    const u64 tailSize = text.GetLength() + 1;
    if (tailSize > kMaxProfileUpdateTail)
    {
        // Too large for one frame: the change stays pending and is kept in the local file; reported once.
        if (m_refusedUpdateSize != tailSize)
        {
            m_refusedUpdateSize = tailSize;
            ReportError(ZYR_RAISE(kCodeError,
                                  "Profile of '%s' is %llu bytes, more than the %llu a profile update can carry",
                                  GetOnlineID() != nullptr ? GetOnlineID() : "",
                                  static_cast<unsigned long long>(tailSize),
                                  static_cast<unsigned long long>(kMaxProfileUpdateTail)),
                        kLogError);
            SaveLocalProfileFile(m_profile, kProfileFile);
        }
        return;
    }
    // Cleared before OnProfileSent, so a change the provider makes in that callback marks the
    // profile again and goes out on a later Update.
    m_flags &= ~kProfileDirty;
    SNSTokenAndId message;
    std::memcpy(message.token, m_sessionToken, sizeof(message.token));
    message.id = GetOnlineId();
    SendToLogin(kMsgUpdateProfile.Value(), &message, sizeof(message), text.CStr(), tailSize);
    OnProfileSent();
    SaveLocalProfileFile(m_profile, kProfileFile);
}

void CNSUser::GetLocalProfilePath(const char* file, char (&out)[512]) const
{
    // An empty result is the signal for "no users folder" that the three file helpers below test
    // for.
    out[0] = '\0';
    const char* folder = CNSProvider::GetUsersFolder();
    if (folder[0] == '\0')
        return;
    char path[kPathCapacity];
    // The account text comes from the platform by user index, not from m_account, so an account
    // given to SetGuest does not change the path.
    std::snprintf(path, sizeof(path), "%s|%s|%s", folder, CPlatformUsers::GetAccountIDText(m_userIndex), file);
    NormalizePath(path);
    CopyFixedString(out, sizeof(out), path);
}

bool CNSUser::HasLocalProfileFile(const char* file) const
{
    char path[512];
    GetLocalProfilePath(file, path);
    return path[0] != '\0' && CSysFile::Exists(path);
}

ErrCode CNSUser::LoadLocalProfileFile(CJson* json, const char* file) const
{
    char path[512];
    GetLocalProfilePath(file, path);
    // Success here means only that nothing failed: json is left untouched, so callers that need a
    // real load check HasLocalProfileFile first.
    if (path[0] == '\0')
        return kOk;
    return json->LoadFile(path, 0);
}

void CNSUser::SaveLocalProfileFile(const CJson& json, const char* file) const
{
    char path[512];
    GetLocalProfilePath(file, path);
    if (path[0] == '\0')
        return;
    ReportError(json.SaveFile(path, 0, 1), kLogError);
}

void CNSUser::SendToLogin(u64 symbol, const void* fixed, u64 fixedSize, const void* tail, u64 tailSize) const
{
    if (m_loginBroadcaster != nullptr)
        m_loginBroadcaster->SendToNamedPeer(kLoginPeerName.Value(), symbol, fixed, fixedSize, tail, tailSize);
}

void* CNSUser::AllocateUser(u64 size)
{
    return GetCurrentAllocator()->Allocate(size);
}

bool CNSUser::IsFromLoginPeer(u64 sender) const
{
    // Without a login broadcaster every sender is refused, and the peer id is not consulted.
    return CNSProvider::HasLoginBroadcaster() && sender == CNSProvider::GetLoginPeer();
}

void CNSUser::PostLoginResult(const SNSOnlineId& id, u32 staleInventory, u8 result)
{
    if (m_localBroadcaster == nullptr)
        return;
    SNSLoginResult message = {};
    message.id = id;
    message.staleInventory = staleInventory;
    message.result = result;
    m_localBroadcaster->PostLocalEvent(kMsgLoginResult.Value(), "SNSLoginResult", &message, sizeof(message));
}

ErrCode CNSUser::UnpackLoginProfiles(const SNSOnlineId& id, const u8* tail, u64 tailSize, u64 inflatedSize)
{
    (void)id;
    // The size is announced by the message, so it is bounded before it decides an allocation.
    if (inflatedSize == 0 || inflatedSize > kMaxLoginProfilesSize)
        return ZYR_RAISE(kCodeError, "Login profiles of %llu bytes refused (at most %llu)",
                         static_cast<unsigned long long>(inflatedSize),
                         static_cast<unsigned long long>(kMaxLoginProfilesSize));
    // Uncompress is given a 32-bit size; a larger tail would be silently truncated by the cast
    // below.
    if (tailSize > 0xFFFFFFFFull)
        return ZYR_RAISE(kCodeError, "Login profiles' compressed data too large");
    std::unique_ptr<char[]> text(new (std::nothrow) char[inflatedSize]);
    if (text == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for the login profiles");
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    u64 produced = inflatedSize;
    const ErrCode inflated = CSysCompression::Uncompress(text.get(), &produced, tail, static_cast<u32>(tailSize));
    if (inflated != kOk)
        return inflated;
    // The buffer is not initialised, so after a short result the search and parsing below would
    // read bytes that were never written.
    if (produced != inflatedSize)
        return ZYR_RAISE(kCodeError, "Login profiles inflated to %llu bytes, %llu announced",
                         static_cast<unsigned long long>(produced), static_cast<unsigned long long>(inflatedSize));
    const void* nul = std::memchr(text.get(), '\0', inflatedSize);
    if (nul == nullptr)
        return ZYR_RAISE(kCodeError, "Login profiles without the NUL between them");
    // The data is the read-write text, a NUL, then the read-only text. For {"a":1} NUL {"b":2}
    // NUL, inflatedSize is 16, firstLength 7, the second text starts at 8 and secondLength is 8,
    // cut to 7 by the trailing NUL.
    const u64 firstLength = static_cast<u64>(static_cast<const char*>(nul) - text.get());
    ErrCode result = m_profile.ParseText(text.get(), firstLength);
    if (result != kOk)
        return result;
    u64 secondLength = inflatedSize - firstLength - 1;
    // A trailing NUL of the second text is not part of it.
    const char* second = text.get() + firstLength + 1;
    // The length test comes first because the separator may be the last byte; second then points
    // just past the buffer and must not be read.
    if (secondLength > 0 && second[secondLength - 1] == '\0')
        --secondLength;
    return m_readOnlyProfile.ParseText(second, secondLength);
}

void CNSUser::HandleLoginProfileResult(u64 sender, const void* payload, u64 length)
{
    if (IsFromLoginPeer(sender))
        ApplyLoginProfileResult(payload, length);
}

void CNSUser::ApplyLoginProfileResult(const void* payload, u64 length)
{
    // Also keeps the tail length, length minus the fixed part, from wrapping below zero.
    if (length < sizeof(SNSLoginProfileResult))
        return;
    SNSLoginProfileResult message;
    // Copied out because the payload is a bare byte pointer with no promised alignment.
    std::memcpy(&message, payload, sizeof(message));
    // Ignores answers meant for another user and leaves this one's pending bit alone.
    if (!message.id.Matches(GetOnlineId()))
        return;
    m_flags &= ~kLoginPending;
    if (message.result == kLoginAccepted)
    {
        const u8* tail = static_cast<const u8*>(payload) + sizeof(message);
        const ErrCode unpacked = UnpackLoginProfiles(message.id, tail, length - sizeof(message), message.inflatedSize);
        if (unpacked != kOk)
        {
            // The logged-in bit and session token are still as they were; local listeners get
            // kLoginUnpackFailed in place of the service's result.
            ReportError(unpacked, kLogError);
            PostLoginResult(message.id, 0, kLoginUnpackFailed);
            return;
        }
        // Later refresh and update messages carry this token.
        std::memcpy(m_sessionToken, message.token, sizeof(m_sessionToken));
        m_flags |= kLoggedIn;
        // A guest keeps the name it already has, such as one from MakeGuestName.
        if (!IsGuest())
            SetName(m_profile.GetString("displayname", ""));
        SaveLocalProfileFile(m_profile, kProfileFile);
        SaveLocalProfileFile(m_readOnlyProfile, kReadOnlyProfileFile);
    }
    // Posted last, so listeners find the profiles, token and flag in place. Rejected logins are
    // posted as well, with the service's own result code.
    PostLoginResult(message.id, message.staleInventory, message.result);
}

void CNSUser::HandleRefreshProfileResult(u64 sender, const void* payload, u64 length)
{
    if (IsFromLoginPeer(sender))
        ApplyRefreshProfileResult(payload, length);
}

void CNSUser::ApplyRefreshProfileResult(const void* payload, u64 length)
{
    if (length < sizeof(SNSRefreshProfileResult))
        return;
    SNSRefreshProfileResult message;
    std::memcpy(&message, payload, sizeof(message));
    if (!message.id.Matches(GetOnlineId()) || message.result != kLoginAccepted)
        return;
    const char* tail = static_cast<const char*>(payload) + sizeof(message);
    u64 tailSize = length - sizeof(message);
    // Drops the last byte, the text's NUL; an empty tail stays at 0 instead of wrapping.
    if (tailSize > 0)
        --tailSize;
    CJson fresh;
    ReportError(fresh.ParseText(tail, tailSize), kLogError);
    ReportError(m_readOnlyProfile.ParseText("", 0), kLogError);
    // Copying value by value lets the provider hear about each scalar, which the direct parsing in
    // UnpackLoginProfiles does not do.
    CTraversal copy(this);
    copy.Traverse(&m_readOnlyProfile, &fresh, "", "");
    SaveLocalProfileFile(m_readOnlyProfile, kReadOnlyProfileFile);
}

void CNSUser::CTraversal::VisitBool(const char* dstPath, const char* srcPath)
{
    // The base class makes the copy first, so the profile already holds the value when the
    // provider is told. The value is read at the source path but reported under the destination
    // path, the one valid in the user's profile.
    CJsonTraversal::VisitBool(dstPath, srcPath);
    if (!m_user->IsGuest())
        m_user->OnProfileBool(dstPath, m_source->GetBool(srcPath, 0) != 0);
}

void CNSUser::CTraversal::VisitInteger(const char* dstPath, const char* srcPath)
{
    CJsonTraversal::VisitInteger(dstPath, srcPath);
    if (!m_user->IsGuest())
        m_user->OnProfileInteger(dstPath, m_source->GetInt(srcPath, 0));
}

void CNSUser::CTraversal::VisitReal(const char* dstPath, const char* srcPath)
{
    CJsonTraversal::VisitReal(dstPath, srcPath);
    if (!m_user->IsGuest())
        m_user->OnProfileReal(dstPath, m_source->GetFloat(srcPath, 0.0f));
}

void CNSUser::CTraversal::VisitString(const char* dstPath, const char* srcPath)
{
    // Strings reach the provider through this traversal; the SetProfile methods cover only bool,
    // integer and real.
    CJsonTraversal::VisitString(dstPath, srcPath);
    if (!m_user->IsGuest())
        m_user->OnProfileString(dstPath, m_source->GetString(srcPath, ""));
}
} // namespace NZyrEngine
