// The collapse bounds of a character: a sphere fitted around the root body's rest shape, the collapsed rest shapes
// of the bodies that reach out past it (their outer part rolled onto the sphere), and the shape pass that pulls
// every body toward its rest shape placed in the root body's current frame with the entity's shape weights.
//
// Collapsed shapes are computed once, at construction. A body gets one when its farthest rest particle lies at
// least r0 + extent from the centre (or it has the ForceCollapse collision type, never with NoCollapse) and some
// triangle's first edge crosses the sphere of radius R = r0 + padding. A radius R at or below 2^-23 (a padding
// that cancels the fitted radius) makes no collapsed shapes; the centre and radius are kept.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
struct CPhBody;
class CPhZone;
class CJson;

// What the fit of a shape pass hands to its eigen solve and its application.
struct SQorShapeFit
{
    CPhBody* root = nullptr;
    CPhZone* rootZone = nullptr;
    // The entity's primary body when it is not the root (brought into the root's frame), else null.
    CPhBody* second = nullptr;
    bool allowed = false;
    // True when covariance waits for its solve into the root's orientation; false when the root's frame was fitted
    // whole.
    bool solve = false;
    CMatrix34 covariance;
};

// The most entities QorApplyCustomShapes fits before it solves and applies them.
constexpr u32 kQorShapeBlock = 8;

struct SQorCollapseBounds
{
    // Where a body's collapsed positions lie in positions.
    struct SShape
    {
        u64 key;
        u32 first;
        u32 count;
    };

    // Reads "<path>|extent" and "<path>|padding" (default 0) from configuration and constructs.
    static SQorCollapseBounds* CreateFromConfig(SQorEntity& entity, const CJson& configuration, const char* path);
    // Fits the sphere around the root body's rest shape and collapses the other bodies (nothing without a root).
    SQorCollapseBounds(SQorEntity& entity, f32 padding, f32 extent);

    // Computes and stores the collapsed shape of body for threshold X (rest distance from the centre).
    void CollapseBody(CPhBody& body, f32 threshold);
    // The unit normal of the plane a body is rolled from: the normal sum M when it is not (near) zero, else the
    // part of (0, 1, 0) across the edge sum E, else the part of (0, 0, 1); false when all three vanish.
    static bool CollapseNormal(const CVector3& M, const CVector3& E, CVector3* normal);
    // The collapsed rest positions of body and their count, null when it has none.
    const CVector3* FindCollapsed(const CPhBody& body, u64* count) const;
    // FindCollapsed for the body whose QorBodyKey is key.
    const CVector3* FindCollapsedByKey(u64 key, u64* count) const
    {
        for (const SShape& shape : shapes)
            if (shape.key == key)
            {
                *count = shape.count;
                return positions.Data() + shape.first;
            }
        *count = 0;
        return nullptr;
    }
    // The entity by id in its environment, null when gone.
    SQorEntity* FindEntity() const;
    // True when the entity has an awake root body, a fidelity below 1 and no running deformation animation.
    bool CanApply() const;
    // CanApply for the entity found and its root body.
    static bool CanApplyTo(const SQorEntity& entity, const CPhBody* root);
    // The shape pass of the custom-shape job.
    void ApplyShape();
    // The shape pass for the entity that owns these bounds, already found by the caller: BeginShapeTo, SolveShape,
    // FinishShapeTo in a row.
    void ApplyShapeTo(SQorEntity& owner);
    // The pass up to the root's covariance: finds the root, moves its centre and fills fit; false when the pass
    // does nothing further.
    bool BeginShapeTo(SQorEntity& owner, SQorShapeFit* fit);
    // Turns the fit's covariance into the root's orientation (the warm eigen solve on the root's fit state).
    static void SolveShape(SQorShapeFit& fit);
    // The rest of the pass once the root's orientation is solved: the frame, then the bodies.
    void FinishShapeTo(SQorEntity& owner, const SQorShapeFit& fit);

    CArray<SShape> shapes{8};
    CArray<CVector3> positions{32};
    SQorEnvironment* environment = nullptr;
    u64 entityId = ~0ull;
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    f32 radius = 0.0f;
    // Blend weight of the body class being shaped, set by the shared pass.
    f32 weight = 0.0f;
    // Rest space to world for the current pass.
    CMatrix34 frame = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    // The per-iteration root and body weights of the shared pass (shapeMatching, shapeMatching2).
    SQorWeightMemo rootWeight;
    SQorWeightMemo bodyWeight;
    // The exempt collision-category mask of the shared pass, as last read from a configuration under cache
    // generation exemptGeneration (0: not read yet; generations are never reused, whatever the configuration).
    u64 exemptGeneration = 0;
    u32 exemptMask = 0;
};

// ApplyCustomShape for each of count entities, in blocks of kQorShapeBlock: every root fit of a block, then their
// eigen solves one after another (independent chains the processor overlaps), then each entity's application, egg
// fields and shaping forces. An entity's own steps keep their order and their operations, and the entities share
// nothing, so every result is as from ApplyCustomShape entity by entity.
void QorApplyCustomShapes(SQorEntity* const entities[], u32 count);
} // namespace NZyrEngine
