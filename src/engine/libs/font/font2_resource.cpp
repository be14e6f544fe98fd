#include "font/font2_resource.h"

#include "containers/error.h"
#include "containers/sort.h"
#include "io/mem_stream.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CFont2Resource)

namespace
{
// Bytes at the start of the file that precede the first block.
constexpr u64 kFont2PreambleSize = 8;
// Bytes of the description block before the font's name.
constexpr u64 kFont2DescriptionSize = 14;

// Reads a block's type byte (not examined) and its u32 size in bytes.
ErrCode ReadBlockStart(CStream& stream, u32* size)
{
    u8 type = 0;
    if (const ErrCode code = stream.Read(sizeof(type), &type); code != kOk)
        return code;
    return stream.Read(sizeof(*size), size);
}

// Reads bytes up to and including a NUL byte and discards them.
ErrCode SkipText(CStream& stream)
{
    for (;;)
    {
        u8 byte = 0;
        if (const ErrCode code = stream.Read(sizeof(byte), &byte); code != kOk)
            return code;
        if (byte == 0)
            return kOk;
    }
}

// Reads size / sizeof(T) records of a block and appends them to table.
template <class T> ErrCode ReadRecords(CStream& stream, u32 size, CArray<T>& table)
{
    const u64 count = size / sizeof(T);
    for (u64 i = 0; i < count; ++i)
    {
        T record;
        if (const ErrCode code = stream.Read(sizeof(record), &record); code != kOk)
            return code;
        if (table.Add(record) == nullptr)
            return ZYR_RAISE(kCodeError, "Font2: out of memory for record %llu of %llu",
                             static_cast<unsigned long long>(i), static_cast<unsigned long long>(count));
    }
    return kOk;
}
} // namespace

CFont2Resource::CFont2Resource(const CPresenceInit& init) : CResource(init) {}

CFont2Resource::~CFont2Resource()
{
    m_glyphs.Free();
    m_extras.Free();
}

void CFont2Resource::Unload() {}

u16 CFont2Resource::GetPageCount() const
{
    return static_cast<u16>(m_header[kFont2PageCountOffset] | (m_header[kFont2PageCountOffset + 1] << 8));
}

ErrCode CFont2Resource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    CMemStream& stream = streams[kAssetVariantPrimary];
    u32 size = 0;
    // Description: fixed bytes and the font's name, all discarded.
    ErrCode code = stream.Seek(kStreamSeekBegin, kFont2PreambleSize);
    if (code == kOk)
        code = ReadBlockStart(stream, &size);
    if (code == kOk)
    {
        u8 description[kFont2DescriptionSize];
        code = stream.Read(sizeof(description), description);
    }
    if (code == kOk)
        code = SkipText(stream);
    // Header: the first 16 bytes are kept, the rest of the block is passed over.
    if (code == kOk)
        code = ReadBlockStart(stream, &size);
    if (code == kOk)
    {
        const u64 start = stream.Tell();
        code = stream.Read(sizeof(m_header), m_header);
        if (code == kOk)
            code = stream.Seek(kStreamSeekBegin, start + size);
    }
    // Pages: one name per page, discarded.
    if (code == kOk)
        code = ReadBlockStart(stream, &size);
    for (u32 page = 0; code == kOk && page < GetPageCount(); ++page)
        code = SkipText(stream);
    // Glyphs.
    if (code == kOk)
        code = ReadBlockStart(stream, &size);
    if (code == kOk)
        code = ReadRecords(stream, size, m_glyphs);
    if (code != kOk)
        return code;
    SortFont2Glyphs(m_glyphs.Data(), m_glyphs.Count());
    // The optional final block.
    if (stream.Tell() >= stream.GetSize())
        return kOk;
    code = ReadBlockStart(stream, &size);
    if (code == kOk)
        code = ReadRecords(stream, size, m_extras);
    return code;
}

void SortFont2Glyphs(SFont2Glyph* glyphs, u64 count)
{
    SortRecordsByKey(glyphs, count, [](const SFont2Glyph& glyph) { return static_cast<i64>(glyph.code); });
}
} // namespace NZyrEngine
