/*
 * Keeps the renderer's named targets, textures, samplers and buffers in tables sorted by name, and
 * owns the colour and depth targets it makes. An entry holds an index into m_viewSlots, and a
 * resize writes the new view into the same slot, so whoever holds the slot's address sees it.
 * CreateTargets drops the old set and builds a new one with its aliases, default textures and
 * samplers; Resize remakes the existing objects in place. The fixed-size setters only edit entries
 * and raise m_dirty; the textures follow at the next Resize.
 */
#include "gs/render_target_pool.h"

#include "containers/error.h"
#include "gs/device_object_cache.h"
#include "gs/gpu_buffer.h"
#include "gs/gpu_textures.h"
#include "gs/graphics_context.h"
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/viewport_layout.h"
#include "gs/vr_hooks.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Not owned: the pool's creator must set this to null or to another pool before destroying it.
CGRenderTargetPool* g_currentPool = nullptr;

// Largest output edge the pool sizes targets for.
constexpr u64 kMaxOutputEdge = 16384;

// Indices into m_defaults, the 1x1 textures that stand behind the names of targets a disabled
// feature does not make.
constexpr u32 kDefaultWhite = 0;
constexpr u32 kDefaultBlack = 1;
constexpr u32 kDefaultZero = 2;

constexpr u32 kFormatR8 = 0;
constexpr u32 kFormatRG8 = 5;
constexpr u32 kFormatRGBA8 = 9;
constexpr u32 kFormatRGBA8Srgb = 13;
constexpr u32 kFormatRG16Snorm = 24;
constexpr u32 kFormatRG16F = 27;
constexpr u32 kFormatRGBA16 = 28;
constexpr u32 kFormatRGBA16F = 32;
constexpr u32 kFormatRGB10A2 = 45;
constexpr u32 kFormatR11G11B10F = 47;
// A code with a stencil part, so each depth target made with it also gets a "_stencil" entry.
constexpr u32 kFormatD24S8 = 64;

