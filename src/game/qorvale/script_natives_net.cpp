// The broadcaster and math namespaces. The broadcaster natives send script messages (see script_messages.h) over
// the front end's UDP and TCP broadcasters and name the TCP peers of the login service and the matchmaker; without
// a front end or a broadcaster they send nothing and name the invalid TCP peer. math.blend_2ex reads its
// arguments by stack position, the others by path with the report flag off.
#include "game/qorvale/blend_curve.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_messages.h"
#include "game/qorvale/script_native_bodies.h"
#include "script/squirrel_script.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The TCP peer id scripts see when there is none: the low 32 bits set (kinvalidtcppeer).
constexpr i64 kInvalidTcpPeer = 0xFFFFFFFFll;

CBroadcaster* UdpCarrier()
{
    CQorFrontEndLink* frontEnd = CQorvale::GetUser();
    return frontEnd != nullptr ? frontEnd->GetBroadcaster() : nullptr;
}

CTcpBroadcaster* TcpCarrier()
{
    CQorFrontEndLink* frontEnd = CQorvale::GetUser();
    CTcpBroadcaster* tcp = frontEnd != nullptr ? frontEnd->GetTcpBroadcaster() : nullptr;
    return tcp != nullptr && tcp->IsCreated() ? tcp : nullptr;
}

// Target "$1", key "$2" and the text of "$3".
struct SScriptMessageArgs
{
    i64 target;
    CSymbol64 key;
    CString text;
};

SScriptMessageArgs ReadMessageArgs(CSquirrelScript* script)
{
    SScriptMessageArgs args{script->GetInteger("$1", 0, false), script->GetSymbol("$2", CSymbol64(), false), {}};
    MakeScriptMessageText(script, "$3", &args.text);
    return args;
}

template <bool TKeyed> SQInteger SendBroadcastNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    CBroadcaster* broadcaster = UdpCarrier();
    if (script == nullptr || broadcaster == nullptr)
        return 0;
    const SScriptMessageArgs args = ReadMessageArgs(script);
    SendScriptBroadcast(broadcaster, static_cast<u64>(args.target), args.key, args.text, TKeyed);
    return 0;
}

SQInteger SendTcpNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    CTcpBroadcaster* broadcaster = TcpCarrier();
    if (script == nullptr || broadcaster == nullptr)
        return 0;
    const SScriptMessageArgs args = ReadMessageArgs(script);
    SendScriptTcp(broadcaster, static_cast<u64>(args.target), args.key, args.text);
    return 0;
}

i64 NamedPeer(CTcpBroadcaster* tcp, CSymbol64 name)
{
    return tcp != nullptr ? static_cast<i64>(tcp->FindNamedPeer(name.Value()).Value()) : kInvalidTcpPeer;
}

SQInteger LoginServiceNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? script->ReturnInteger(NamedPeer(TcpCarrier(), ZYR_SYM("login"))) : 0;
}

// The matchmaker is only asked for while the front end has a lobby.
SQInteger MatchmakerNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    CQorFrontEndLink* frontEnd = CQorvale::GetUser();
    const bool lobby = frontEnd != nullptr && frontEnd->GetLobby() != nullptr;
    return script->ReturnInteger(lobby ? NamedPeer(TcpCarrier(), ZYR_SYM("matchmaker")) : kInvalidTcpPeer);
}

SQInteger Blend2ExNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    return script->ReturnFloat(Blend2Ex(script->GetArgFloat(1, 0.0f), script->GetArgFloat(2, 0.0f),
                                        script->GetArgFloat(3, 0.0f)));
}

struct SNetNative
{
    const char* space;
    const char* name;
    SQFUNCTION function;
};

constexpr SNetNative kNetNatives[] = {
    {"math", "blend_2ex", &Blend2ExNative},
    {"broadcaster", "send_reliable", &SendBroadcastNative<false>},
    {"broadcaster", "send_update", &SendBroadcastNative<true>},
    {"broadcaster", "send_tcp", &SendTcpNative},
    {"broadcaster", "login_service", &LoginServiceNative},
    {"broadcaster", "matchmaker", &MatchmakerNative},
};
} // namespace

SQFUNCTION FindNetNativeBody(const char* space, const char* name)
{
    for (const SNetNative& native : kNetNatives)
        if (std::strcmp(native.space, space) == 0 && std::strcmp(native.name, name) == 0)
            return native.function;
    return nullptr;
}
} // namespace NZyrEngine
