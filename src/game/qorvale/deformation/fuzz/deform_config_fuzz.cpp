// Fuzz target for deformation settings: the input is the text of the common configuration (collision types,
// "shape|rigid_collapse", "shape|lumpy", "shape|eggfield", "rigid_collapse", "stretch_animations|fuzz",
// "ripple_animations|fuzz", "block_animations|fuzz", "growth_animations|fuzz", "squish_animations|fuzz" and
// "|fuzz2", "bend_animations|fuzz", and "fuzz|angle", "fuzz|strength", "fuzz|seed", "fuzz|standing"). A character of a root cube, an arm reaching out of it and an inner egg body builds
// every component from it, then runs three animation and shape passes; every particle must stay finite, and the
// stretch path's tessellation must stay within its bound.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_random_shape.h"
#include "game/qorvale/deformation/qor_stretch_anim.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/qorvale.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace NZyrEngine;

namespace
{
// One scene lives as long as the process and each accepted input reuses it. The text is parsed
// into the scene's own configuration, the bodies go back to rest and the old deformation is
// released, then the effects are started and the shape passes run. Anything an input changes on
// the shared entity must therefore be reset or rewritten by the next one. A broken expectation
// ends in abort, which the fuzzer reports as a crash.
class CFuzzScene : public SQorEnvironment
{
public:
    CFuzzScene() : SQorEnvironment(nullptr, 1, CSymbol64(CSymbol64::HashString("fuzz_deform")), ~0u, nullptr) {}
};

struct SWorld
{
    SWorld()
    {
        FuzzThreadErrorDb();
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        // The physics world is made current before the scene is created, and the bodies made
        // further down come from that scene's zone.
        SetCurrentPhWorld(world.get());
        SetScenePhysicsWorld(world->GetSceneLink());
        CQorvale::CreateEnvironmentRegistry();
        scene = std::make_unique<CFuzzScene>();
        MakeUnitCube(&root);
        // Moves the cube by half a unit on each axis, so a corner at 1 lands on 0.5 and the cube
        // is centred on the origin.
        for (CVector3& p : root.rest)
            p = p - CVector3{0.5f, 0.5f, 0.5f};
        root.Finish();
        // The first two points lie within the cube's half extent of 0.5 and the other three lie
        // beyond it in x, so each triangle below crosses the cube's surface.
        arm.rest = {{0.2f, 0.0f, 0.0f}, {0.3f, 0.2f, 0.0f}, {1.5f, 0.0f, 0.1f}, {3.0f, 0.1f, 0.0f}, {2.0f, 0.3f, 0.2f}};
        const u32 tris[3][3] = {{0, 2, 1}, {1, 3, 4}, {0, 4, 3}};
        for (const auto& t : tris)
            arm.triangles.push_back(SPhMeshTriangle{{t[0], t[1], t[2]}, {0xFFFFFFFFu, 0, 0}, {}});
        for (u16 i = 0; i < 5; ++i)
            arm.groupIndices.push_back(i);
        arm.groups.push_back(SPhParticleGroup{CSymbol64(CSymbol64::HashString("egg")), 0, 5, 0, 0, {0, 0, 0}, 1.0f});
        arm.Finish();
        const f32 k = 0.3f;
        // The low three bits of i pick the sign on x, y and z: i = 5 gives (0.3, -0.3, 0.3). At
        // 0.3 the egg body fits inside the cube.
        for (int i = 0; i < 8; ++i)
            egg.rest.push_back({(i & 1) ? k : -k, (i & 2) ? k : -k, (i & 4) ? k : -k});
        egg.Finish();
        STestMesh* meshes[3] = {&root, &arm, &egg};
        for (int i = 0; i < 3; ++i)
        {
            // The descriptor points into a mesh that is a member of this object, and Reset places
            // the bodies from these descriptors again, so both must outlive the bodies' use.
            descs[i].params.meshDescriptor = &meshes[i]->desc;
            descs[i].params.mass = descs[i].params.inverseMass = 1.0f;
            descs[i].params.timeScale = 1.0f;
            bodies[i] = MakeBody(descs[i]);
        }
        // A separate body with the cube's shape for the stretch to use. It is left out of the
        // entity's body set, and neither Reset nor the finite check visits it.
        carrier = MakeBody(descs[0]);
        entity = scene->CreateEntity(~0ull, nullptr);
        if (entity == nullptr)
            std::abort();
        entity->bodySet = NewFromCurrent<SQorBodySet>();
        for (const SPhItemHandle& body : bodies)
            entity->bodySet->bodies.Add(body);
        entity->bodySet->rootBody = bodies[0];
    }
    SPhItemHandle MakeBody(const SPhBodyDescriptor& desc)
    {
        CPhZone* zone = scene->GetZone();
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        if (body->Create(&desc) != kOk)
            std::abort();
        body->Place(&desc, SPhPlacement{}, false);
        body->Activate(false);
        return zone->bodies.At(index)->self;
    }
    // Every body back at its rest shape, with the test's collision types.
    void Reset(u32 eggBit)
    {
        for (int i = 0; i < 3; ++i)
        {
            CPhBody* body = PhGetBody(bodies[i]);
            body->Place(&descs[i], SPhPlacement{}, false);
            // Only the egg body, index 2, gets a category bit. The mask keeps the shift below 32
            // for any configured number: 35 becomes bit 3, and -1 becomes bit 31.
            body->collisionCategory = i == 2 ? 1u << (eggBit & 31u) : 0u;
            body->collisionMask = 0;
            entity->RefreshRestShape(body, false);
        }
        // Drops what the previous input built, so that its components do not carry over into this
        // one.
        entity->ReleaseDeformation();
        entity->fidelity = 0.5f;
    }