// Index of the first entry whose name is not below name (signed order).
template <class T> u64 LowerBoundByName(const CArray<T>& table, CSymbol64 name)
{
    // The answer stays within low to high. With signed names -5, 2, 9 and a search for 2: middle 1
    // is not below, so high becomes 1; middle 0 is below, so low becomes 1; the result is 1.
    u64 low = 0;
    u64 high = table.Count();
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        // Lookup and insertion both go through this signed comparison. An unsigned one anywhere
        // would disagree about names with the top bit set, and the search would miss entries that
        // are present.
        if (table[middle].name.Signed() < name.Signed())
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

template <class T> const T* FindIn(const CArray<T>& table, CSymbol64 name)
{
    const u64 i = LowerBoundByName(table, name);
    // The lower bound may be the end of the table or the next larger name, so both the range and
    // the name are checked.
    return i < table.Count() && table[i].name == name ? &table[i] : nullptr;
}

// The result points into the table. An insertion shifts the entries behind it, so the pointer must
// not be kept across one.
template <class T> T* FindIn(CArray<T>& table, CSymbol64 name)
{
    const u64 i = LowerBoundByName(table, name);
    return i < table.Count() && table[i].name == name ? &table[i] : nullptr;
}

// Inserts at the sorted place, replacing the payload of an existing name; false when the table cannot grow.
template <class T> bool InsertSorted(CArray<T>& table, const T& value)
{
    const u64 i = LowerBoundByName(table, value.name);
    if (i < table.Count() && table[i].name == value.name)
    {
        // Overwriting keeps names unique. The old payload is not freed here, so a caller that owns
        // what it points at has to delete that first, as the two Add...Entry methods do.
        table[i] = value;
        return true;
    }
    return table.InsertAt(i, &value, 1);
}

// Product of an edge and a scale, truncated and at least 1 (NaN and huge scales stay in range).
u64 ScaledEdge(u64 edge, f32 scale)
{
    const f32 x = static_cast<f32>(edge) * scale;
    // Written as a negation because NaN fails every comparison and so lands here too. A 20-texel
    // edge at 0.03125 gives 0.625 and becomes 1.
    if (!(x >= 1.0f))
        return 1;
    // Tested before the cast, since converting a float that does not fit the integer type is
    // undefined. An edge of 1080 at 0.03125 gives 33.75 and is cut to 33.
    return x >= static_cast<f32>(kMaxOutputEdge) ? kMaxOutputEdge : static_cast<u64>(x);
}

u64 ClampEdge(u64 n)
{
    return std::clamp<u64>(n, 1, kMaxOutputEdge);
}

CSymbol64 TargetName(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

const char* CaptureFormatName(u32 format)
{
    // Codes 9 and 13, the plain and sRGB forms of RGBA8, share a name because the bytes are laid
    // out alike. A null result makes GetCaptureName fail.
    switch (format)
    {
    case 0:
        return "R_U8";
    case 9:
    case 13:
        return "RGBA_U8";
    case 14:
    case 15:
        return "BGRA_U8";
    case 27:
        return "RG_F16";
    case 32:
        return "RGBA_F16";
    case 44:
        return "RGBA_F32";
    case 45:
        return "RGBA_U10U10U10U2";
    case 47:
        return "RGB_F11F11F10";
    default:
        return nullptr;
    }
}
} // namespace

CGRenderTargetPool* GetCurrentRenderTargetPool()
{
    return g_currentPool;
}

void SetCurrentRenderTargetPool(CGRenderTargetPool* pool)
{
    g_currentPool = pool;
}

void CGRenderTargetPool::ComputeRenderSize()
{
    // Both eyes share one target side by side, so the widths add up and the taller eye sets the
    // height: two eyes of 1440x1600 give 2880x1600.
    if (IsVREnabled() != 0)
    {
        i32 lw = 0, lh = 0, rw = 0, rh = 0;
        GetVREyeSize(0, &lw, &lh);
        GetVREyeSize(1, &rw, &rh);
        // The sum is raised to at least 1 while still signed. A negative value cast to u64 would
        // be huge, and ClampEdge would turn it into 16384 instead of 1.
        m_renderWidth = ClampEdge(static_cast<u64>(std::max(lw + rw, 1)));
        m_renderHeight = ClampEdge(static_cast<u64>(std::max(std::max(lh, rh), 1)));
        return;
    }
    // The casts cannot overflow because CreateTargets and Resize clamp the output size to 16384
    // before they call this.
    const SGSize output{static_cast<i32>(m_outputWidth), static_cast<i32>(m_outputHeight)};
    const SGSize size = GetMaxViewportRenderSize(output);
    m_renderWidth = ClampEdge(static_cast<u64>(size.width));
    m_renderHeight = ClampEdge(static_cast<u64>(size.height));
}

void CGRenderTargetPool::SizeOf(const SRenderTargetEntry& entry, u64* width, u64* height, u32* level) const
{
    // Fixed entries ignore the scales, the render size and the MSAA setting; their values were
    // clamped when they were stored.
    if (entry.sizeClass == kTargetSizeFixed)
    {
        *width = entry.fixedWidth;
        *height = entry.fixedHeight;
        *level = entry.fixedSampleLevel;
        return;
    }
    // The scale applies to the output size or to the render size: 1920x1080 at 0.25 gives 480x270.
    // The level is an index, not a sample count, so the cap of 2 means at most 4 samples.
    const bool output = entry.sizeClass == kTargetSizeOutput;
    *width = ScaledEdge(output ? m_outputWidth : m_renderWidth, entry.scaleX);
    *height = ScaledEdge(output ? m_outputHeight : m_renderHeight, entry.scaleY);
    *level = entry.usesMsaa != 0 ? std::min(GetMsaa(), 2u) : 0;
}

u32 CGRenderTargetPool::AppendSlot(IGsView* view)
{
    // The slot's index is the entry's lasting handle. Slots are only appended until CreateTargets
    // clears the table, so an index stays good for the life of the set. Callers reserve room
    // first, as the result of Add is not looked at here.
    m_viewSlots.Add(view);
    return static_cast<u32>(m_viewSlots.Count() - 1);
}

ErrCode CGRenderTargetPool::AddColourEntry(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u64 fixedWidth,
                                           u64 fixedHeight, u32 arraySize, u32 uav, u32 fullMips, u32 usesMsaa,
                                           u32 resolve, u8 sizeClass, u32 fixedLevel)
{
    // kNoViewSlot is a placeholder until the texture exists, and the -1 after it says that this
    // entry mirrors no other slot. The sample level is cut to 2, the highest that texture creation
    // takes.
    SRenderTargetEntry entry{name,
                             nullptr,
                             scaleX,
                             scaleY,
                             fixedWidth,
                             fixedHeight,
                             kNoViewSlot,
                             -1,
                             0,
                             0,
                             0,
                             sizeClass,
                             static_cast<u8>(usesMsaa != 0),
                             static_cast<u8>(resolve != 0),
                             static_cast<u8>(std::min(fixedLevel, 2u))};
    u64 width = 1, height = 1;
    u32 level = 0;
    SizeOf(entry, &width, &height, &level);
    // Room is reserved before the texture is made, so that the later append and insert do not have
    // to grow a table while holding a texture no entry owns. The count limit keeps a real index
    // from ever equalling kNoViewSlot.
    if (m_viewSlots.Count() >= kNoViewSlot - 1 || !m_viewSlots.Reserve(1) || !m_owned.Reserve(1))
        return ZYR_RAISE(kCodeError, "Render target pool: out of memory for %s", CSymbol64::ToString(name));
    CGRenderTexture* texture = NewWith<CGRenderTexture>(GetStandardAllocator(0));
    if (texture == nullptr)
        return ZYR_RAISE(kCodeError, "Render target pool: out of memory for %s", CSymbol64::ToString(name));
    // On failure only the new object is deleted; an entry already registered under this name keeps
    // its texture.
    if (const ErrCode code = texture->Create(format, width, height, 1, arraySize, name, uav, fullMips, level, resolve);
        code != kOk)
    {
        DeleteWith(GetStandardAllocator(0), texture);
        return code;
    }
    entry.target = texture;
    entry.viewSlot = AppendSlot(texture->GetShaderReadableView());
    // The previous texture of this name goes only once its successor exists. The insert that
    // follows overwrites the entry, so the deleted pointer does not stay in the table.
    if (SRenderTargetEntry* old = FindIn(m_owned, name); old != nullptr && old->target != nullptr && !old->isDepth)
        DeleteWith(GetStandardAllocator(0), static_cast<CGRenderTexture*>(old->target));
    InsertSorted(m_owned, entry);
    return kOk;
}

ErrCode CGRenderTargetPool::AddDepthEntry(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u64 fixedWidth,
                                          u64 fixedHeight, u32 arraySize, u32 usesMsaa, u8 sizeClass, u32 fixedLevel)
{
    SRenderTargetEntry entry{name,
                             nullptr,
                             scaleX,
                             scaleY,
                             fixedWidth,
                             fixedHeight,
                             kNoViewSlot,
                             -1,
                             0,
                             1,
                             0,
                             sizeClass,
                             static_cast<u8>(usesMsaa != 0),
                             0,
                             static_cast<u8>(std::min(fixedLevel, 2u))};
    u64 width = 1, height = 1;
    u32 level = 0;
    SizeOf(entry, &width, &height, &level);
    // Two slots and two owned entries are reserved because a format with stencil adds a second,
    // "_stencil" entry below. Reserving for the larger case keeps the check in one place.
    if (m_viewSlots.Count() >= kNoViewSlot - 2 || !m_viewSlots.Reserve(2) || !m_owned.Reserve(2) ||
        !m_depth.Reserve(1) || !m_stencil.Reserve(1))
        return ZYR_RAISE(kCodeError, "Render target pool: out of memory for %s", CSymbol64::ToString(name));
    CGDepthBuffer* buffer = NewWith<CGDepthBuffer>(GetStandardAllocator(0));
    if (buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Render target pool: out of memory for %s", CSymbol64::ToString(name));
    if (const ErrCode code = buffer->CreateDepth(format, width, height, arraySize, name, level); code != kOk)
    {
        DeleteWith(GetStandardAllocator(0), buffer);
        return code;
    }
    entry.target = buffer;
    entry.viewSlot = AppendSlot(buffer->shaderResourceView);
    if (SRenderTargetEntry* old = FindIn(m_depth, name); old != nullptr && old->target != nullptr)
        DeleteWith(GetStandardAllocator(0), static_cast<CGDepthBuffer*>(old->target));
    // The buffer is entered twice. m_depth is the table that resizing and deletion walk, m_owned
    // the one that name lookups use, and loops over m_owned skip depth entries so that no buffer
    // is handled twice.
    InsertSorted(m_depth, entry);
    InsertSorted(m_owned, entry);
    if (buffer->stencilView != nullptr)
    {
        // The stencil entry shares the buffer and differs in name, flag and slot. It stays out of
        // m_depth, because a second entry there would resize and delete the same buffer again.
        SRenderTargetEntry stencil = entry;
        stencil.name = CSymbol64::Extend(name, "_stencil");
        stencil.isStencilView = 1;
        stencil.viewSlot = AppendSlot(buffer->stencilView);
        InsertSorted(m_stencil, stencil);
        InsertSorted(m_owned, stencil);
    }
    return kOk;
}

ErrCode CGRenderTargetPool::AddScaledTarget(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u32 arraySize, u32 uav,
                                            u32 usesMsaa, u32 resolve)
{
    return AddColourEntry(name, format, scaleX, scaleY, 0, 0, arraySize, uav, 0, usesMsaa, resolve, kTargetSizeRender,
                          0);
}

ErrCode CGRenderTargetPool::AddOutputSizedTarget(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u32 arraySize,
                                                 u32 uav, u32 usesMsaa, u32 resolve)
{
    // Same as a scaled target, except that the edges derive from the output size. The two bases
    // differ when the viewports render at another size than the output, or in VR.
    return AddColourEntry(name, format, scaleX, scaleY, 0, 0, arraySize, uav, 0, usesMsaa, resolve, kTargetSizeOutput,
                          0);
}

ErrCode CGRenderTargetPool::AddFixedTarget(CSymbol64 name, u64 width, u64 height, u32 arraySize, u32 format, u32 uav,
                                           u32 fullMips, u32 sampleLevel, u32 resolve)
{
    // The MSAA flag is 0 because a fixed target takes its sample level from the argument and does
    // not follow the setting. Clamping turns a zero edge into 1.
    return AddColourEntry(name, format, 1.0f, 1.0f, ClampEdge(width), ClampEdge(height), arraySize, uav, fullMips, 0,
                          resolve, kTargetSizeFixed, sampleLevel);
}

ErrCode CGRenderTargetPool::AddScaledDepthTarget(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u32 arraySize,
                                                 u32 usesMsaa)
{
    return AddDepthEntry(name, format, scaleX, scaleY, 0, 0, arraySize, usesMsaa, kTargetSizeRender, 0);
}

ErrCode CGRenderTargetPool::AddFixedDepthTarget(CSymbol64 name, u64 width, u64 height, u32 arraySize, u32 format,
                                                u32 sampleLevel)
{
    return AddDepthEntry(name, format, 1.0f, 1.0f, ClampEdge(width), ClampEdge(height), arraySize, 0, kTargetSizeFixed,
                         sampleLevel);
}

bool CGRenderTargetPool::SetFixedTargetSize(CSymbol64 name, u64 width, u64 height, u32 sampleLevel)
{
    SRenderTargetEntry* entry = FindIn(m_owned, name);
    // Depth targets are refused here because their entry exists in two tables; SetFixedDepthSize
    // updates both.
    if (entry == nullptr || entry->isDepth || entry->sizeClass != kTargetSizeFixed)
        return false;
    const u64 w = ClampEdge(width);
    const u64 h = ClampEdge(height);
    const u8 level = static_cast<u8>(std::min(sampleLevel, 2u));
    // Unchanged values do not raise m_dirty, so repeating the same request costs no rebuild. A
    // change is only recorded; the texture keeps its old size until Resize runs.
    if (entry->fixedWidth != w || entry->fixedHeight != h || entry->fixedSampleLevel != level)
    {
        entry->fixedWidth = w;
        entry->fixedHeight = h;
        entry->fixedSampleLevel = level;
        m_dirty = 1;
    }
    return true;
}

bool CGRenderTargetPool::SetFixedDepthSize(CSymbol64 name, u64 width, u64 height, u32 sampleLevel)
{
    SRenderTargetEntry* entry = FindIn(m_depth, name);
    if (entry == nullptr || entry->sizeClass != kTargetSizeFixed)
        return false;
    const u64 w = ClampEdge(width);
    const u64 h = ClampEdge(height);
    const u8 level = static_cast<u8>(std::min(sampleLevel, 2u));
    if (entry->fixedWidth == w && entry->fixedHeight == h && entry->fixedSampleLevel == level)
        return true;
    // Resize reads the copy in m_depth while name lookups read the one in m_owned, so both must
    // carry the same size.
    for (CArray<SRenderTargetEntry>* table : {&m_depth, &m_owned})
        if (SRenderTargetEntry* copy = FindIn(*table, name); copy != nullptr)
        {
            copy->fixedWidth = w;
            copy->fixedHeight = h;
            copy->fixedSampleLevel = level;
        }
    m_dirty = 1;
    return true;
}

void CGRenderTargetPool::RegisterExternalTarget(CSymbol64 name, CGRenderTarget* target)
{
    // The external flag makes FindRenderTexture refuse the entry, as the target need not be a
    // CGRenderTexture. Without a view slot it cannot be sampled through FindTextureSlot either.
    // The target is not owned, and DestroyTargets drops the entry, so it has to be registered
    // again after CreateTargets.
    InsertSorted(m_external, SRenderTargetEntry{name, target, 1.0f, 1.0f, 0, 0, kNoViewSlot, -1, 1, 0, 0,
                                                kTargetSizeFixed, 0, 0, 0});
}

void CGRenderTargetPool::RegisterTexture(CSymbol64 name, IGsView* const* slot)
{
    // Stores the address of the view pointer, not the view, so a later change of the view is seen
    // without registering again. That pointer must live as long as the entry.
    InsertSorted(m_textures, STextureEntry{name, slot});
}

void CGRenderTargetPool::RegisterSampler(CSymbol64 name, IGsState* sampler)
{
    InsertSorted(m_samplers, SSamplerEntry{name, sampler});
}

bool CGRenderTargetPool::RegisterBuffer(CSymbol64 name, CGBuffer* buffer)
{
    // Both tables are reserved first, so a slot is not added without the entry that refers to it.
    if (buffer == nullptr || !m_bufferSlots.Reserve(1) || !m_buffers.Reserve(1))
        return false;
    // The slot is the address of the buffer's own srv member. A view remade by the same buffer
    // shows through, but the buffer object itself must not move or die while registered.
    m_bufferSlots.Add(&buffer->srv);
    return InsertSorted(m_buffers, SBufferEntry{name, buffer, static_cast<u32>(m_bufferSlots.Count() - 1)});
}

CGBuffer* CGRenderTargetPool::FindBuffer(CSymbol64 name) const
{
    const SBufferEntry* entry = FindIn(m_buffers, name);
    return entry != nullptr ? entry->buffer : nullptr;
}

IGsView* const* CGRenderTargetPool::FindBufferSlot(CSymbol64 name) const
{
    const SBufferEntry* entry = FindIn(m_buffers, name);
    return entry != nullptr ? m_bufferSlots[entry->slot] : nullptr;
}

bool CGRenderTargetPool::CopyTarget(CGRawInterface* raw, CSymbol64 name, IGsResource* destination) const
{
    const CGRenderTexture* texture = FindRenderTexture(name);
    // The resolve companion is preferred because it is single-sampled. CopyResource needs source
    // and destination of the same size and sample count and of compatible formats, which the
    // caller must ensure.
    IGsView* view =
        texture != nullptr ? (texture->resolveView != nullptr ? texture->resolveView : texture->mainView) : nullptr;
    if (view == nullptr || raw == nullptr || raw->context == nullptr || destination == nullptr)
        return false;
    IGsResource* source = nullptr;
    view->GetResource(&source);
    if (source == nullptr)
        return false;
    raw->context->CopyResource(destination, source);
    // Gives back the reference that GetResource added.
    source->Release();
    return true;
}

bool CGRenderTargetPool::AddAlias(CSymbol64 alias, CSymbol64 source)
{
    const SRenderTargetEntry* found = FindIn(m_owned, source);
    if (found == nullptr)
        return false;
    // The copy carries the same target pointer and slot index, so the alias follows a resize by
    // itself; -1 tells Resize that there is nothing to mirror. Only m_owned is searched, so an
    // alias of an alias is refused.
    SRenderTargetEntry copy = *found;
    copy.name = alias;
    copy.aliasSourceSlot = -1;
    return InsertSorted(m_aliases, copy);
}

const SRenderTargetEntry* CGRenderTargetPool::FindEntry(CSymbol64 name) const
{
    // The order sets the precedence: an owned target hides an external one of the same name, and
    // both hide an alias.
    if (const SRenderTargetEntry* entry = FindIn(m_owned, name))
        return entry;
    if (const SRenderTargetEntry* entry = FindIn(m_external, name))
        return entry;
    return FindIn(m_aliases, name);
}

CGRenderTarget* CGRenderTargetPool::FindTarget(CSymbol64 name) const
{
    const SRenderTargetEntry* entry = FindEntry(name);
    return entry != nullptr ? entry->target : nullptr;
}

CGRenderTexture* CGRenderTargetPool::FindRenderTexture(CSymbol64 name) const
{
    const SRenderTargetEntry* entry = FindEntry(name);
    // The flags are checked because the static cast below is right only for the pool's own colour
    // textures.
    if (entry == nullptr || entry->isDepth || entry->external)
        return nullptr;
    return static_cast<CGRenderTexture*>(entry->target);
}

CGDepthBuffer* CGRenderTargetPool::FindDepthTarget(CSymbol64 name) const
{
    const SRenderTargetEntry* entry = FindEntry(name);
    // Stencil entries are flagged as depth too, so a "_stencil" name returns the same buffer as
    // its depth name.
    if (entry == nullptr || !entry->isDepth)
        return nullptr;
    return static_cast<CGDepthBuffer*>(entry->target);
}

IGsView* const* CGRenderTargetPool::FindTextureSlot(CSymbol64 name) const
{
    // A target's name wins over a registered texture. Turning ambient occlusion on thus replaces
    // the white default under "k_ambient_occlusion", although the default's entry stays in
    // m_textures.
    if (const SRenderTargetEntry* entry = FindEntry(name))
        return entry->viewSlot < m_viewSlots.Count() ? &m_viewSlots[entry->viewSlot] : nullptr;
    const STextureEntry* texture = FindIn(m_textures, name);
    return texture != nullptr ? texture->slot : nullptr;
}

IGsState* const* CGRenderTargetPool::FindSampler(CSymbol64 name) const
{
    const SSamplerEntry* entry = FindIn(m_samplers, name);
    return entry != nullptr ? &entry->sampler : nullptr;
}

ErrCode CGRenderTargetPool::CreateDefaultTexture(u32 format, const void* texel, u32 index)
{
    u64 size = 0;
    CreateTexture2D(&m_defaults[index], 1, 1, &size, format, 1, 0, 0, 0, 1, 0, 0, 0, 0, texel);
    // Success is judged by whether a view was stored, as the default is only used through that
    // pointer.
    if (m_defaults[index] == nullptr)
        return ZYR_RAISE(kCodeError, "Render target pool: the device made no 1x1 default texture of format %u", format);
    return kOk;
}

void CGRenderTargetPool::RegisterDefaults()
{
    // These names belong to rows that CreateTargets skips when the feature is off. A default keeps
    // the lookups working, and white reads as 1, which for occlusion means unoccluded.
    if (!IsAmbientOcclusionEnabled())
        for (const char* name : {"k_ambient_occlusion", "k_low_res_opaque_depth", "k_low_res_ao", "k_vtx_normals_map"})
            RegisterTexture(TargetName(name), &m_defaults[kDefaultWhite]);
    if (!IsAltFXEnabled())
        RegisterTexture(TargetName("k_alt_fx_map"), &m_defaults[kDefaultZero]);
    if (!IsPrepassEnabled())
    {
        RegisterTexture(TargetName("k_damage_map"), &m_defaults[kDefaultBlack]);
        RegisterTexture(TargetName("k_non_msaa_depth"), &m_defaults[kDefaultWhite]);
    }
}

void CGRenderTargetPool::RegisterSamplers()
{
    // The sampler pointers are copied, not their addresses, so the predefined states must exist
    // before CreateTargets runs.
    RegisterSampler(TargetName("k_point_clamp_sampler"), gSamplerPointClamp);
    RegisterSampler(TargetName("k_linear_clamp_sampler"), gSamplerLinearClamp);
    RegisterSampler(TargetName("k_linear_wrap_sampler"), gSamplerLinearWrap);
    RegisterSampler(TargetName("k_shadow_sampler"), gSamplerShadow);
    RegisterSampler(TargetName("k_linear_border_sampler"), gSamplerLinearBorder);
    static constexpr const char* kAnisoNames[] = {"k_aniso4x_sampler", "k_aniso8x_sampler", "k_aniso16x_sampler"};
    static constexpr u8 kAniso[] = {4, 8, 16};
    for (u32 i = 0; i < 3; ++i)
    {
        SGSamplerDesc desc;
        desc.addressU = desc.addressV = desc.addressW = kSamplerAddressClamp;
        desc.minLod = 0;
        desc.maxLod = 12;
        desc.maxAnisotropy = kAniso[i];
        desc.minLinear = desc.magLinear = desc.mipLinear = 1;
        // Without an object cache the name is still registered, and FindSampler then returns a
        // slot that holds null.
        IGsState* sampler =
            gContext.objectcache != nullptr ? gContext.objectcache->GetSamplerState(desc, nullptr) : nullptr;
        RegisterSampler(TargetName(kAnisoNames[i]), sampler);
    }
}

void CGRenderTargetPool::SetPrevFrameScales()
{
    const u32 viewports = GetViewportCount();
    for (u32 i = 0; i < 4; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "k_prev_frame_map%u", i);
        SRenderTargetEntry* entry = FindIn(m_owned, TargetName(name));
        if (entry == nullptr)
            continue;
        // The first two history maps stay full size; later ones are full size only when their
        // viewport exists. With one viewport at 1920x1080, maps 2 and 3 shrink to 19x10.
        // CreateTargets uses the same rule, and the two must stay equal.
        const f32 scale = i < viewports || i < 2 ? 1.0f : 0.01f;
        entry->scaleX = entry->scaleY = scale;
    }
}

ErrCode CGRenderTargetPool::CreateTargets(u64 outputWidth, u64 outputHeight)
{
    // Everything old goes before anything new is made, so the two sets never share GPU memory. An
    // error further down returns at once and leaves the targets made so far in the tables, where
    // the next DestroyTargets finds them.
    DestroyTargets();
    // Slots of the targets just destroyed would dangle: the set starts from an empty slot table.
    m_viewSlots.Clear();
    m_aliases.Clear();
    m_stencil.Clear();
    m_outputWidth = ClampEdge(outputWidth);
    m_outputHeight = ClampEdge(outputHeight);
    // Must run before the first Add call, because SizeOf scales from the render size it sets.
    ComputeRenderSize();

    // One scaled target. A row whose last field is false is skipped, and its name then resolves
    // only if an alias or a default texture covers it.
    struct SRow
    {
        const char* name;
        u32 format;
        f32 scale;
        u8 uav;
        u8 msaa;
        u8 resolve;
        bool when;
    };
    const bool ao = IsAmbientOcclusionEnabled();
    const bool prepass = IsPrepassEnabled();
    const f32 bloomBlur = GetQuarterResBloomBlur() ? 0.25f : 0.5f;
    // The scales apply to the render size. At 1920x1080 the velocity tile maps halve step by step
    // from 960x540 at 0.5 down to 60x33 at 0.03125, each edge being cut to a whole texel.
    const SRow first[] = {
        {"k_main_pass_map", kFormatRGBA16F, 1.0f, 0, 1, 0, true},
        {"k_resolve_map", kFormatRGBA16F, 1.0f, 1, 0, 0, true},
        {"k_highres_map2", kFormatRGBA16F, 1.0f, 0, 0, 0, true},
        {"k_refraction_map", kFormatRGBA16F, 1.0f, 0, 0, 0, true},
        {"k_normals_map", kFormatRGB10A2, 1.0f, 0, 1, 1, true},
        {"k_vtx_normals_map", kFormatRGB10A2, 1.0f, 0, 1, 1, ao},
        {"k_ambient_occlusion", kFormatRG8, 1.0f, 1, 0, 0, ao},
        {"k_low_res_opaque_depth", kFormatRGBA16, 0.5f, 1, 0, 0, ao},
        {"k_low_res_ao", kFormatRG8, 0.5f, 1, 0, 0, ao},
        {"k_alt_fx_map", kFormatR8, 1.0f, 0, 0, 0, IsAltFXEnabled()},
        {"k_damage_map", kFormatRGBA16F, 1.0f, 0, 0, 0, prepass},
        {"k_bloom_src", kFormatR11G11B10F, 0.5f, 1, 0, 0, true},
        {"k_bloom_downscale0", kFormatR11G11B10F, 0.25f, 1, 0, 0, true},
        {"k_bloom_downscale1", kFormatR11G11B10F, 0.125f, 0, 0, 0, true},
        {"k_bloom_blur_h", kFormatR11G11B10F, 0.125f, 0, 0, 0, true},
        {"k_hi_res_bloom_blur", kFormatR11G11B10F, bloomBlur, 1, 0, 0, true},
        {"k_velocity_map", kFormatRG16Snorm, 1.0f, 0, 1, 1, true},
        {"k_velocity_tile_map_2", kFormatRG16F, 0.5f, 0, 0, 0, true},
        {"k_velocity_tile_map_4", kFormatRG16F, 0.25f, 0, 0, 0, true},
        {"k_velocity_tile_map_8", kFormatRG16F, 0.125f, 0, 0, 0, true},
        {"k_velocity_tile_map_16", kFormatRG16F, 0.0625f, 0, 0, 0, true},
        {"k_velocity_tile_map_32", kFormatRG16F, 0.03125f, 0, 0, 0, true},
        {"k_velocity_tiles", kFormatRG16F, 0.03125f, 0, 0, 0, true},
        {"k_dof", kFormatRGBA16F, 1.0f, 0, 0, 0, true},
    };
    // Stops at the first row that fails and passes its code on. Each row makes one slice without a
    // full mip chain.
    auto addRows = [this](const SRow* rows, u64 count) -> ErrCode
    {
        for (u64 i = 0; i < count; ++i)
            if (rows[i].when)
                if (const ErrCode code = AddScaledTarget(TargetName(rows[i].name), rows[i].format, rows[i].scale,
                                                         rows[i].scale, 1, rows[i].uav, rows[i].msaa, rows[i].resolve);
                    code != kOk)
                    return code;
        return kOk;
    };
    if (const ErrCode code = addRows(first, sizeof first / sizeof first[0]); code != kOk)
        return code;
    const u32 viewports = GetViewportCount();
    for (u32 i = 0; i < GetMaxViewportCount(); ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "k_prev_frame_map%u", i);
        // Maps for viewports not in use are still made, only tiny, so their names resolve at
        // little memory cost and Resize can grow them when a viewport is added.
        const f32 scale = i < viewports || i < 2 ? 1.0f : 0.01f;
        if (const ErrCode code = AddScaledTarget(TargetName(name), kFormatRGBA16F, scale, scale, 1, 0, 0, 0);
            code != kOk)
            return code;
    }
    const SRow second[] = {
        {"k_dof_blur_h", kFormatRGBA16F, 0.5f, 1, 0, 0, true},
        {"k_dof_blur_v", kFormatRGBA16F, 0.5f, 1, 0, 0, true},
        {"k_dof_bokeh", kFormatRGBA16F, 0.5f, 0, 0, 0, true},
        {"k_dof_gather_near", kFormatRGBA16F, 0.5f, 0, 0, 0, true},
        {"k_dof_gather_far", kFormatRGBA16F, 0.5f, 0, 0, 0, true},
        {"k_dof_near_mask", kFormatR8, 0.03125f, 1, 0, 0, true},
        {"k_dof_near_mask_temp", kFormatR8, 0.03125f, 1, 0, 0, true},
    };
    if (const ErrCode code = addRows(second, sizeof second / sizeof second[0]); code != kOk)
        return code;
    // The last argument makes this buffer follow the MSAA setting as "k_main_pass_map" does.
    // Colour and depth targets bound together need the same sample count.
    if (const ErrCode code = AddScaledDepthTarget(TargetName("k_default_depth"), kFormatD24S8, 1.0f, 1.0f, 1, 1);
        code != kOk)
        return code;
    if (ao && IsSolidTransparentDepthEnabled())
    {
        if (const ErrCode code =
                AddScaledDepthTarget(TargetName("k_solid_transparent_depth"), kFormatD24S8, 1.0f, 1.0f, 1, 1);
            code != kOk)
            return code;
    }
    // Stays single-sampled whatever the MSAA setting. Without the prepass RegisterDefaults puts a
    // white texture behind this name.
    if (prepass)
        if (const ErrCode code = AddScaledDepthTarget(TargetName("k_non_msaa_depth"), kFormatD24S8, 1.0f, 1.0f, 1, 0);
            code != kOk)
            return code;
    const SRow third[] = {
        {"k_fg_blur_map_2", kFormatR8, 0.5f, 0, 0, 0, true},
        {"k_fg_blur_map_4", kFormatR8, 0.25f, 0, 0, 0, true},
        {"k_fg_blur_map_8", kFormatR8, 0.125f, 0, 0, 0, true},
        {"k_fg_blur_map2_8", kFormatR8, 0.125f, 0, 0, 0, true},
        {"k_lowres_transparents", kFormatRGBA16F, 0.5f, 1, 0, 0, true},
    };
    if (const ErrCode code = addRows(third, sizeof third / sizeof third[0]); code != kOk)
        return code;
    // The two halves of the low-resolution ping-pong. They need equal size and format, since
    // "k_lowres_depth" switches between them.
    for (const char* name : {"k_lowres_depth0", "k_lowres_depth1"})
        if (const ErrCode code = AddScaledDepthTarget(TargetName(name), kFormatD24S8, 0.5f, 0.5f, 1, 0); code != kOk)
            return code;
    const SRow fourth[] = {
        {"k_tone_mapped", kFormatRGBA8Srgb, 1.0f, 0, 0, 0, true},
        {"k_flare_threshold_map", kFormatR11G11B10F, 0.5f, 0, 0, 0, true},
    };
    if (const ErrCode code = addRows(fourth, sizeof fourth / sizeof fourth[0]); code != kOk)
        return code;
    for (const char* name : {"k_flare_input_map", "k_flare_tmp_map", "k_flare_splat_map"})
        if (const ErrCode code = AddFixedTarget(TargetName(name), 256, 256, 1, kFormatR11G11B10F, 0, 0, 0, 0);
            code != kOk)
            return code;
    // The 1 after the UAV flag asks for the full mip chain, which for 256x256 is 9 levels, from
    // 256 down to 1.
    if (const ErrCode code = AddFixedTarget(TargetName("k_flare_map"), 256, 256, 1, kFormatR11G11B10F, 0, 1, 0, 0);
        code != kOk)
        return code;
    const bool vr = IsVREnabled() != 0;
    const bool outlines = IsOutlinePassEnabled();
    const SRow fifth[] = {
        {"k_viewport_target", kFormatRGBA8Srgb, 1.0f, 0, 0, 0, !vr},
        {"k_outline_target", kFormatRGBA8Srgb, 1.0f, 0, 1, 1, outlines},
        {"k_outline_edge_target", kFormatRGBA8Srgb, 1.0f, 0, 0, 0, outlines},
    };
    if (const ErrCode code = addRows(fifth, sizeof fifth / sizeof fifth[0]); code != kOk)
        return code;
    // With outlines off a single texel keeps the name valid for whatever looks it up.
    if (!outlines)
        if (const ErrCode code =
                AddFixedTarget(TargetName("k_outline_edge_target"), 1, 1, 1, kFormatRGBA8Srgb, 0, 0, 0, 0);
            code != kOk)
            return code;
    // In VR the pool makes the back buffer itself. It takes the output size, because the VR render
    // size spans both eyes.
    if (vr)
        if (const ErrCode code =
                AddOutputSizedTarget(TargetName("k_back_buffer"), kFormatRGBA8, 1.0f, 1.0f, 1, 0, 0, 0);
            code != kOk)
            return code;

    // Each pair is alias, then source. Names with the same source share one texture, so a pass
    // that writes one overwrites the others: "k_dof_downscale_near" and "k_dof_flood_fill_near"
    // are both "k_dof_blur_h". The sources must already be in the tables at this point.
    static constexpr const char* kAliases[][2] = {
        {"k_highres_map", "k_resolve_map"},         {"k_bloom_map", "k_bloom_src"},
        {"k_bloom_upscale0", "k_bloom_downscale0"}, {"k_bloom_blur_v", "k_bloom_downscale1"},
        {"k_motion_blur", "k_highres_map2"},        {"k_dof_src", "k_highres_map2"},
        {"k_dof_downscale", "k_dof_blur_v"},        {"k_dof_downscale_near", "k_dof_blur_h"},
        {"k_dof_downscale_far", "k_dof_blur_v"},    {"k_dof_flood_fill_near", "k_dof_blur_h"},
        {"k_dof_flood_fill_far", "k_dof_blur_v"},
    };
    for (const auto& alias : kAliases)
        AddAlias(TargetName(alias[0]), TargetName(alias[1]));
    // Lookups of this name work either way; without a buffer of its own it shares the default
    // depth.
    if (FindIn(m_owned, TargetName("k_solid_transparent_depth")) == nullptr)
        AddAlias(TargetName("k_solid_transparent_depth"), TargetName("k_default_depth"));
    // "k_lowres_depth" has a slot of its own that mirrors whichever half of the ping-pong it reads.
    if (const SRenderTargetEntry* source = FindIn(m_owned, TargetName("k_lowres_depth0")); source != nullptr)
    {
        SRenderTargetEntry alias = *source;
        alias.name = TargetName("k_lowres_depth");
        // Remembers which slot to copy from, so that Resize can refresh the mirror after the
        // source's view has changed.
        alias.aliasSourceSlot = static_cast<i32>(source->viewSlot);
        alias.viewSlot = AppendSlot(m_viewSlots[source->viewSlot]);
        InsertSorted(m_aliases, alias);
    }
    // Matches the alias just made, which reads "k_lowres_depth0"; the first swap moves it to
    // "k_lowres_depth1".
    m_lowResToggle = 0;

    // The array lengths match the texel sizes of the formats below: 2 bytes for RG8, 4 for RGBA8
    // and 1 for R8.
    static constexpr u8 kWhite[] = {0xFF, 0xFF};
    static constexpr u8 kBlack[] = {0, 0, 0, 0};
    static constexpr u8 kZero[] = {0};
    if (const ErrCode code = CreateDefaultTexture(kFormatRG8, kWhite, kDefaultWhite); code != kOk)
        return code;
    if (const ErrCode code = CreateDefaultTexture(kFormatRGBA8, kBlack, kDefaultBlack); code != kOk)
        return code;
    if (const ErrCode code = CreateDefaultTexture(kFormatR8, kZero, kDefaultZero); code != kOk)
        return code;
    RegisterDefaults();
    RegisterSamplers();
    m_dirty = 0;
    return kOk;
}

