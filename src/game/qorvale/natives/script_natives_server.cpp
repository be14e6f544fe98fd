// The server namespace: scripts drive the match server this program hosts. Bots are pressed through the bot input
// device of the slot's controller (a local player record; a human's record has no device and ignores every
// press); player properties are read from the slot's state record and entity; the match control natives reach
// the server's own operations and send its messages. Without a hosted server every native gives its neutral
// result. The gravity switch is not here yet: it stays unbound and reports itself once.
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/creature_pool.h"
#include "json/json.h"
#include "memory/allocator_set.h"
#include "numerics/matrix.h"
#include "physics/ph_body.h"
#include "script/squirrel_script.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f32 kDefaultMinCosine = 0.70710677f;

// Bits of the player state's flag word.
constexpr u32 kStateCarried = 20;
constexpr u32 kStateCarrying = 21;
constexpr u32 kStateUsingPower = 44;

// The calling script, or null.
CSquirrelScript* Script(HSQUIRRELVM vm)
{
    return CSquirrelScript::FromVm(vm);
}

// Argument n (1-9, "$n") as the bot natives read it at every call: an integer or real there, or a missing one, is
// read straight from the call's stack; any other value goes the way GetInteger and GetFloat read it, which then
// decide (unreported).
i64 IntegerArg(CSquirrelScript* script, u32 n, const char* path, i64 def)
{
    HSQOBJECT arg;
    if (SQ_FAILED(sq_getargobj(script->GetVm(), static_cast<SQInteger>(n) + 1, &arg)))
        return def;
    if (arg._type != OT_INTEGER)
        return script->GetInteger(path, def, false);
    i64 value = 0;
    std::memcpy(&value, &arg._bits, sizeof(value));
    return value;
}
f32 FloatArg(CSquirrelScript* script, u32 n, const char* path, f32 def)
{
    HSQOBJECT arg;
    if (SQ_FAILED(sq_getargobj(script->GetVm(), static_cast<SQInteger>(n) + 1, &arg)))
        return def;
    if (arg._type != OT_FLOAT)
        return script->GetFloat(path, def, false);
    static_assert(sizeof(SQFloat) == sizeof(f32));
    f32 value = 0.0f;
    std::memcpy(&value, &arg._bits, sizeof(value));
    return value;
}

u64 StateWord(const SQorPlayerState& state, u64 byteOffset)
{
    u64 value = 0;
    std::memcpy(&value, reinterpret_cast<const u8*>(state.words) + byteOffset, sizeof(value));
    return value;
}

i32 StateInt(const SQorPlayerState& state, u64 byteOffset)
{
    i32 value = 0;
    std::memcpy(&value, reinterpret_cast<const u8*>(state.words) + byteOffset, sizeof(value));
    return value;
}

bool Bit(u64 word, u32 bit)
{
    return ((word >> bit) & 1) != 0;
}

// The controller of a slot and what the bot natives need of it.
struct SBot
{
    CQorServer* server = nullptr;
    SQorLocalPlayer* player = nullptr;
    CQorBotInputDevice* device = nullptr;

    // The flag word of the controller's own player slot (0 for a slot of 8 or more).
    u64 Flags() const
    {
        const u64 slot = player->GetSlot();
        return slot < 8 ? StateWord(*server->GetPlayerState(slot), 0) : 0;
    }
    // The carry tests: only slots 0-7 take part, and then only while (not) carrying.
    bool MayPressWhile(bool carrying) const
    {
        return player->GetSlot() < 8 && Bit(Flags(), kStateCarrying) == carrying;
    }
    // Press ramp: value from, target to, over duration seconds.
    void Ramp(EQorBotButton button, f32 from, f32 to, f32 duration) const
    {
        device->SetButtonRamp(button, from, to, duration);
    }
    // Held for t seconds: a ramp from 1 to 0 that stays at or above the held threshold for t.
    void Timed(EQorBotButton button, f32 t) const { Ramp(button, 1.0f, 0.0f, t * kQorBotHoldRampFactor); }
    void Set(EQorBotButton button, f32 value) const { Ramp(button, value, value, 0.0f); }
};

