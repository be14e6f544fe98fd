#pragma once

// The shadowed scene on the offscreen OpenGL device that the shadow frame test checks and the shadow frame
// benchmark times: a ground plane drawn through a lit shader that reads cascade 0's EVSM map, a pole, a near and a
// far box and an emissive sphere (each with a main binding and a shadow binding; every main shader fogs by the
// frame constants' fog colour and distances), a sun slanting so that the pole throws a long shadow, a spot light
// straight above the near box and a scorch decal on the open ground. The device, the canvas and the engine's pass
// assets are the caller's.
#include "gs/decal_renderer.h"
#include "gs/draw_binding.h"
#include "gs/draw_lists.h"
#include "gs/gpu_buffer.h"
#include "gs/light_instance.h"
#include "gs/material.h"
#include "gs/tests/asset_table.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <array>

namespace NZyrEngine
{
class CCanvas;
class CGRenderer;

// One object: its positions and its main and shadow materials and bindings.
struct SShadowFrameObject
{
    CGBuffer vertices;
    CGMaterial mainMaterial;
    CGMaterial shadowMaterial;
    CGDrawBinding main;
    CGDrawBinding shadow;
    u32 vertexCount = 0;
};

class CShadowFrameScene
{
public:
    // The emissive sphere's colour (above 1: it stays above 1 in the main pass map).
    static constexpr std::array<f32, 4> kEmissive = {4.0f, 3.0f, 1.5f, 1.0f};
    // The fog's colour (alpha its strength) and its start and end in units of view depth.
    static constexpr std::array<f32, 4> kFogColour = {0.5f, 0.6f, 0.8f, 1.0f};
    static constexpr f32 kFogStart = 20.0f;
    static constexpr f32 kFogEnd = 60.0f;
    // The sphere's centre and radius, world units.
    static constexpr f32 kSphereCentre[3] = {-1.5f, 1.2f, 7.0f};
    static constexpr f32 kSphereRadius = 0.6f;
    // The index of the emissive sphere in objects (it casts no shadow).
    static constexpr u32 kSphere = 4;

    // GLSL 4.50 the scene's shaders share: a flat colour's whole pixel stage (the material's first four parameters
    // at constant slot 7), and CascadeLit(world) with its declarations: how far cascade 0's EVSM map (the view's
    // shadow constants at slot 5, the map at texture slot 0) leaves a world point in the sun, 1 lit to 0 hidden.
    static const char* const kColourPixelGlsl;
    static const char* const kCascadeLitGlsl;

    // The input of a shader set's pixel stage that reads cascade 0's map ("k_shadow_map_cascade") at texture slot 0.
    static SGfxShaderInput CascadeMapInput();
    // The texel of a width x height target that a world point lands on through viewProjection (false: off the
    // target).
    static bool TexelOf(const CMatrix44& viewProjection, const CVector3& world, u32 width, u32 height, u64* texel);
    // Creates the canvas for a width x height frame of the scene: prepass and outlines on, no ambient occlusion,
    // cascades of 512² and shadow maps of 256², a clear colour of 0.1, shadow flags 0 and the scene's fog.
    static ErrCode CreateCanvas(CCanvas* canvas, u32 width, u32 height);
    // Adds the scene's shader sets and materials to table.
    static void AddAssets(CTestAssetTable* table);
    // Sets the canvas's fog (kFogColour from kFogStart to kFogEnd).
    static void SetFog(CCanvas* canvas);
    // Sets viewport 0's camera for a frame on a width x height target: 1.5 above the ground and 8 behind the
    // origin, looking along +z, moving 0.25 along x each frame.
    static void SetView(CGRenderer* renderer, u32 width, u32 height, u32 frame);

    // Makes the objects (after AddAssets, with the graphics system started), the lights and the decal; blurShadows
    // keeps the lights' default shadow blur, else their blur width is 0. Release undoes it, also after a failure.
    ErrCode Create(bool blurShadows);
    // One frame's draws: each object's main binding into the prepass and the main pass, with casters each caster's
    // shadow binding into cascade 0's list and into the spot light's slot of the local list (the lights' shadows
    // are requested by the caller first), and the decal. false: a draw list is full.
    bool AddDraws(CGDrawJob* job, CGDecalRenderer* decals, bool casters = true);
    // Releases the objects and the decal's texture (before the graphics system shuts down).
    ErrCode Release();

    SShadowFrameObject objects[5];
    alignas(16) u8 sunRecord[kLightRecordCopyBytes] = {};
    alignas(16) u8 spotRecord[kLightRecordCopyBytes] = {};
    CGLightInstance sun;
    CGLightInstance spot;
    // Strength 0.75: decal x along world x over [2, 4], decal y along world z over [6, 8], its depth axis straight
    // down from 0.5 above the ground to 0.5 below.
    SDecal scorch{};
    IGsView* white = nullptr;
};
} // namespace NZyrEngine
