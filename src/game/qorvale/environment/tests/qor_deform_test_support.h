// The fixture of the deformation component tests: a scene with the test's common configuration and bodies made
// from small meshes (a unit cube root, an arm reaching out of it).
#pragma once

#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "physics/tests/test_mesh.h"

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
// Owns the scene and the meshes its bodies are made from. Tests build characters from RootMesh,
// ArmMesh, MakeBody and Entity; a test that replaces m_scene must fetch m_zone again, because
// MakeBody creates bodies through it.
class CDeformTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        const std::string json = UseScratchData();
        // Written before the scene is made, so that the scene can load it. Tests pick entries by
        // section and key; "plain", "flat", "smooth" and "pinned" occur in several sections with
        // different contents. Beside ordinary entries there are deliberate extremes: negative or
        // huge divisions, 100,000,000 smoothing rounds, zero and negative durations, a string for
        // a number, a strength of 1e30, empty keyframe lists and a path with a single point.
        // Changing a value can change what any test using that entry expects.
        WriteJson(json, "common_config.json",
                  R"({"collisiontypes": {"RigidExempt": 6, "NoCollapse": 8, "ForceCollapse": 9, "Deformable": 7,
                                         "EggField": 10},
                      "lod": {"updatetime": 0.5},
                      "ripple_animations": {
                        "hit": {"cooldown": 0.5, "duration": 2.0, "velocity": 1.0, "magnitude": 0.5, "thickness": 3.0,
                                "falloff": 1.0, "velocity_falloff": 0.0},
                        "flat": {"duration": 1.0, "magnitude": 0.5, "thickness": 1.0, "falloff": 0.0},
                        "blink": {"duration": 0.0, "magnitude": 0.5, "thickness": 1.0}},
                      "lumps": {
                        "plain": {"maxdeform": 0.2, "divisions": 4, "seed": 7, "rampout": 0.5},
                        "smooth": {"maxdeform": 0.2, "divisions": 5, "seed": 3, "smoothrate": 0.5, "smoothiters": 3},
                        "negative": {"maxdeform": 0.2, "divisions": -5, "smoothiters": -1},
                        "huge": {"maxdeform": 0.2, "divisions": 100000, "smoothiters": 1},
                        "endless": {"maxdeform": 0.2, "divisions": 2, "smoothiters": 100000000, "smoothrate": 1.0}},
                      "block_animations": {
                        "shield": {"duration": 2.0, "pinlimit": 0.5, "pindelay": 0.1,
                                   "scale": {"range": [0.5, 1.0], "magnitude": 1.5, "falloff": 1.0,
                                             "attachments": [["hat", 0.4], ["boot", 0.0]]},
                                   "recovery": {"scale": 0.8, "time": 1.0},
                                   "warning": {"range": [0.8, 0.9], "frequency": [1.0, 1.0],
                                               "amplitude": [1.0, 1.0]},
                                   "shear": {"range": [0.0, 1.0], "magnitude": 0.5, "frequency": 1.0,
                                             "falloff": 1.0, "maxspeed": 1.0}},
                        "plain": {"duration": 1.0}},
                      "growth_animations": {
                        "rampage": {"ramp_in": {"duration": 1.0, "curve": {"s": 0.5}}, "duration": 0.5,
                                    "ramp_out": {"duration": 0.5, "curve": {"s": 0.3}},
                                    "shape": {"basescale": 0.5, "scale_on_pop": 0.5,
                                              "pop": {"minscale": 0.1, "maxscale": 0.3, "minduration": 0.1,
                                                      "maxduration": 0.2, "curve": {"s": 0.5}}}},
                        "smooth": {"ramp_in": {"duration": 1.0}, "duration": 1.0, "ramp_out": {"duration": 1.0},
                                   "shape": {"basescale": 2.0}},
                        "empty": {}},
                      "bend_animations": {
                        "one": {"keyframes": [{"duration": 1.0, "strength": 1.0,
                                               "samples": [[0.5, {"offset": [0.25, 0.1], "flare": 2.0}]]}]},
                        "lean": {"keyframes": [{"duration": 1.0, "strength": 1.0,
                                                "samples": [[0.0, {"offset": [0.0, 0.0], "flare": 1.0}],
                                                            [1.0, {"offset": [0.5, 0.0], "flare": 1.0}]]}]},
                        "flat": {"keyframes": [{"duration": 1.0, "strength": 1.0,
                                                "samples": [[0.0, {"flare": 0.0}], [1.0, {"flare": 0.0}]]}]},
                        "pinned": {"keyframes": [{"duration": 0.1, "strength": 0.5, "samples": [[0.0, {}]]},
                                                 {"duration": 0.1, "pin": true, "samples": [[0.0, {}]]},
                                                 {"duration": 0.1, "pin": false, "samples": [[0.0, {}]]}]},
                        "bare": {"keyframes": [{"duration": 1.0, "strength": 1.0}]},
                        "sway": {"keyframes": [{"duration": 0.3, "strength": 0.8,
                                                "samples": [[0.0, {"flare": 1.0}], [1.0, {"offset": [0.4, 0.0], "flare": 1.5}]]},
                                               {"duration": 0.3, "strength": 0.5, "s": 0.3,
                                                "samples": [[0.0, {"flare": 1.0}], [1.0, {"offset": [-0.3, 0.1], "flare": 0.5}]]}]}},
                      "squish_animations": {
                        "land": {"keyframes": [{"duration": 0.1, "scale": {"vertical": [0.5]}}, {"duration": 0.2}]},
                        "pinned": {"keyframes": [{"duration": 0.1}, {"duration": 0.1, "pin": true},
                                                 {"duration": 0.1, "pin": false}]},
                        "wide": {"keyframes": [{"duration": 1.0, "scale": {"strength": 1.0, "horizontal": 2.0,
                                                                            "vertical": [1.0, 1.0]}}]},
                        "blend": {"keyframes": [{"duration": 0.5, "scale": {"horizontal": 1.0}},
                                                {"duration": 1.0, "s": 0.0, "scale": {"horizontal": 3.0}}]},
                        "bad": {"keyframes": [{"duration": -1.0}, {"duration": "x", "scale": {"strength": 1e30}}]},
                        "none": {"keyframes": []},
                        "ring": {"indent": {"curve": {"s": 0.5}},
                                 "keyframes": [{"duration": 1.0, "scale": {"strength": 1.0, "horizontal": 1.5,
                                                                            "vertical": [0.5, 1.5]}}]}},
                      "stretch_animations": {
                        "pull": {"duration": 1.0, "path": [[0.0, 0.0], [1.0, 10.0]],
                                 "rate": [[0.0, 0.0, 0.5, 1.0], [1.0, 0.0, 0.5, 1.0]]},
                        "sweep": {"duration": 2.0, "path": [[0.0, 0.0], [1.0, 4.0]],
                                  "rate": [[0.0, 0.2, 0.7, 0.4], [1.0, 0.2, 0.7, 0.4]]},
                        "short": {"duration": 1.0, "path": [[0.0, 0.0]], "rate": [[0.0, 0, 0, 0], [1.0, 1, 1, 1]]},
                        "still": {"duration": 0.0, "path": [[0.0, 0.0], [1.0, 1.0]],
                                  "rate": [[0.0, 0, 0, 0], [1.0, 1, 1, 1]]}}})");
        m_scene = std::make_unique<CTestScene>();
        m_zone = m_scene->GetZone();
    }
    void TearDown() override
    {
        // The scene must go first. Left to the destructor, members would be destroyed in reverse
        // order, so m_meshes would disappear before the scene whose bodies were created from those
        // meshes.
        m_scene.reset();
        CQorEnvTest::TearDown();
    }

    // A body made from mesh (kept alive by the fixture) at offset.
    CPhBody* MakeBody(STestMesh& mesh, const CVector3& at = {0.0f, 0.0f, 0.0f})
    {
        SPhBodyDescriptor desc;
        // Only the address is stored here, which is why the mesh has to be one the fixture keeps
        // and not a temporary.
        desc.params.meshDescriptor = &mesh.desc;
        // Mass and inverse mass are separate inputs that must stay reciprocal; with 1 a single
        // value serves both. Another mass, say 2, would need 0.5 as its inverse.
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        // The zone hands out an index and keeps the body; the pointer returned from here is
        // borrowed and is of no use once the scene is reset.
        const u32 index = m_zone->CreateBody();
        CPhBody* body = m_zone->bodies.At(index);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(body->Create(&desc), kOk);
        SPhPlacement place;
        // Only the translation is set; the rest of the placement keeps its defaults, so bodies
        // given the same offset line up as their meshes do. The root and arm of one character rely
        // on this.
        place.transform.translation = at;
        body->Place(&desc, place, false);
        body->Activate(false);
        return body;
    }
    // A mesh of points with triangles (a, b, c) given as index triples.
    STestMesh& Mesh(const std::vector<CVector3>& points, const std::vector<std::array<u32, 3>>& triangles,
                    u32 fourth = 0)
    {
        // Each call adds a mesh of its own. Growing a deque at its end leaves references to
        // earlier elements valid, so a caller may hold several results at once.
        STestMesh& mesh = m_meshes.emplace_back();
        mesh.rest = points;
        for (const auto& t : triangles)
            mesh.triangles.push_back(SPhMeshTriangle{{t[0], t[1], t[2]}, {fourth, 0, 0}, {}});
        // Comes last, when points and triangles are complete, and before MakeBody takes the mesh's
        // descriptor.
        mesh.Finish();
        return mesh;
    }
    // The root: a unit cube centred at the origin.
    STestMesh& RootMesh()
    {
        STestMesh& mesh = m_meshes.emplace_back();
        MakeUnitCube(&mesh);
        // Moves the cube's centre to the origin, so corner (1, 1, 1) becomes (0.5, 0.5, 0.5). This
        // has to precede Finish, which must see the final points.
        for (CVector3& p : mesh.rest)
            p = p - CVector3{0.5f, 0.5f, 0.5f};
        mesh.Finish();
        return mesh;
    }
    // An arm along +x from inside the root sphere to 3 units out, each triangle's first edge crossing the sphere.
    STestMesh& ArmMesh(u32 fourth = 0)
    {
        // Points 0 and 1 lie 0.2 and about 0.36 from the origin, inside the cube; points 2, 3 and
        // 4 lie at about 1.5, 3.0 and 2.0, beyond its corners at 0.87. The first edges 0-2, 1-3
        // and 0-4 therefore each run from inside to outside. Reordering a triple would lose that
        // crossing.
        return Mesh({{0.2f, 0.0f, 0.0f}, {0.3f, 0.2f, 0.0f}, {1.5f, 0.0f, 0.1f}, {3.0f, 0.1f, 0.0f}, {2.0f, 0.3f, 0.2f}},
                    {{0, 2, 1}, {1, 3, 4}, {0, 4, 3}}, fourth);
    }
    SQorEntity* Entity(CPhBody* root)
    {
        SQorEntity* entity = AddBodyEntity(m_scene.get(), root->self);
        // Fidelity is set explicitly, so that tests start from 0 whatever the entity was created
        // with.
        entity->fidelity = 0.0f;
        return entity;
    }

    std::unique_ptr<CTestScene> m_scene;
    // Borrowed from m_scene and valid only as long as that scene lives.
    CPhZone* m_zone = nullptr;
    // A deque and not a vector: bodies are created from the address of a mesh's descriptor, and
    // growing a vector could move the meshes. Entries are never removed, so meshes of earlier
    // scenes stay until the fixture ends.
    std::deque<STestMesh> m_meshes;
};