// The controller of slot "$1" (default 0); false without server or controller.
bool ControllerOf(CSquirrelScript* script, SBot* out)
{
    out->server = GetHostedServer();
    if (out->server == nullptr)
        return false;
    const i64 slot = IntegerArg(script, 1, "$1", 0);
    if (slot < 0 || slot >= 8)
        return false;
    // A bot's controller is the server's own record of the slot; only a slot without one asks further.
    void* controller = out->server->botControllers[slot];
    if (controller == nullptr)
        controller = out->server->GetPlayerController(static_cast<u64>(slot));
    out->player = static_cast<SQorLocalPlayer*>(controller);
    if (out->player == nullptr)
        return false;
    out->device = out->player->botDevice;
    return true;
}

// The bot of slot "$1": its controller with a bot input device.
bool BotOf(CSquirrelScript* script, SBot* out)
{
    return ControllerOf(script, out) && out->device != nullptr;
}

// A press native: body(bot, script) for a bot of slot "$1".
template <void (*TBody)(const SBot&, CSquirrelScript*)> SQInteger BotPress(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    SBot bot;
    if (script != nullptr && BotOf(script, &bot))
        TBody(bot, script);
    return 0;
}

f32 Seconds(CSquirrelScript* script, f32 def)
{
    return FloatArg(script, 2, "$2", def);
}

void Charge(const SBot& b, CSquirrelScript* s)
{
    if (b.MayPressWhile(false))
        b.Timed(EQorBotButton::kCharge, Seconds(s, 0.5f));
}
void ChargeBegin(const SBot& b, CSquirrelScript*)
{
    if (b.MayPressWhile(false))
        b.Set(EQorBotButton::kCharge, 1.0f);
}
void ChargeEnd(const SBot& b, CSquirrelScript*)
{
    b.Set(EQorBotButton::kCharge, 0.0f);
}
void Fire(const SBot& b, CSquirrelScript* s)
{
    if (b.MayPressWhile(false))
        b.Timed(EQorBotButton::kShoot, Seconds(s, 0.0f));
}
void FireBegin(const SBot& b, CSquirrelScript*)
{
    if (b.MayPressWhile(false))
        b.Set(EQorBotButton::kShoot, 1.0f);
}
void FireEnd(const SBot& b, CSquirrelScript*)
{
    b.Set(EQorBotButton::kShoot, 0.0f);
}
void ThrowLob(const SBot& b, CSquirrelScript* s)
{
    if (b.MayPressWhile(true))
        b.Timed(EQorBotButton::kShoot, Seconds(s, 1.0f));
}
void ThrowLobBegin(const SBot& b, CSquirrelScript*)
{
    if (b.MayPressWhile(true))
        b.Set(EQorBotButton::kShoot, 1.0f);
}
void ThrowToss(const SBot& b, CSquirrelScript* s)
{
    if (b.MayPressWhile(true))
        b.Timed(EQorBotButton::kCharge, Seconds(s, 1.0f));
}
void ThrowTossBegin(const SBot& b, CSquirrelScript*)
{
    if (b.MayPressWhile(true))
        b.Set(EQorBotButton::kCharge, 1.0f);
}
void ThrowEnd(const SBot& b, CSquirrelScript*)
{
    b.Set(EQorBotButton::kShoot, 0.0f);
    b.Set(EQorBotButton::kCharge, 0.0f);
}
void Shield(const SBot& b, CSquirrelScript* s)
{
    b.Timed(EQorBotButton::kShield, Seconds(s, 1.0f));
}
void ShieldBegin(const SBot& b, CSquirrelScript*)
{
    b.Set(EQorBotButton::kShield, 1.0f);
}
void ShieldEnd(const SBot& b, CSquirrelScript*)
{
    b.Set(EQorBotButton::kShield, 0.0f);
}
void Jump(const SBot& b, CSquirrelScript* s)
{
    b.Timed(EQorBotButton::kJump, Seconds(s, 1.0f));
}
void Grab(const SBot& b, CSquirrelScript*)
{
    b.Timed(EQorBotButton::kGrab, 0.0f);
}
void UsePower(const SBot& b, CSquirrelScript*)
{
    b.Timed(EQorBotButton::kPower, 0.0f);
}
// While carried: the struggle button "$3" (1-4, read unsigned) held for "$2".
void Struggle(const SBot& b, CSquirrelScript* s)
{
    b.player->BotStruggle(Seconds(s, 0.2f), s->GetInteger("$3", 1, false));
}

