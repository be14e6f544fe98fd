// The world natives' overhead, each against the same work done in C++ in one run: a frame of 8 bots x 10
// server.bot_* presses and 200 entity.ready checks made by a script (and the same calls of natives that do
// nothing, the VM's share); the SetParm node's work in the world (one walk of 500 entities through the filter)
// against a plain SetScriptParm loop (and the same loop under one allocator scope, as the node holds it);
// entity.find_all of a sphere over 1,000 cube entities against the zone's query alone.
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/natives/script_world_view.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "memory/allocator_set.h"
#include "script/script_context.h"
#include "script/squirrel_stack_scope.h"

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

using namespace NZyrQorTest;

namespace
{
constexpr u32 kBots = 8;
constexpr u32 kReadyChecks = 200;
constexpr u32 kParmEntities = 500;
constexpr u32 kCubes = 1000;

SQInteger NoResult(HSQUIRRELVM)
{
    return 0;
}

SQInteger TrueResult(HSQUIRRELVM vm)
{
    sq_pushbool(vm, SQTrue);
    return 1;
}

class CHarness : public CServerTest
{
public:
    CHarness()
    {
        CServerTest::SetUp();
        WriteJson(m_json, "client_config.json",
                  R"({"input": {"client": {"mouse_sensitivity_min": [1, 2], "mouse_sensitivity_max": [3.5, 6]}}})");
        InstallBotPlayerHooks();
        MakeServer(true);
        SetHostedServer(server);
        natives.Install();
        for (u32 slot = 0; slot < kBots; ++slot)
            devices.push_back(SetUpBotPlayer(server, slot)->botDevice);
        SQorEnvironment* environment = server;
        for (u32 i = 0; i < kReadyChecks; ++i)
            ids.push_back(environment->CreateEntity(~0ull, nullptr)->id);
        std::string refs = "::refs <- [";
        for (u64 id : ids)
            refs += "[-1, " + std::to_string(id) + ", " + std::to_string(server->environmentIndex) + "],";
        natives.Run(refs + "];");
        (void)natives.Global()->SetNativeFunction("global|nop|none", &NoResult);
        (void)natives.Global()->SetNativeFunction("global|nop|yes", &TrueResult);
        natives.Run(R"(
::frame <- function() {
    local ready = 0;
    for (local slot = 0; slot < 8; ++slot) {
        server.bot_jump(slot, 0.3); server.bot_fire(slot); server.bot_shield(slot, 0.5);
        server.bot_chargebegin(slot); server.bot_chargeend(slot); server.bot_grab(slot);
        server.bot_usepower(slot); server.bot_firebegin(slot); server.bot_fireend(slot); server.bot_shieldend(slot);
    }
    foreach (ref in ::refs)
        if (entity.ready(ref)) ready += 1;
    return ready;
}
// The same calls of natives that do nothing: what the VM's calls and the loops cost alone.
::empty_frame <- function() {
    local ready = 0;
    for (local slot = 0; slot < 8; ++slot) {
        nop.none(slot, 0.3); nop.none(slot); nop.none(slot, 0.5);
        nop.none(slot); nop.none(slot); nop.none(slot);
        nop.none(slot); nop.none(slot); nop.none(slot); nop.none(slot);
    }
    foreach (ref in ::refs)
        if (nop.yes(ref)) ready += 1;
    return ready;
}
)");
    }
    ~CHarness() override
    {
        natives.Uninstall();
        SetHostedServer(nullptr);
        for (u32 slot = 0; slot < kBots; ++slot)
            TearDownBotPlayer(server, slot);
        CServerTest::TearDown();
    }
    void TestBody() override {}
    void AddCubes(u32 count)
    {
        for (u32 i = 0; i < count; ++i)
        {
            const CVector3 at = {static_cast<f32>(i % 20) * 2.0f, 3.0f + static_cast<f32>(i / 400) * 2.0f,
                                 static_cast<f32>((i / 20) % 20) * 2.0f};
            SQorEntity* entity = AddBodyEntity(server, m_cubes.Make(server->GetZone(), at, true));
            CopyString64(entity->category, "model|debris");
            entity->SetBodiesOwnerId(entity->id);
        }
    }