ErrCode CGRenderTargetPool::Resize(u64 outputWidth, u64 outputHeight)
{
    m_outputWidth = ClampEdge(outputWidth);
    m_outputHeight = ClampEdge(outputHeight);
    // The render size and the history scales come first, since SizeOf reads both for the entries
    // below.
    ComputeRenderSize();
    SetPrevFrameScales();
    for (SRenderTargetEntry& entry : m_owned)
    {
        // Depth and stencil entries are left to the loops over m_depth and m_stencil, which handle
        // each buffer once.
        if (entry.isDepth || entry.target == nullptr)
            continue;
        u64 width = 1, height = 1;
        u32 level = 0;
        SizeOf(entry, &width, &height, &level);
        CGRenderTexture* texture = static_cast<CGRenderTexture*>(entry.target);
        if (const ErrCode code = texture->Resize(width, height, 1, level); code != kOk)
            return code;
        // The index stays and only the view changes, so the slot addresses handed out by
        // FindTextureSlot remain good.
        m_viewSlots[entry.viewSlot] = texture->GetShaderReadableView();
    }
    for (SRenderTargetEntry& entry : m_depth)
    {
        u64 width = 1, height = 1;
        u32 level = 0;
        SizeOf(entry, &width, &height, &level);
        CGDepthBuffer* buffer = static_cast<CGDepthBuffer*>(entry.target);
        if (const ErrCode code = buffer->ResizeDepth(width, height, level); code != kOk)
            return code;
        m_viewSlots[entry.viewSlot] = buffer->shaderResourceView;
    }
    // Must follow the depth loop: the buffers have just been remade there, and only their new
    // stencil views are picked up here.
    for (const SRenderTargetEntry& entry : m_stencil)
        m_viewSlots[entry.viewSlot] = static_cast<CGDepthBuffer*>(entry.target)->stencilView;
    // Last, because it copies from slots refreshed above. Plain aliases hold -1 and share their
    // source's slot, so they need nothing.
    for (const SRenderTargetEntry& entry : m_aliases)
        if (entry.aliasSourceSlot >= 0)
            m_viewSlots[entry.viewSlot] = m_viewSlots[static_cast<u32>(entry.aliasSourceSlot)];
    m_dirty = 0;
    return kOk;
}