// ---- Steering ----

// The position of the root body of entity id on the server; false when there is none.
bool EntityPosition(CQorServer* server, i64 id, CVector3* out)
{
    SQorEntity* entity = id >= 0 ? server->FindEntity(static_cast<u64>(id)) : nullptr;
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return false;
    *out = body->centre;
    return true;
}

// bot_aim and bot_nav: "$2" strength, "$3" mode, "$4" target (an array), "$5" duration.
template <bool TNav> SQInteger Steer(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    SBot bot;
    if (script == nullptr || !BotOf(script, &bot) || script->GetType("$4") != CSquirrelScript::kTypeArray)
        return 0;
    const f32 strength = script->GetFloat("$2", 1.0f, false);
    const CSymbol64 mode = script->GetSymbol("$3", CSymbol64(), false);
    const f32 duration = script->GetFloat("$5", 0.1f, false);
    const CVector3 vector = {script->GetFloat("$4[0]", 0.0f, false), script->GetFloat("$4[1]", 0.0f, false),
                             script->GetFloat("$4[2]", 0.0f, false)};
    const i64 entity = script->GetInteger("$4[1]", -1, false);
    SQorLocalPlayer* player = bot.player;
    CVector3 target;
    if (!TNav)
    {
        if (mode == ZYR_SYM("dir"))
            player->BotAimDirection(vector, strength, duration);
        else if (mode == ZYR_SYM("pos"))
            player->BotAimAtPosition(vector, strength, duration);
        else if (mode == ZYR_SYM("ent") && EntityPosition(bot.server, entity, &target))
            player->BotAimAtPosition(target, strength, duration);
        return 0;
    }
    if (mode == ZYR_SYM("dir"))
        player->BotNavDirection(vector, strength, duration);
    else if (mode == ZYR_SYM("lin_pos"))
        player->BotNavToPosition(vector, strength, duration);
    else if (mode == ZYR_SYM("rad_pos"))
        player->BotNavAround(vector, strength, duration, -1);
    else if (mode == ZYR_SYM("lin_ent") && EntityPosition(bot.server, entity, &target))
        player->BotNavToPosition(target, strength, duration);
    else if (mode == ZYR_SYM("rad_ent") && EntityPosition(bot.server, entity, &target))
        player->BotNavAround(target, strength, duration, -1);
    return 0;
}

// ---- Perception ----

SQInteger EntityVisible(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    SBot bot;
    if (!ControllerOf(script, &bot))
        return script->ReturnBool(false);
    return script->ReturnBool(bot.player->BotEntityVisible(script->GetInteger("$2", -1, false),
                                                           script->GetFloat("$3", kDefaultMinCosine, false)));
}

SQInteger PointVisible(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    SBot bot;
    if (!ControllerOf(script, &bot))
        return script->ReturnBool(false);
    const CVector3 point = {script->GetFloat("$2[0]", 0.0f, false), script->GetFloat("$2[1]", 0.0f, false),
                            script->GetFloat("$2[2]", 0.0f, false)};
    return script->ReturnBool(bot.player->BotPointVisible(point, script->GetFloat("$3", kDefaultMinCosine, false),
                                                          script->GetInteger("$4", -1, false)));
}

SQInteger FindTarget(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    SBot bot;
    if (!ControllerOf(script, &bot))
        return script->ReturnInteger(-1);
    SQorBotTargetWeights weights;
    weights.friendScore = script->GetFloat("$3|friendscore", 0.0f, false);
    weights.enemyScore = script->GetFloat("$3|enemyscore", 1.0f, false);
    weights.compoundScore = script->GetFloat("$3|compoundscore", 1.0f, false);
    weights.distanceScore = script->GetFloat("$3|distscore", 1.0f, false);
    weights.centreScore = script->GetFloat("$3|centerscore", 1.0f, false);
    weights.minDot = script->GetFloat("$3|mindot", kDefaultMinCosine, false);
    return script->ReturnInteger(bot.player->BotFindTarget(script->GetFloat("$2", 0.0f, false), weights));
}