    std::unique_ptr<CPhWorld> world;
    std::unique_ptr<CFuzzScene> scene;
    STestMesh root;
    STestMesh arm;
    STestMesh egg;
    SPhBodyDescriptor descs[3];
    SPhItemHandle bodies[3];
    SPhItemHandle carrier;
    SQorEntity* entity = nullptr;
};

bool Finite(const CPhBody& body)
{
    // One test covers all three coordinates, because an infinity or NaN in any of them makes the
    // sum non-finite; opposite infinities add up to NaN.
    for (u64 i = 0; i < body.GetParticleCount(); ++i)
        if (!std::isfinite(body.positions[i].x + body.positions[i].y + body.positions[i].z))
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and never deleted, so later inputs skip the setup.
    static SWorld* world = new SWorld();
    if (size > 4096)
        return 0;
    CJson& config = world->scene->commonConfig;
    // The cache is built only after a successful parse, and the settings below are read through
    // it. A rejected text returns before the bodies are touched.
    if (config.ParseText(reinterpret_cast<const char*>(data), size) != kOk || config.BuildCache() != kOk)
        return 0;
    const i64 eggBit = config.GetCachedInt(CJson::PathSymbol("collisiontypes|EggField"), 31);
    world->Reset(static_cast<u32>(eggBit));
    SQorEntity& entity = *world->entity;
    const CVector3 offset = {QorDeformSetting(config, "fuzz", "offset", 0, 0), QorDeformSetting(config, "fuzz", "offset", 0, 1),
                             QorDeformSetting(config, "fuzz", "offset", 0, 2)};
    entity.PlayStretch(config, "stretch_animations|fuzz", world->carrier, offset);
    entity.CreateCollapseBounds(config, "shape|rigid_collapse");
    entity.CreateRandomShape(config, "shape|lumpy");
    entity.SetRandomShapeLevel(QorDeformSetting(config, "shape|lumpy", "level"));
    entity.CreateEggFieldsFromConfig(config, "shape|eggfield");
    entity.PlayRipple(config, "ripple_animations|fuzz", offset);
    // Both branches write the flag because the entity outlives the input and Reset does not touch
    // it.
    if (QorDeformSetting(config, "fuzz", "standing") != 0.0f)
        entity.flags |= SQorEntity::kFlagStanding;
    else
        entity.flags &= ~SQorEntity::kFlagStanding;
    // Block, growth, both squish animations and bend are each created before they are played.
    entity.CreateBlockAnim();
    entity.PlayBlock(config, "block_animations|fuzz", QorDeformSetting(config, "fuzz", "angle"));
    entity.SetBlockStrength(QorDeformSetting(config, "fuzz", "strength"));
    entity.CreateGrowthAnim();
    entity.PlayGrowth(config, "growth_animations|fuzz",
                      static_cast<i32>(config.GetCachedInt(CJson::PathSymbol("fuzz|seed"), 0)));
    entity.CreateSquishAnim();
    entity.CreateSecondSquishAnim();
    entity.PlaySquish(config, "squish_animations|fuzz", 0);
    entity.PlaySecondSquish(config, "squish_animations|fuzz2", 0);
    entity.CreateBendAnim();
    entity.PlayBend(config, "bend_animations|fuzz", 0);
    if (SQorStretchAnim* stretch = entity.GetStretchAnim())
    {
        CArray<SQorSplineKey> samples;
        stretch->path.Tessellate(0.0f, QorDeformSetting(config, "fuzz", "maxlength"), samples);
        // Each level of subdivision can double the number of pieces, so the bound is the key count
        // plus one, doubled once per level: 3 keys allow 4 << kMaxSubdivideDepth samples.
        const u64 bound = (stretch->path.keys.Count() + 1) << SQorKeySpline::kMaxSubdivideDepth;
        if (samples.Count() > bound)
            std::abort();
    }
    for (int pass = 0; pass < 3; ++pass)
    {
        // Each pass advances the animations by a sixtieth of a second, then fits the egg frames,
        // then prepares and applies the custom shape. Checking inside the loop stops at the first
        // pass that yields a bad position, before the next pass works on it.
        entity.UpdateDeformableShapes(1.0f / 60.0f);
        entity.FitEggFrames();
        entity.PrepareCustomShape();
        entity.ApplyCustomShape();
        for (const SPhItemHandle& handle : world->bodies)
            if (!Finite(*PhGetBody(handle)))
                std::abort();
    }
    return 0;
}
