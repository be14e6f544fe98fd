/*
 * Takes a texture from its asset streams to a shader-resource view. Load reads the small initial
 * image into a pool block, checks it against the header record and makes a GPU texture from it.
 * With streaming off it goes straight on to the raw packfile, whose missing mips are read into a
 * grown block. Both steps build an SGTextureImage beside the current one and hand it to
 * InstallImage at the end, so a failure before that leaves the resource's block and view in place.
 * Image blocks come from gContext.memorypool and go back to it.
 */
#include "gs/texture_resource.h"

#include "containers/error.h"
#include "gs/gpu_memory_pool.h"
#include "gs/graphics_context.h"
#include "io/file_stream.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "resource/resource_loader.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Each flag is read on its own and publishes no other data, so relaxed order is enough.
std::atomic<u32> g_streamingEnabled{0};
std::atomic<u32> g_failOnLoadError{1};

// Alignment of image blocks in the pool.
constexpr u64 kImageAlignment = 16;

CSymbol64 RawTexturePackfileAssetType()
{
    return MakeAssetTypeSymbol(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary);
}

unsigned long long AssetValue(const CResource& resource)
{
    return resource.GetAssetSymbol().Value();
}
} // namespace

void SetTextureStreaming(u32 enabled, u32 failOnLoadError)
{
    g_streamingEnabled.store(enabled, std::memory_order_relaxed);
    g_failOnLoadError.store(failOnLoadError, std::memory_order_relaxed);
}

bool IsTextureStreamingEnabled()
{
    return g_streamingEnabled.load(std::memory_order_relaxed) != 0;
}

bool IsTextureLoadErrorFatal()
{
    return g_failOnLoadError.load(std::memory_order_relaxed) != 0;
}

CGTextureResourceInit::CGTextureResourceInit(IGsView* existing)
    : CPresenceInit(CGTextureResource::kTypeCategory, CGTextureResource::kTypeSymbol), view(existing)
{
}

ZYR_PRESENCE_TYPE_DEFINE(CGTextureResource)

CGTextureResource::CGTextureResource(const CPresenceInit& init) : CResource(init)
{
    // An ordinary init record fails the cast and a record with a null view is skipped; both give a
    // texture that Load fills later.
    if (const auto* record = dynamic_cast<const CGTextureResourceInit*>(&init); record != nullptr && record->view)
    {
        // The reference taken here is the one Unload releases; the caller keeps its own.
        m_view = record->view;
        m_view->AddRef();
    }
}

CGTextureResource::~CGTextureResource()
{
    // Unload is virtual, but inside a destructor the call binds to this class's version.
    Unload();
}

// Leaves m_header and m_headerRecord alone. LoadInitialImage depends on that: it stores the new
// header first and then reaches this through InstallImage.
void CGTextureResource::Unload()
{
    if (m_image != nullptr && gContext.memorypool != nullptr)
        gContext.memorypool->Free(m_image);
    m_image = nullptr;
    SafeRelease(&m_view);
    m_imageSize = 0;
}

ErrCode CGTextureResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    // A view is present when the texture was made around one or is already loaded, so a second
    // Load changes nothing.
    if (m_view != nullptr)
        return kOk;
    if (const ErrCode code = LoadInitialImage(streams); code != kOk)
        return code;
    if (!IsTextureStreamingEnabled())
    {
        if (const ErrCode code = LoadAllMips(); code != kOk)
        {
            // A fatal failure also undoes the initial image; otherwise the error is logged and the
            // texture stays usable with its small mips.
            if (IsTextureLoadErrorFatal())
            {
                Unload();
                // GetHeader and LoadAllMips take a null record to mean that no header is loaded.
                m_headerRecord = nullptr;
                return code;
            }
            ReportError(code, kLogError);
        }
        // The block in memory serves only to grow or shrink the image later, which streaming does;
        // the GPU texture is already made.
        if (m_image != nullptr && gContext.memorypool != nullptr)
            gContext.memorypool->Free(m_image);
        m_image = nullptr;
    }
    m_loaded = 1;
    m_complete = 1;
    return kOk;
}