SQInteger NearestThreat(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    SBot bot;
    if (!ControllerOf(script, &bot))
        return script->ReturnInteger(-1);
    return script->ReturnInteger(bot.player->BotNearestThreat(script->GetFloat("$2", 3.0f, false)));
}

// ---- Player queries ----

// The slot's controller and its state; false (the caller's default) without server or controller.
struct SPlayer
{
    CQorServer* server = nullptr;
    u64 slot = 8;
    const SQorPlayerState* state = nullptr;
};

bool PlayerOf(CSquirrelScript* script, SPlayer* out)
{
    SBot bot;
    if (!ControllerOf(script, &bot) || bot.player->GetSlot() >= 8)
        return false;
    out->server = bot.server;
    out->slot = bot.player->GetSlot();
    out->state = out->server->GetPlayerState(out->slot);
    return true;
}

bool PowerIs(u64 power, std::initializer_list<CSymbol64> names)
{
    for (CSymbol64 name : names)
        if (power == name.Value())
            return true;
    return false;
}

SQInteger PlayerBool(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    const CSymbol64 name = script->GetSymbol("$2", CSymbol64(), false);
    const bool def = script->GetBool("$3", false, false);
    SPlayer p;
    if (!PlayerOf(script, &p))
        return script->ReturnBool(def);
    const u64 flags = StateWord(*p.state, 0);
    const u64 power = StateWord(*p.state, 8);
    struct SFlagName
    {
        CSymbol64 name;
        u32 bit;
    };
    static constexpr SFlagName kFlags[] = {
        {ZYR_SYM("can_charge"), 31}, {ZYR_SYM("can_shoot"), 33},  {ZYR_SYM("can_jump"), 28},
        {ZYR_SYM("can_grab"), 59},   {ZYR_SYM("can_throw"), 6},   {ZYR_SYM("can_shield"), 34},
        {ZYR_SYM("can_use_power"), 30}, {ZYR_SYM("spawning"), 24}, {ZYR_SYM("stunned"), 15},
        {ZYR_SYM("carried"), kStateCarried}, {ZYR_SYM("carrying"), kStateCarrying},
        {ZYR_SYM("carrying_player"), 22}, {ZYR_SYM("using_power"), kStateUsingPower},
    };
    for (const SFlagName& flag : kFlags)
        if (name == flag.name)
            return script->ReturnBool(Bit(flags, flag.bit));
    SQorEntity* active = p.server->GetActivePlayerEntity(p.slot);
    if (name == ZYR_SYM("contact"))
        return script->ReturnBool(active != nullptr && (active->flags & SQorEntity::kFlagInContact) != 0);
    if (name == ZYR_SYM("dead"))
        return script->ReturnBool(active == nullptr);
    if (name == ZYR_SYM("alive"))
        return script->ReturnBool(active != nullptr);
    if (name == ZYR_SYM("rampaging"))
        return script->ReturnBool(Bit(flags, kStateUsingPower) && power == ZYR_SYM("rampage").Value());
    if (name == ZYR_SYM("pwr_attack_near"))
        return script->ReturnBool(PowerIs(power, {ZYR_SYM("shotgun"), ZYR_SYM("blast")}));
    if (name == ZYR_SYM("pwr_attack_arc"))
        return script->ReturnBool(
            PowerIs(power, {ZYR_SYM("bouncybomb"), ZYR_SYM("stickybomb"), ZYR_SYM("alliancebeacon")}));
    if (name == ZYR_SYM("pwr_attack_far"))
        return script->ReturnBool(PowerIs(power, {ZYR_SYM("megabomb")}));
    if (name == ZYR_SYM("pwr_utility"))
        return script->ReturnBool(
            PowerIs(power, {ZYR_SYM("speed"), ZYR_SYM("cloak"), ZYR_SYM("magnet"), ZYR_SYM("rampage")}));
    return script->ReturnBool(def);
}