void CGRenderTargetPool::ReleaseTargets()
{
    // Only the GPU objects go; the target objects and their entries stay, so Resize can make
    // everything again with the same formats and names. The default textures are kept.
    for (SRenderTargetEntry& entry : m_owned)
        if (!entry.isDepth && entry.target != nullptr)
            static_cast<CGRenderTexture*>(entry.target)->Release();
    for (SRenderTargetEntry& entry : m_depth)
        static_cast<CGDepthBuffer*>(entry.target)->ReleaseDepth();
    // Cleared so that a slot address held elsewhere reads null and not a released view.
    for (IGsView*& slot : m_viewSlots)
        slot = nullptr;
}

void CGRenderTargetPool::DestroyTargets()
{
    // Depth buffers are skipped because m_owned can list one twice, as itself and as its stencil
    // entry; the loop over m_depth deletes each once.
    for (SRenderTargetEntry& entry : m_owned)
        if (!entry.isDepth && entry.target != nullptr)
            DeleteWith(GetStandardAllocator(0), static_cast<CGRenderTexture*>(entry.target));
    for (SRenderTargetEntry& entry : m_depth)
        DeleteWith(GetStandardAllocator(0), static_cast<CGDepthBuffer*>(entry.target));
    // External targets are only forgotten, not deleted, as they belong to whoever registered them.
    m_external.Clear();
    m_owned.Clear();
    m_depth.Clear();
    for (IGsView*& view : m_defaults)
        SafeRelease(&view);
    // Aliases and stencil entries name destroyed targets: their slots read null until CreateTargets.
    for (IGsView*& slot : m_viewSlots)
        slot = nullptr;
}

