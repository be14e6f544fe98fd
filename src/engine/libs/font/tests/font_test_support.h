#pragma once

#include "font/tests/font_images.h"
#include "font/ui_resource_types.h"
#include "io/mem_stream.h"
#include "resource/asset_types.h"
#include "resource/tests/resource_test_support.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
// A file's bytes in 16-byte aligned memory of exactly their size (rounded up to whole words), with the pair of
// memory streams a resource's Load takes: the primary stream over the bytes, lending its memory, and an empty one.
class CLoadImage
{
public:
    explicit CLoadImage(const std::vector<u8>& bytes) : m_words((bytes.size() + 15) / 16)
    {
        if (!bytes.empty())
            std::memcpy(m_words.data(), bytes.data(), bytes.size());
        streams[kAssetVariantPrimary].Bind(m_words.data(), bytes.size(), true);
    }

    // The address of byte offset of the image.
    u8* At(u64 offset) { return reinterpret_cast<u8*>(m_words.data()) + offset; }

    CMemStream streams[kAssetVariantCount];

private:
    struct alignas(16) SWord
    {
        u8 bytes[16];
    };
    std::vector<SWord> m_words;
};

// A resource test with the UI resource types installed; they are removed before the resource fixture checks that
// every asset-type folder alias and factory is gone.
class CUIResourceTest : public CResourceTest
{
protected:
    void SetUp() override
    {
        CResourceTest::SetUp();
        InstallUIResourceTypes();
    }
    void TearDown() override
    {
        UninstallUIResourceTypes();
        CResourceTest::TearDown();
    }

    // Writes bytes as the primary loose file of asset for resource class T.
    template <class T> void WritePrimary(CSymbol64 asset, const std::vector<u8>& bytes)
    {
        WriteAsset(kAssetVariantPrimary, T::GetFileTypeOf(kAssetVariantPrimary), T::kAssetVersion, asset,
                   NFontImages::AsString(bytes));
    }
};
} // namespace NZyrEngine
