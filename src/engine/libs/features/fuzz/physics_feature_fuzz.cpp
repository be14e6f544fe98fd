// Fuzz target for the physics feature's load: any byte string is stored as a
// loose physics asset and loaded as the physics asset of a model under a
// zone-owning physics node, with its items in the world and its bounds taken
// from its bodies. A rejected asset must fail the load with a clean error and
// leave nothing behind; an accepted one must load, bound the model, mark its
// bodies in view and take every body with it when the model unloads.
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/presence_tagged.h"
#include "containers/testing/fuzz_error_db.h"
#include "features/model_feature_factory.h"
#include "features/physics_feature.h"
#include "features/physics_world_link.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "nodes/model_node.h"
#include "nodes/physics_node.h"
#include "nodes/scene_container.h"
#include "nodes/testing/headless_scene.h"
#include "os/asset_selection.h"
#include "os/path_db.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/physics_resource.h"
#include "resource/factory_registry.h"
#include "resource/file_resource_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Scene flags: the model has a physics asset and takes its bounds from its bodies.
constexpr u32 kScenePhysicsBounds = 0x2 | 0x4;
// Load options: stay in the world, body creation.
constexpr u32 kOptionsInWorld = 0x12;

std::string Hex16(u64 value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The world every input runs in, made on the first input and kept for the process.
struct SFuzzWorld
{
    SFuzzWorld()
    {
        char pattern[] = "/tmp/physics_feature_fuzz_XXXXXX";
        const char* made = mkdtemp(pattern);
        FuzzCheck(made != nullptr);
        root = made;
        CopyString512(db.roots[kRootDataWin7], (root + "/win7").c_str());
        CopyString512(db.roots[kRootNetCacheWin7], (root + "/netcache/win7").c_str());
        SetPathDb(&db);
        SetFactoryRegistry(&registry);
        InstallPhysicsResourceType();
        SetCurrentResourceTable(&table);
        FuzzCheck(AttachPresenceReg() != nullptr);
        FuzzCheck(stack.Init(stackBytes.data(), nullptr, GetStandardAllocator(0), stackBytes.size(), "fuzz", 64));
        FuzzCheck(SetThreadStackAllocator(&stack));
        FuzzCheck(container.Init() == kOk);
        SetSceneContainer(&container);
        SetModelSceneFactory(&scenes);
        CModelFeatureFactory::Install(&features);
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
        SetScenePhysicsWorld(world->GetSceneLink());
        SetPhysicsFeatureLink(CPhysicsWorldFeatureLink::Get());
        node = new CPhysicsNode();
        node->AttachToRoot();
        FuzzCheck(node->CreateZone(GetCurrentAllocator()) == kOk);
        folder = root + "/win7/primary/" + Hex16(CPhysicsResource::GetFileTypeOf(kAssetVariantPrimary).Value()) + "/v" +
                 std::to_string(CPhysicsResource::GetVersionOf());
        std::filesystem::create_directories(folder);
    }
    // Takes everything down in the reverse order, before the memory system goes.
    ~SFuzzWorld()
    {
        node->DestroyZone();
        delete node;
        SetPhysicsFeatureLink(nullptr);
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
        delete world;
        CModelFeatureFactory::Uninstall(&features);
        SetModelSceneFactory(nullptr);
        SetSceneContainer(nullptr);
        container.Shutdown();
        SetThreadStackAllocator(nullptr);
        DetachPresenceReg();
        SetCurrentResourceTable(nullptr);
        UninstallPhysicsResourceType();
        SetFactoryRegistry(nullptr);
        SetPathDb(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string root;
    std::string folder;
    CPathDb db;
    CFactoryRegistry registry;
    CFileResourceTable table{GetStandardAllocator(0), GetStandardAllocator(0)};
    std::vector<u8> stackBytes = std::vector<u8>(1 << 18);
    CStackAllocator stack;
    CSceneContainer container;
    CHeadlessSceneFactory scenes;
    CModelFeatureFactory features;
    CPhWorld* world = nullptr;
    CPhysicsNode* node = nullptr;
    u64 inputs = 0;
};

// Made after the thread's error database, so it goes before it at exit.
SFuzzWorld& World()
{
    static SFuzzWorld world;
    return world;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    SFuzzWorld& w = World();

    // A fresh asset symbol per input, so that no input meets a resource of an earlier one.
    const CSymbol64 asset(0x7000000000000000ull + ++w.inputs);
    const std::string path = w.folder + "/" + Hex16(asset.Value());
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FuzzCheck(file.good());
    }
    w.scenes.assets[asset.Value()].flags = kScenePhysicsBounds;
    CPhZone* zone = PhGetZone(w.node->GetZoneHandle());
    FuzzCheck(zone != nullptr && zone->bodies.GetLiveCount() == 0);
    {
        CModel model(1u);
        model.SetParent(w.node);
        CModelLoadOptions options;
        options.optionBits = kOptionsInWorld;
        ErrCode code = model.Load(asset, options);
        if (code == kOk)
        {
            auto* physics = static_cast<CPhysicsFeature*>(model.GetPhysicsFeature());
            FuzzCheck(physics != nullptr && physics->GetInstance() != nullptr);
            FuzzCheck(zone->bodies.GetLiveCount() == physics->GetInstance()->bodies.Count());
            physics->SimulationAfter();
            physics->SetInView(1);
            physics->SetInView(0);
        }
        else
            ReleaseError(&code);
        code = model.Unload();
        FuzzCheck(code == kOk);
    }
    FuzzCheck(PhGetZone(w.node->GetZoneHandle())->bodies.GetLiveCount() == 0);
    w.scenes.assets.erase(asset.Value());
    std::remove(path.c_str());
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