inline f32 Distance(const CVector3& a, const CVector3& b)
{
    return Length(a - b);
}

// The body's positions after the entity's shaping steps run twice from the same start (its positions and centre
// put back before each), with prepare(run) called before run 0 and run 1.
inline std::array<std::vector<CVector3>, 2> ShapeTwiceFromOneStart(CPhBody* body, SQorEntity* entity,
                                                                   const std::function<void(int)>& prepare)
{
    const u64 n = body->GetParticleCount();
    // A full copy, since the shaping steps write into the body's own array.
    const std::vector<CVector3> start(body->positions.Data(), body->positions.Data() + n);
    const CVector3 centre = body->centre;
    std::array<std::vector<CVector3>, 2> out;
    for (int run = 0; run < 2; ++run)
    {
        // Runs before the restore, so whatever it does to the positions or centre is undone and
        // only its other settings can make the results differ. State that is not restored, such as
        // velocities, carries over from run 0 to run 1.
        prepare(run);
        std::memcpy(body->positions.Data(), start.data(), n * sizeof(CVector3));
        // Both centres take the saved centre; a separate earlier value of referenceCentre is not
        // kept.
        body->centre = body->referenceCentre = centre;
        entity->PrepareCustomShape();
        out[run].assign(body->positions.Data(), body->positions.Data() + n);
    }
    // Puts back the positions only; the centres stay as the second run left them.
    std::memcpy(body->positions.Data(), start.data(), n * sizeof(CVector3));
    return out;
}

// True when a and b hold the same bits.
inline bool SameBits(const std::vector<CVector3>& a, const std::vector<CVector3>& b)
{
    // Sizes are compared first because memcmp reads the length of a from both arrays. Comparing
    // bits is stricter than comparing floats for zeros, as 0.0 and -0.0 differ, yet it accepts a
    // NaN with identical bits. It suits checks for exact repeatability, where Distance with a
    // tolerance would hide small differences.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(CVector3)) == 0;
}
} // namespace NZyrQorTest
