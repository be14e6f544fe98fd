// Writing physics assets into archives of a data root, for tests that load them through the engine's archive
// loader.
#pragma once

#include "physics/physics_resource.h"
#include "tools/archive_writer/archive_writer.h"
#include "tools/physics_writer/physics_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZyrQorTest
{
// Writes an archive of name archive under root holding one physics asset of name assetName.
inline void WritePhysicsArchive(const std::string& root, const char* archive, const char* assetName,
                                const NZyrEngine::NPhysicsWriter::SAsset& asset)
{
    using namespace NZyrEngine;
    CArchiveWriter writer;
    const u64 type = WriterAssetType("CPhysicsResource", 0);
    const std::string bytes = NPhysicsWriter::WriteAsset(asset);
    ASSERT_EQ(writer.AddAsset(0, type, WriterSymbol(assetName), bytes.data(), bytes.size()), kOk);
    ASSERT_EQ(writer.AddTypeVersion(0, type, CPhysicsResource::GetVersionOf()), kOk);
    std::vector<u8> primary;
    std::vector<u8> gpu;
    ASSERT_EQ(writer.Build(&primary, &gpu), kOk);
    ASSERT_EQ(WriteArchiveFiles(root, WriterSymbol(archive), primary, gpu), kOk);
}
} // namespace NZyrQorTest