// "self", "friend" or "foe" by who carries the ball; the empty symbol when nobody does or there is no ball.
CSymbol64 BallStatus(CQorServer* server, u64 slot)
{
    if (server->ballId == ~0ull)
        return CSymbol64();
    for (const SQorCarry& carry : server->carries)
    {
        if (carry.carriedId != server->ballId)
            continue;
        const i64 carrier = server->GetPlayerSlotOfEntity(carry.carrierId);
        if (carrier < 0 || carrier >= 8)
            return CSymbol64();
        if (static_cast<u64>(carrier) == slot)
            return ZYR_SYM("self");
        const int team = server->GetPlayerTeam(slot);
        return team >= 0 && team == server->GetPlayerTeam(static_cast<u64>(carrier)) ? ZYR_SYM("friend")
                                                                                     : ZYR_SYM("foe");
    }
    return CSymbol64();
}

SQInteger PlayerInt(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    const CSymbol64 name = script->GetSymbol("$2", CSymbol64(), false);
    const i64 def = script->GetInteger("$3", 0, false);
    SPlayer p;
    if (!PlayerOf(script, &p))
        return script->ReturnInteger(def);
    if (name == ZYR_SYM("class"))
        return script->ReturnInteger(static_cast<i64>(p.server->GetPlayerClass(p.slot)));
    if (name == ZYR_SYM("tribs"))
        return script->ReturnInteger(StateInt(*p.state, 68));
    if (name == ZYR_SYM("ball_status"))
        return script->ReturnInteger(static_cast<i64>(BallStatus(p.server, p.slot).Value()));
    return script->ReturnInteger(def);
}

SQInteger PlayerReal(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    const CSymbol64 name = script->GetSymbol("$2", CSymbol64(), false);
    const f32 def = script->GetFloat("$3", 0.0f, false);
    SPlayer p;
    if (!PlayerOf(script, &p))
        return script->ReturnFloat(def);
    struct SLevel
    {
        CSymbol64 name;
        u64 offset;
    };
    static constexpr SLevel kLevels[] = {
        {ZYR_SYM("size"), 100},          {ZYR_SYM("health"), 104},       {ZYR_SYM("scale"), 36},
        {ZYR_SYM("charge_power"), 108}, {ZYR_SYM("shield_power"), 92}, {ZYR_SYM("throw_power"), 116},
    };
    for (const SLevel& level : kLevels)
        if (name == level.name)
            return script->ReturnFloat(static_cast<f32>(StateInt(*p.state, level.offset)) / 63.0f);
    const SQorEntity* entity = p.server->GetPlayerEntity(p.slot);
    return script->ReturnFloat(entity != nullptr ? entity->GetParm(name, def) : def);
}

SQInteger PlayerSymbol(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    const CSymbol64 name = script->GetSymbol("$2", CSymbol64(), false);
    const CSymbol64 def = script->GetSymbol("$3", CSymbol64(), false);
    SPlayer p;
    if (!PlayerOf(script, &p))
        return script->ReturnInteger(static_cast<i64>(def.Value()));
    if (name == ZYR_SYM("power"))
        return script->ReturnInteger(static_cast<i64>(StateWord(*p.state, 8)));
    // The "class_name" of the slot's class configuration (a string hashed, an integer as it is); the empty symbol
    // without a configuration or that key, never the caller's default.
    if (name == ZYR_SYM("class"))
    {
        const CJson* config = p.server->playerConfigs[p.slot];
        const CSymbol64 className = config != nullptr ? config->GetSymbol("class_name", CSymbol64(), 0) : CSymbol64();
        return script->ReturnInteger(static_cast<i64>(className.Value()));
    }
    return script->ReturnInteger(static_cast<i64>(def.Value()));
}

SQInteger FindBots(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script == nullptr)
        return 0;
    if (server == nullptr)
        return script->ReturnBool(false);
    CAllocatorScope scope(GetStandardAllocator(0));
    u64 written = 0;
    for (u64 slot = 0; slot < 8; ++slot)
    {
        if (server->GetPlayerController(slot) == nullptr)
            continue;
        char path[48];
        std::snprintf(path, sizeof(path), "$1[%llu]", static_cast<unsigned long long>(written++));
        (void)script->SetInteger(path, static_cast<i64>(slot));
    }
    return script->ReturnBool(written > 0);
}