ErrCode CGTextureResource::LoadInitialImage(CMemStream (&streams)[kAssetVariantCount])
{
    CMemStream& primary = streams[kAssetVariantPrimary];
    void* mapped = nullptr;
    if (const ErrCode code = primary.Map(&mapped, sizeof(STextureHeaderRecord)); code != kOk)
        return code;
    STextureHeaderRecord header;
    std::memcpy(&header, mapped, sizeof header);
    u32 initial[6] = {};
    if (const ErrCode code = primary.Read(sizeof initial, initial); code != kOk)
        return code;
    // Held in locals until the image has been accepted, so a failed load leaves the members as
    // they were.
    u8 valueA[16];
    u8 valueB[16];
    if (const ErrCode code = primary.Read(sizeof valueA, valueA); code != kOk)
        return code;
    if (const ErrCode code = primary.Read(sizeof valueB, valueB); code != kOk)
        return code;
    const u32 width = initial[0];
    const u32 height = initial[1];
    const u32 mips = initial[2];
    const u32 bytes = initial[3];
    const u32 linearSize = initial[4];
    // Must come before the sums below: mipSizes has 16 entries, and the shift is derived from this
    // count.
    if (header.mipCount == 0 || header.mipCount > kDdsMaxMips)
        return ZYR_RAISE(kDataError, "Texture %016llx: mip count %u is not 1-%u", AssetValue(*this), header.mipCount,
                         kDdsMaxMips);
    // Summed in 64 bits so that large sizes cannot wrap round to a matching value. The loop is
    // bounded by both counts because mips has not been checked yet.
    u64 initialBytes = kDdsHeaderAreaBytes;
    for (u32 i = 0; i < mips && i < header.mipCount; ++i)
        initialBytes += header.mipSizes[i];
    // The number of halvings from the full edges to the initial ones. With a 512 x 128 header of
    // 10 mips and an initial image of 4, the shift is 6 and the edges must be 8 x 2. Too large a
    // mips gives 0 instead of wrapping and is refused by the next test.
    const u32 shift = header.mipCount - (mips <= header.mipCount ? mips : header.mipCount);
    if (mips == 0 || mips > header.mipCount || bytes != initialBytes || width != std::max(1u, header.width >> shift) ||
        height != std::max(1u, header.height >> shift))
        return ZYR_RAISE(kDataError,
                         "Texture %016llx: the initial image (%u x %u, %u mips, %u bytes) disagrees with its header "
                         "(%u x %u, %u mips, %llu bytes for those mips)",
                         AssetValue(*this), width, height, mips, bytes, header.width, header.height, header.mipCount,
                         static_cast<unsigned long long>(initialBytes));
    CGGpuMemoryPool* pool = gContext.memorypool;
    u8* block = pool != nullptr ? static_cast<u8*>(pool->Allocate(bytes, kImageAlignment)) : nullptr;
    if (block == nullptr)
        return ZYR_RAISE(kDataError, "Texture %016llx: out of memory for its image of %u bytes", AssetValue(*this),
                         bytes);
    if (const ErrCode code = streams[kAssetVariantGpu].Read(bytes, block); code != kOk)
    {
        pool->Free(block);
        return code;
    }
    SGTextureImage image;
    image.data = block;
    image.asset = GetAssetSymbol();
    BuildDdsHeaders(width, height, mips, linearSize, header.arraySize, header.cube, header.format, &image.dds,
                    &image.dx10);
    image.totalSize = bytes;
    image.width = width;
    image.height = height;
    image.mipCount = mips;
    image.arrayView = header.arrayView;
    image.kept = header.kept;
    // The stored image must be the one the header record describes.
    SGDdsImageInfo info{};
    const char* why = nullptr;
    // why stays null when the image itself is sound and only the comparison with the record fails,
    // which picks the general text in the message.
    if (!ReadDdsImage(block, bytes, &info, &why) || info.width != width || info.height != height ||
        info.mipCount != mips || info.format != header.format || info.cube != (header.cube != 0 ? 1u : 0u))
    {
        pool->Free(block);
        return ZYR_RAISE(kDataError, "Texture %016llx: its initial image does not match its header (%s)",
                         AssetValue(*this), why != nullptr ? why : "edges, mips or format differ");
    }
    if (const ErrCode code = image.CreateGpuTexture(); code != kOk)
    {
        pool->Free(block);
        return code;
    }
    // Members are written only from here on, when nothing can fail any more. The pointer then
    // serves as the mark that m_header is valid.
    m_headerRecord = static_cast<u8*>(mapped);
    m_header = header;
    std::memcpy(m_valueA, valueA, sizeof valueA);
    std::memcpy(m_valueB, valueB, sizeof valueB);
    InstallImage(image);
    return kOk;
}

// Takes over the image's block and view without adding a reference, so the caller must not free
// them afterwards. image.data must be the start of the pool block, since Unload later passes it to
// Free.
void CGTextureResource::InstallImage(const SGTextureImage& image)
{
    Unload();
    m_view = image.view;
    m_image = image.data;
    SetAssetSymbol(image.asset);
    m_imageSize = image.totalSize;
    m_residentMips = image.mipCount;
    m_width = image.width;
    m_height = image.height;
    m_complete = 0;
}

