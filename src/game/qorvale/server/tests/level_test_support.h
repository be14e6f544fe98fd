// Stand-ins of the level set-up's outside sources for tests and benchmarks: a game data table of fixed paths and
// a scene that places a fixed list of assets.
#pragma once

#include "game/qorvale/server/level_sources.h"

#include <map>
#include <string>
#include <vector>

namespace NZyrQorTest
{
using namespace NZyrEngine;

// A game data table of fixed paths.
class CMapGameData : public IQorGameData
{
public:
    bool GetInt(const char* path, i64* out) override
    {
        auto it = ints.find(path);
        if (it == ints.end())
            return false;
        *out = it->second;
        return true;
    }
    bool GetReal(const char* path, f64* out) override
    {
        auto it = reals.find(path);
        if (it == reals.end())
            return false;
        *out = it->second;
        return true;
    }
    const char* GetString(const char* path) override
    {
        auto it = strings.find(path);
        return it != strings.end() ? it->second.c_str() : nullptr;
    }
    i64 GetLength(const char* path) override
    {
        auto it = lengths.find(path);
        return it != lengths.end() ? it->second : -1;
    }
    std::map<std::string, i64> ints;
    std::map<std::string, f64> reals;
    std::map<std::string, std::string> strings;
    std::map<std::string, i64> lengths;
};

// A scene that places a fixed list.
class CListScene : public IQorPlacedAssetSource
{
public:
    ErrCode LoadScene(CSymbol64 scene, CArray<SQorPlacedAsset>* out) override
    {
        loaded = scene;
        for (const SQorPlacedAsset& asset : assets)
            out->Add(asset);
        return kOk;
    }
    ErrCode UnloadScene(CSymbol64) override
    {
        ++unloads;
        return kOk;
    }
    std::vector<SQorPlacedAsset> assets;
    CSymbol64 loaded;
    int unloads = 0;
};
} // namespace NZyrQorTest