SQInteger FindPlayer(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script == nullptr)
        return 0;
    if (server == nullptr)
        return script->ReturnBool(false);
    const i64 slot = script->GetInteger("$2", 0, false);
    const SQorEntity* entity = slot >= 0 && slot < 8 ? server->GetPlayerEntity(static_cast<u64>(slot)) : nullptr;
    (void)script->SetInteger("$1[0]", -1);
    (void)script->SetInteger("$1[1]", entity != nullptr ? static_cast<i64>(entity->id) : -1);
    (void)script->SetInteger("$1[2]", server->environmentIndex);
    return script->ReturnBool(entity != nullptr);
}

SQInteger TimeSinceDisconnect(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    if (script == nullptr)
        return 0;
    const i64 slot = script->GetInteger("$1", 0, false);
    (void)script->GetInteger("$2", 0, false);
    CQorServer* server = GetHostedServer();
    if (server == nullptr)
        return script->ReturnFloat(std::numeric_limits<f32>::infinity());
    CAllocatorScope scope(GetStandardAllocator(0));
    return script->ReturnFloat(server->MinutesSinceDisconnect(static_cast<u64>(slot)));
}

SQInteger TimeScale(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    return script != nullptr ? script->ReturnFloat(server != nullptr ? server->physicsTimeRate : 1.0f) : 0;
}

// ---- Match control ----

SQInteger Restart(HSQUIRRELVM vm)
{
    if (CQorServer* server = Script(vm) != nullptr ? GetHostedServer() : nullptr)
        server->RestartOfflineRound();
    return 0;
}

SQInteger SetTimeScale(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script != nullptr && server != nullptr)
    {
        const f32 scale = script->GetFloat("$1", 0.0f, false);
        server->SetTimeScaling(scale, scale);
    }
    return 0;
}

// Gravity off when "$1" is true (default false).
SQInteger SetGravityOff(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script != nullptr && server != nullptr)
        server->SetGravityEnabled(!script->GetBool("$1", false, false));
    return 0;
}

SQInteger SetTiltParameters(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script == nullptr || server == nullptr)
        return 0;
    static const char* const kArgs[] = {"$1", "$2", "$3", "$4"};
    for (u32 i = 0; i < 4; ++i)
        server->tiltParameters[i] = script->GetFloat(kArgs[i], 0.0f, false);
    return 0;
}

SQInteger SendDisasterBegin(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script != nullptr && server != nullptr)
        server->SendDisasterBegin(script->GetSymbol("$1", CSymbol64(), false), script->GetFloat("$2", 0.0f, false),
                                  script->GetFloat("$3", 0.0f, false));
    return 0;
}

// SQorTRSAnimationData of kind: {f32 start, f32 duration, u8 kind} and the n key values as f32, to the match.
template <u8 TKind> SQInteger SetTransformAnimation(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script == nullptr || server == nullptr)
        return 0;
    const u64 count = script->GetType("$3") == CSquirrelScript::kTypeArray ? script->GetSize("$3") : 0;
    if (count == 0)
        return 0;
    std::vector<f32> values(count);
    for (u64 i = 0; i < count; ++i)
    {
        char path[40];
        std::snprintf(path, sizeof(path), "$3[%llu]", static_cast<unsigned long long>(i));
        values[i] = script->GetFloat(path, 0.0f, false);
    }
    const f32 start = script->GetFloat("$1", 0.0f, false);
    const f32 duration = script->GetFloat("$2", 0.0f, false);
    // The server's own platform first: a lift through heights, a path through (x, z) pairs, a turn through angles.
    // Values it refuses (not finite) go to no peer either.
    const bool accepted = TKind == 0   ? server->SetVerticalTrack(start, duration, values.data(), count)
                          : TKind == 1 ? server->SetPathTrack(start, duration, values.data(), count)
                                       : server->SetRotationTrack(start, duration, values.data(), count);
    if (!accepted)
        return 0;
    u8 fixed[9];
    std::memcpy(fixed, &start, 4);
    std::memcpy(fixed + 4, &duration, 4);
    fixed[8] = TKind;
    server->SendEvent(ZYR_SYM("SQorTRSAnimationData"), fixed, sizeof(fixed), values.data(), 4 * count,
                      kQorMatchGroup);
    return 0;
}