ErrCode CGTextureResource::LoadAllMips()
{
    // Covers a texture made around a view, which has no header, and one whose initial image
    // already holds the whole chain.
    if (m_headerRecord == nullptr || m_residentMips == m_header.mipCount)
        return kOk;
    CAllocatorScope scope(GetAllocatorSet() != nullptr ? GetStandardAllocator(0) : GetCurrentAllocator());
    char path[kPathCapacity] = {};
    if (const ErrCode code = CResourceLoader::ResolveAssetPath(RawTexturePackfileAssetType(), GetAssetSymbol(), path);
        code != kOk)
        return code;
    CFile file;
    const u32 mode = kOpenRead;
    if (ErrCode code = file.OpenPath(path, &mode); code != kOk)
    {
        // The open error is replaced by one that names the texture and the path.
        ReleaseError(&code);
        return ZYR_RAISE(kDataError, "Texture %016llx: its raw packfile \"%s\" cannot be read", AssetValue(*this),
                         path);
    }
    const ErrCode code = AddMissingMips(file);
    // The file is closed whatever the outcome; a failing close is dropped because the bytes have
    // already been read.
    if (ErrCode closed = file.Close(); closed != kOk)
        ReleaseError(&closed);
    return code;
}

ErrCode CGTextureResource::AddMissingMips(CFile& file)
{
    const u64 fileSize = file.GetSize();
    const u32 count = m_header.mipCount;
    u64 total = 0;
    // The resident mips count too, since the grown block holds the whole chain.
    for (u32 i = 0; i < count; ++i)
        total += m_header.mipSizes[i];
    for (u32 i = m_residentMips; i < count; ++i)
    {
        const u64 start = static_cast<u64>(m_header.mipOffsets[i]) + kRawPackfilePrefixBytes;
        // Testing start first keeps the subtraction from wrapping. In a file of 1000 bytes, a mip
        // of 200 bytes at 900 is refused because only 100 remain.
        if (start > fileSize || m_header.mipSizes[i] > fileSize - start)
            return ZYR_RAISE(kDataError,
                             "Texture %016llx: mip %u (%u bytes at %u) lies past the end of its raw packfile "
                             "(%llu bytes)",
                             AssetValue(*this), i, m_header.mipSizes[i], m_header.mipOffsets[i],
                             static_cast<unsigned long long>(fileSize));
    }
    SGTextureImage image;
    u32 done = 0;
    if (GrowImage(this, total, m_header.width, m_header.height, count, m_header.mipSizes[count - 1], &image, &done) ==
        0)
        return ZYR_RAISE(kDataError, "Failed to allocate texture memory. Do you have the '-notexturestreaming' "
                                     "command line flag set by accident?");
    // The image is grown on this thread, so it is ready (done is 1) as soon as GrowImage returns. Each missing mip
    // is read straight to its place, largest first, so that the packfile's bytes are copied once.
    u8* at = image.data;
    // With 10 mips and 4 resident this visits 9 down to 4, ending where the resident mips begin.
    for (u32 i = count; i-- > m_residentMips;)
    {
        ErrCode code = file.Seek(kStreamSeekBegin, static_cast<u64>(m_header.mipOffsets[i]) + kRawPackfilePrefixBytes);
        if (code == kOk)
            code = file.Read(m_header.mipSizes[i], at);
        if (code != kOk)
        {
            ReleaseError(&code);
            // Until FinishImage runs, data points just past the header area, so the block's start
            // lies 148 bytes before it.
            gContext.memorypool->Free(image.data - kDdsHeaderAreaBytes);
            return ZYR_RAISE(kDataError, "Texture %016llx: mip %u of its raw packfile cannot be read",
                             AssetValue(*this), i);
        }
        at += m_header.mipSizes[i];
    }
    if (const ErrCode code = image.FinishImage(); code != kOk)
    {
        // FinishImage has already stepped data back to the block's start, so it is freed as it
        // stands.
        gContext.memorypool->Free(image.data);
        return code;
    }
    InstallImage(image);
    return kOk;
}

ErrCode CGTexture::Load(CSymbol64 asset, u32 flags)
{
    // The empty asset skips the resource lookup and goes straight to the step that marks the
    // instance loaded.
    if (asset.IsEmpty())
        return FinishLoad();
    return CResourceInstanceT<CGTextureResource>::Load(asset, flags);
}
} // namespace NZyrEngine