    using CServerTest::server;
    CNativeTestHost natives;
    std::vector<CQorBotInputDevice*> devices;
    std::vector<u64> ids;
    CCubeMaker m_cubes;
};

// Calls the root function name with no arguments; its integer result. Not inlined, so that an instruction count
// can be collected for it alone.
[[gnu::noinline]] i64 CallRoot(CSquirrelScript* global, const char* name)
{
    HSQUIRRELVM vm = global->GetVm();
    SSquirrelAllocatorScope allocator;
    const SQInteger top = sq_gettop(vm);
    sq_pushroottable(vm);
    sq_pushstring(vm, name, -1);
    SQInteger result = -1;
    if (SQ_SUCCEEDED(sq_get(vm, -2)))
    {
        sq_pushroottable(vm);
        if (SQ_SUCCEEDED(sq_call(vm, 1, SQTrue, SQFalse)))
            sq_getinteger(vm, -1, &result);
    }
    sq_settop(vm, top);
    return result;
}

void BotFrameFromScript(benchmark::State& state)
{
    CHarness harness;
    CSquirrelScript* global = harness.natives.Global();
    i64 ready = 0;
    for (auto _ : state)
        ready += CallRoot(global, "frame");
    if (ready != static_cast<i64>(kReadyChecks) * state.iterations())
        state.SkipWithError("the script frame did not run");
    state.SetItemsProcessed(state.iterations() * (kBots * 10 + kReadyChecks));
}

// The script frame's calls and loops with natives that do nothing: the floor under BotFrameFromScript.
void BotFrameEmptyNatives(benchmark::State& state)
{
    CHarness harness;
    CSquirrelScript* global = harness.natives.Global();
    i64 ready = 0;
    for (auto _ : state)
        ready += CallRoot(global, "empty_frame");
    if (ready != static_cast<i64>(kReadyChecks) * state.iterations())
        state.SkipWithError("the script frame did not run");
    state.SetItemsProcessed(state.iterations() * (kBots * 10 + kReadyChecks));
}

// One frame of the bot presses and ready checks in C++; the number of ready entities. Not inlined, so that an
// instruction count can be collected for it alone.
[[gnu::noinline]] i64 CppBotFrame(CHarness& harness)
{
    SQorEnvironment* environment = harness.server;
    const auto press = [](CQorBotInputDevice* device, CSymbol64 action, f32 from, f32 to, f32 t) {
        device->SetControlRamp(action, from, to, t);
    };
    for (CQorBotInputDevice* device : harness.devices)
    {
        press(device, ZYR_SYM("Jump"), 1.0f, 0.0f, 0.3f * kQorBotHoldRampFactor);
        press(device, ZYR_SYM("Shoot"), 1.0f, 0.0f, 0.0f);
        press(device, ZYR_SYM("Shield"), 1.0f, 0.0f, 0.5f * kQorBotHoldRampFactor);
        press(device, ZYR_SYM("Charge"), 1.0f, 1.0f, 0.0f);
        press(device, ZYR_SYM("Charge"), 0.0f, 0.0f, 0.0f);
        press(device, ZYR_SYM("Grab"), 1.0f, 0.0f, 0.0f);
        press(device, ZYR_SYM("Power"), 1.0f, 0.0f, 0.0f);
        press(device, ZYR_SYM("Shoot"), 1.0f, 1.0f, 0.0f);
        press(device, ZYR_SYM("Shoot"), 0.0f, 0.0f, 0.0f);
        press(device, ZYR_SYM("Shield"), 0.0f, 0.0f, 0.0f);
    }
    constexpr u64 kBusy = SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased;
    i64 ready = 0;
    for (u64 id : harness.ids)
    {
        const SQorEntity* entity = environment->FindEntity(id);
        ready += entity != nullptr && (entity->flags & kBusy) == 0 ? 1 : 0;
    }
    return ready;
}

void BotFrameFromCpp(benchmark::State& state)
{
    CHarness harness;
    i64 ready = 0;
    for (auto _ : state)
        ready += CppBotFrame(harness);
    benchmark::DoNotOptimize(ready);
    state.SetItemsProcessed(state.iterations() * (kBots * 10 + kReadyChecks));
}

// A client environment of kParmEntities entities and the graph context of the first.
struct SParmScene
{
    SParmScene()
    {
        scene.flags |= kQorEnvClient;
        for (u32 i = 0; i < kParmEntities; ++i)
            entities.push_back(scene.CreateEntity(~0ull, nullptr));
        InitScriptContext(&context);
        link.ownerId = entities[0]->id;
        link.environment = &scene;
        context.resolveUser = &link;
    }
    CTestScene scene;
    std::vector<SQorEntity*> entities;
    SScriptContext context;
    SQorScriptLink link;
};

// The node's default speed range [0, +infinity] reads each entity's root body (a speed that is not a number fails
// it); a range of [0, 0] reads no body, which leaves the walk, the other criteria and the action.
void SetParmTargets(benchmark::State& state, f32 maxSpeed)
{
    CHarness harness;
    SParmScene parm;
    SQorNodeTargets targets;
    targets.maxSpeed = maxSpeed;
    SQorTargetAction action;
    action.kind = SQorTargetAction::kSetParm;
    action.parm = CSymbol64::HashString("glow");
    action.value = 0.5f;
    if (CollectNodeTargets(&parm.context, targets, false).size() != kParmEntities)
        state.SkipWithError("not every entity is a target");
    IQorScriptWorldView& world = GetWorldScriptView();
    for (auto _ : state)
        world.ApplyToTargets(&parm.context, targets, action);
    state.SetItemsProcessed(state.iterations() * kParmEntities);
}

// The direct loop: every entity's script parameter set. Not inlined, so that an instruction count can be collected
// for it alone.
[[gnu::noinline]] void SetParmDirect(CTestScene& scene, CSymbol64 name)
{
    scene.GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) { entity.SetScriptParm(name, 0.5f); });
}