// true: a glob is asked for (the first free creature slot, spawned); false: the asked-for glob explodes and goes.
SQInteger SetGlobActive(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script == nullptr || server == nullptr)
        return 0;
    const bool active = script->GetBool("$1", false, false);
    CAllocatorScope scope(GetStandardAllocator(0));
    if (active)
        server->match.creaturePool.RequestGlob();
    else
        server->match.creaturePool.KillPending();
    return 0;
}

SQInteger RecordDisconnection(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script == nullptr || server == nullptr)
        return 0;
    CAllocatorScope scope(GetStandardAllocator(0));
    server->RecordDisconnection(static_cast<u64>(script->GetInteger("$1", 0, false)),
                                script->GetFloat("$2", 0.0f, false));
    return 0;
}

// A call without an award record ("$2" null or not a pointer) changes nothing.
SQInteger ModifyAwards(HSQUIRRELVM vm)
{
    CSquirrelScript* script = Script(vm);
    CQorServer* server = GetHostedServer();
    if (script == nullptr || server == nullptr)
        return 0;
    auto* record = static_cast<CQorStatSet*>(script->GetUserPointer("$2", nullptr, false));
    if (record == nullptr)
        return 0;
    CAllocatorScope scope(GetStandardAllocator(0));
    server->ModifyAwards(static_cast<u64>(script->GetInteger("$1", 0, false)), record,
                         script->GetFloat("$3", 0.0f, false), script->GetFloat("$4", 0.0f, false),
                         script->GetFloat("$5", 0.0f, false), script->GetFloat("$6", 0.0f, false));
    return 0;
}

struct SServerNative
{
    const char* name;
    SQFUNCTION function;
};

constexpr SServerNative kServerNatives[] = {
    {"restart", &Restart},
    {"timescale", &TimeScale},
    {"settimescale", &SetTimeScale},
    {"setgravityoff", &SetGravityOff},
    {"senddisasterbegin", &SendDisasterBegin},
    {"settiltparameters", &SetTiltParameters},
    {"settrsanim_rise", &SetTransformAnimation<0>},
    {"settrsanim_shake", &SetTransformAnimation<1>},
    {"settrsanim_spin", &SetTransformAnimation<2>},
    {"find_player", &FindPlayer},
    {"find_bots", &FindBots},
    {"player_bool", &PlayerBool},
    {"player_int", &PlayerInt},
    {"player_real", &PlayerReal},
    {"player_symbol", &PlayerSymbol},
    {"bot_grab", &BotPress<&Grab>},
    {"bot_usepower", &BotPress<&UsePower>},
    {"bot_shield", &BotPress<&Shield>},
    {"bot_jump", &BotPress<&Jump>},
    {"bot_fire", &BotPress<&Fire>},
    {"bot_charge", &BotPress<&Charge>},
    {"bot_throwlob", &BotPress<&ThrowLob>},
    {"bot_throwtoss", &BotPress<&ThrowToss>},
    {"bot_shieldbegin", &BotPress<&ShieldBegin>},
    {"bot_shieldend", &BotPress<&ShieldEnd>},
    {"bot_chargebegin", &BotPress<&ChargeBegin>},
    {"bot_chargeend", &BotPress<&ChargeEnd>},
    {"bot_firebegin", &BotPress<&FireBegin>},
    {"bot_fireend", &BotPress<&FireEnd>},
    {"bot_throwlobbegin", &BotPress<&ThrowLobBegin>},
    {"bot_throwtossbegin", &BotPress<&ThrowTossBegin>},
    {"bot_throwend", &BotPress<&ThrowEnd>},
    {"bot_struggle", &BotPress<&Struggle>},
    {"bot_aim", &Steer<false>},
    {"bot_nav", &Steer<true>},
    {"bot_entityvisible", &EntityVisible},
    {"bot_pointvisible", &PointVisible},
    {"bot_findtarget", &FindTarget},
    {"bot_nearestthreat", &NearestThreat},
    {"time_since_disconnect", &TimeSinceDisconnect},
    {"setglobactive", &SetGlobActive},
    {"record_disconnection", &RecordDisconnection},
    {"modify_awards", &ModifyAwards},
};
} // namespace

SQFUNCTION FindServerNativeBody(const char* name)
{
    for (const SServerNative& native : kServerNatives)
        if (std::strcmp(native.name, name) == 0)
            return native.function;
    return nullptr;
}
} // namespace NZyrEngine
