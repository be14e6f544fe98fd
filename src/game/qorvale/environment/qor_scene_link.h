#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

#include <vector>

namespace NZyrEngine
{
class CLevel;
struct SQorEntity;
struct SQorEnvironment;

// A dynamic instance of the graphics scene: two words, none is {-1, -1} (tested by the second word).
struct SQorSceneInstance
{
    u64 words[2] = {~0ull, ~0ull};
    bool IsSet() const { return words[1] != ~0ull; }
};

// One instance a scene asset places: the model asset it draws, its rotation and its position (scene space).
struct SQorSceneInstanceRecord
{
    CSymbol64 asset;
    CVector4 rotation = kQuatIdentity;
    CVector3 position = {0.0f, 0.0f, 0.0f};
};

// What entities need of the graphics scene and the sound player, neither of
// which this program has yet: dynamic instances that draw a model through the
// environment's scene, the level's fog ramp and its registration with the
// sound player. Without a link installed none of these exists: no dynamic
// instance is made, and levels register nowhere. Main thread.
class IQorSceneLink
{
public:
    virtual ~IQorSceneLink() = default;
    // A dynamic instance for the instance slot in environment's scene; none when it cannot be made.
    virtual SQorSceneInstance CreateDynamicInstance(SQorEnvironment* environment, u64 slot) = 0;
    // Gives a dynamic instance back.
    virtual void ReleaseDynamicInstance(const SQorSceneInstance& instance) = 0;
    // Moves a dynamic instance to transform (world space).
    virtual void SetDynamicInstanceTransform(const SQorSceneInstance& instance, const CTransformRTS& transform)
    {
        (void)instance;
        (void)transform;
    }
    // Shows the entity's scene objects (its model or level) only in the viewports of mask (bit v for viewport v);
    // nothing while the entity has none.
    virtual void SetViewportMask(SQorEntity* entity, u32 mask)
    {
        (void)entity;
        (void)mask;
    }
    // The instance records of the scene asset level, read from a scene loaded for the call and given back after
    // it (records emptied first); an error when the scene cannot be loaded. Without a graphics scene, none.
    virtual ErrCode ReadSceneInstances(CSymbol64 level, std::vector<SQorSceneInstanceRecord>* records)
    {
        (void)level;
        records->clear();
        return kOk;
    }
    // The sound player learns of a level, and forgets it.
    virtual void RegisterLevel(CLevel* level) = 0;
    virtual void UnregisterLevel(CLevel* level) = 0;
    // Unloads the fog ramp a level set (the canvas's ramp becomes the empty pair).
    virtual void ClearFogRamp() = 0;
};

// The installed link, null when none.
IQorSceneLink* GetQorSceneLink();
// Installs link (null removes it).
void SetQorSceneLink(IQorSceneLink* link);
// The rotation, translation and per-axis scale of a 3x4 matrix: the scales are the lengths of the three rows,
// the rotation the (renormalised) quaternion of the row-normalised 3x3 part, the translation the fourth row.
void TransformFromMatrix34(CTransformRTS* out, const CMatrix34& matrix);
} // namespace NZyrEngine