// The direct loop under one allocator scope for the whole loop, as the node holds it: the walk's own cost beside
// the writes. Not inlined, so that an instruction count can be collected for it alone.
[[gnu::noinline]] void SetParmDirectOneScope(CTestScene& scene, CSymbol64 name)
{
    const CAllocatorScope allocator(QorDefaultAllocator());
    scene.GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) { entity.SetScriptParmInScope(name, 0.5f); });
}

// The direct parameter writes of write over the parameter scene, "glow" on every entity each iteration.
void RunSetParmPeer(benchmark::State& state, void (*write)(CTestScene&, CSymbol64))
{
    CHarness harness;
    SParmScene parm;
    const CSymbol64 name(CSymbol64::HashString("glow"));
    for (auto _ : state)
        write(parm.scene, name);
    state.SetItemsProcessed(state.iterations() * kParmEntities);
}

void SetParmLoopOneScope(benchmark::State& state)
{
    RunSetParmPeer(state, SetParmDirectOneScope);
}

// Registered under each SetParmTargets case's name, so each has its peer.
void SetParmLoop(benchmark::State& state, f32)
{
    RunSetParmPeer(state, SetParmDirect);
}

constexpr const char* kSphere = "[10.0, 3.0, 10.0, 6.0]";

// find_all of the sphere with a kind filter: "model" writes every result back, "none" matches nothing (the query
// and the kind test alone).
void FindAllSphere(benchmark::State& state, const char* filter)
{
    CHarness harness;
    harness.AddCubes(kCubes);
    harness.natives.Run("::query <- function() { local r = []; entity.find_all(r, \"" + std::string(filter) + "\", " +
                        std::string(kSphere) + "); return r.len(); }");
    CSquirrelScript* global = harness.natives.Global();
    i64 found = 0;
    for (auto _ : state)
        found += CallRoot(global, "query");
    if (found < 0)
        state.SkipWithError("the query failed");
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// The owners of the bodies whose bounds meet dop, each once: the count. Not inlined, so that an instruction count
// can be collected for it alone.
[[gnu::noinline]] u64 ZoneQuery(CPhZone* zone, const SPhDop18& dop)
{
    constexpr u32 kAll =
        CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping | CPhZone::kQueryKinematic;
    std::set<u64> owners;
    ErrCode walked = zone->QueryBoxCollect(dop, kAll, [&](const SPhGridCellKey&, u16 index, u16 part) {
        const CPhBody* body = PhGetBody(zone->bodies.At(index)->self);
        if (body != nullptr && SPhDop18::Overlaps(dop, body->GetBounds(part)))
            owners.insert(body->ownerWord);
    });
    ReleaseError(&walked);
    return owners.size();
}

// The zone's query and the owners' set alone; registered under each find_all case's name, so each has its peer.
void ZoneQueryAlone(benchmark::State& state, const char*)
{
    CHarness harness;
    harness.AddCubes(kCubes);
    CPhZone* zone = harness.server->GetZone();
    const SPhDop18 dop = SPhDop18::FromSphere({10.0f, 3.0f, 10.0f}, 6.0f);
    u64 found = 0;
    for (auto _ : state)
        found += ZoneQuery(zone, dop);
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
} // namespace

BENCHMARK(BotFrameFromScript);
BENCHMARK(BotFrameEmptyNatives);
BENCHMARK(BotFrameFromCpp);
BENCHMARK_CAPTURE(SetParmTargets, any_speed, SQorEntity::kInfinity);
BENCHMARK_CAPTURE(SetParmTargets, speed_unread, 0.0f);
BENCHMARK_CAPTURE(SetParmLoop, any_speed, 0.0f);
BENCHMARK_CAPTURE(SetParmLoop, speed_unread, 0.0f);
BENCHMARK(SetParmLoopOneScope);
BENCHMARK_CAPTURE(FindAllSphere, written, "model");
BENCHMARK_CAPTURE(FindAllSphere, matching_none, "none");
BENCHMARK_CAPTURE(ZoneQueryAlone, written, "");
BENCHMARK_CAPTURE(ZoneQueryAlone, matching_none, "");
BENCHMARK_MAIN();
