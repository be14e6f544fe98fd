// What the level set-up reads from outside the server: the game's data table (the level descriptions, game types
// and their symbol keys) and the placed-asset list of a level's scene. Each is an interface that the game (or a
// test) installs; without one the readers behave as without the table or the scene: every read gives its
// default and a scene load fails with a reported error. Main thread.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The game's data table by '|' paths ("platforms|#123|parts[0][1]").
class IQorGameData
{
public:
    virtual ~IQorGameData() = default;
    // The integer at path (booleans as 0 or 1); false when absent.
    virtual bool GetInt(const char* path, i64* out) = 0;
    // The real at path; false when absent.
    virtual bool GetReal(const char* path, f64* out) = 0;
    // The text at path; null when absent.
    virtual const char* GetString(const char* path) = 0;
    // The element count of the array at path; -1 when absent or not an array.
    virtual i64 GetLength(const char* path) = 0;
};

// The table in use, null when none.
IQorGameData* GetQorGameData();
// Installs data (null removes it).
void SetQorGameData(IQorGameData* data);

// One asset placed in a level's scene: its asset and name symbols, rotation quaternion (x, y, z, w) and position.
struct SQorPlacedAsset
{
    CSymbol64 asset;
    CSymbol64 name;
    CVector4 rotation = kQuatIdentity;
    CVector3 position = {0.0f, 0.0f, 0.0f};
};

// The scene resource as the level set-up uses it: load a scene by its symbol and list what it places, then unload.
class IQorPlacedAssetSource
{
public:
    virtual ~IQorPlacedAssetSource() = default;
    // Loads scene and appends its placed assets to out in their order; kOk or the raised error (the assets
    // appended before a failure are still spawned).
    virtual ErrCode LoadScene(CSymbol64 scene, CArray<SQorPlacedAsset>* out) = 0;
    // Unloads the scene loaded last; kOk or the raised error.
    virtual ErrCode UnloadScene(CSymbol64 scene) = 0;
};

IQorPlacedAssetSource* GetQorPlacedAssetSource();
void SetQorPlacedAssetSource(IQorPlacedAssetSource* source);
} // namespace NZyrEngine