void CGRenderTargetPool::SwapLowResDepth()
{
    const u64 old = m_lowResToggle;
    m_lowResToggle = 1 - old;
    constexpr CSymbol64 kDepth0 = ZYR_SYM("k_lowres_depth0");
    constexpr CSymbol64 kDepth1 = ZYR_SYM("k_lowres_depth1");
    constexpr CSymbol64 kAlias = ZYR_SYM("k_lowres_depth");
    // With the toggle at 0 it becomes 1 and the alias moves to "k_lowres_depth1"; the next call
    // finds 1 and moves it back to "k_lowres_depth0".
    const SRenderTargetEntry* source = FindIn(m_owned, old == 1 ? kDepth0 : kDepth1);
    SRenderTargetEntry* alias = FindIn(m_aliases, kAlias);
    if (source == nullptr || alias == nullptr)
        return;
    // The alias takes over the source's whole entry, so lookups of the target follow too, but
    // keeps its own slot. Code that holds that slot's address then sees the swap without a new
    // lookup.
    const u32 own = alias->viewSlot;
    *alias = *source;
    alias->name = kAlias;
    alias->viewSlot = own;
    // Kept in step with the swap, so a later Resize mirrors the half that is now being read.
    alias->aliasSourceSlot = static_cast<i32>(source->viewSlot);
    m_viewSlots[own] = m_viewSlots[source->viewSlot];
}

