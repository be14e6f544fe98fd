#pragma once

#include "containers/text.h"
#include "resource/engine_resource_types.h"
#include "resource/resource_instance.h"
#include "resource/tests/resource_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace NZyrEngine
{
// A little-endian byte image built field by field, as an asset tool writes one.
class CByteImage
{
public:
    CByteImage& U32(u32 value) { return Raw(&value, sizeof(value)); }
    CByteImage& U64(u64 value) { return Raw(&value, sizeof(value)); }
    CByteImage& F32(f32 value) { return Raw(&value, sizeof(value)); }
    CByteImage& Sym(CSymbol64 value) { return U64(value.Value()); }
    CByteImage& Text(const std::string& text) { return Raw(text.data(), text.size()); }
    CByteImage& Raw(const void* data, u64 size)
    {
        bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
    // The first size bytes of the image.
    std::string Cut(u64 size) const { return bytes.substr(0, size); }

    std::string bytes;
};

// A resource test with the engine's data resource classes installed for the test's life.
class CEngineResourceTest : public CResourceTest
{
protected:
    void SetUp() override
    {
        CResourceTest::SetUp();
        InstallEngineResourceTypes();
    }
    void TearDown() override
    {
        UninstallEngineResourceTypes();
        CResourceTest::TearDown();
    }

    // Writes bytes as the loose primary file of asset for resource class T.
    template <class T> void WriteAssetOf(CSymbol64 asset, const std::string& bytes)
    {
        WriteAsset(kAssetVariantPrimary, T::GetFileTypeOf(kAssetVariantPrimary), T::kAssetVersion, asset, bytes);
    }
};
} // namespace NZyrEngine