bool CGRenderTargetPool::GetTargetInfo(CSymbol64 name, u32* width, u32* height, u32* bytesPerPixel, u32* format) const
{
    const CGRenderTarget* target = FindTarget(name);
    // An unknown name leaves the four outputs untouched. The size reported otherwise is that of
    // the target as last created, not one still waiting for a Resize.
    if (target == nullptr)
        return false;
    *width = static_cast<u32>(target->width);
    *height = static_cast<u32>(target->height);
    *bytesPerPixel = GetEngineFormatBytes(target->format);
    *format = target->format;
    return true;
}

bool CGRenderTargetPool::GetCaptureName(char* buffer, u64 capacity, CSymbol64 name, bool withFormatName) const
{
    const CGRenderTarget* target = FindTarget(name);
    if (target == nullptr || buffer == nullptr || capacity == 0)
        return false;
    const u32 format = target->format;
    // The name carries the pool's output size, not the target's own, so a half-size target is
    // labelled with the full output.
    const unsigned w = static_cast<unsigned>(m_outputWidth);
    const unsigned h = static_cast<unsigned>(m_outputHeight);
    // The buffer must already hold the base name, to which the suffix is added. A length equal to
    // the capacity means that no terminator was found.
    const u64 baseLength = strnlen(buffer, capacity);
    if (baseLength == capacity)
        return false;
    char suffix[96];
    if (withFormatName)
    {
        const char* formatName = CaptureFormatName(format);
        if (formatName == nullptr)
            return false;
        // Code 32 at 1920x1080 gives ".RGBA_F16.1920x1080".
        std::snprintf(suffix, sizeof suffix, ".%s.%ux%u", formatName, w, h);
    }
    else
    {
        const char* element = nullptr;
        const char* order = nullptr;
        // This form knows fewer formats than the one above and fails for the rest. Code 32 at
        // 1920x1080 ends up as ".float.16.1920x1080.abgr.rgba".
        if (format == 9 || format == 13)
            element = "char.8", order = "abgr";
        else if (format == 14 || format == 15)
            element = "char.8", order = "argb";
        else if (format == 32)
            element = "float.16", order = "abgr";
        else
            return false;
        std::snprintf(suffix, sizeof suffix, ".%s.%ux%u.%s.rgba", element, w, h, order);
    }
    const u64 suffixLength = std::strlen(suffix);
    // The extra 1 is for the terminator: a base of 4 characters with ".RGBA_U8.1920x1080", which
    // has 18, needs a capacity of 23. Nothing has been written yet, so a failure leaves the base
    // name as it was.
    if (baseLength + suffixLength + 1 > capacity)
        return false;
    std::memcpy(buffer + baseLength, suffix, suffixLength + 1);
    return true;
}
} // namespace NZyrEngine
