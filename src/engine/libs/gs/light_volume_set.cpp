/*
 * Turns the stored light-volume section of a scene into textures, bindings, priorities and
 * matrices, and answers from them which volume a point belongs to. Data flows from
 * ParseLightVolumeData, which only sets pointers into the caller's bytes, through Load, which
 * attaches and validates before it loads textures. The records are read again by later queries, so
 * those bytes must outlive the set's use of them. The default texture has to be installed before
 * Attach, because the bindings copy its pointer. Draws use Lookup or FillDrawInfo, while
 * RegisterVolumeLights passes the volumes on to a light sink.
 */
#include "gs/light_volume_set.h"

#include "containers/error.h"
#include "containers/symbol64.h"
#include "gs/stored_fields.h"

#include <cstring>
#include <initializer_list>
#include <limits>

namespace NZyrEngine
{
namespace
{
// With both limits the largest section is 16,777,240 bytes, so the size computed in
// ParseLightVolumeData cannot wrap.
constexpr u64 kMaxVolumes = 65536;
constexpr u64 kMaxTextures = 1ull << 20;
// Compared with a difference of squared distances, not of distances.
constexpr f32 kTieDistance = 1.1920929e-7f; // 2^-23

SGLightVolumeBinding g_defaultBinding;

CVector3 Load3(const u8* record, u64 offset)
{
    return {LoadStored<f32>(record, offset), LoadStored<f32>(record, offset + 4), LoadStored<f32>(record, offset + 8)};
}

const u8* Volume(const SGLightVolumeData& data, u64 k)
{
    return data.volumes + k * NLightVolumeRecord::kBytes;
}

// Smaller volumes rank higher: a size of 2 × 2 × 4 gives 0.0625, a size of 1 × 1 × 1 gives 1. The
// size is a record field of its own, separate from the half extents that shape the box.
f32 Priority(const u8* volume)
{
    const CVector3 size = Load3(volume, NLightVolumeRecord::kSize);
    return 1.0f / (size.x * size.y * size.z);
}

// Types 5 and 6 have 12 textures but bind 9; the others bind all of theirs. The type indexes the
// table directly, so it must have passed validation.
u32 BoundCount(u32 type)
{
    const u32 count = kLightVolumeTextureCounts[type];
    return count < kLightVolumeBindingSlots ? count : kLightVolumeBindingSlots;
}

// Relies on the three vectors being twelve packed floats. The slot is not checked here; callers
// ensure it is below kLightSlotCount.
void CopySlot(const SGLightSlotParams slotParams[kLightSlotCount], u32 slot, f32 out[12])
{
    std::memcpy(out, &slotParams[slot], sizeof(SGLightSlotParams));
}
} // namespace

ErrCode ParseLightVolumeData(const u8* bytes, u64 size, SGLightVolumeData* out)
{
    if (bytes == nullptr || size < 24)
        return ZYR_RAISE(kDataError, "Light volume data of %llu bytes is too short",
                         static_cast<unsigned long long>(size));
    const u64 volumes = LoadStored<u64>(bytes, 0);
    const u64 textures = LoadStored<u64>(bytes, 8);
    // Must come before the size is computed, since huge counts could wrap the products and match a
    // small size by accident.
    if (volumes > kMaxVolumes || textures > kMaxTextures)
        return ZYR_RAISE(kDataError, "Light volume data names %llu volumes and %llu textures",
                         static_cast<unsigned long long>(volumes), static_cast<unsigned long long>(textures));
    // Two volumes and 10 textures need 24 + 224 + 80 + 32 = 360 bytes; the last term covers the
    // second and third lists at 8 bytes per volume each. The size must match exactly, so trailing
    // bytes are refused too.
    const u64 expected = 24 + volumes * NLightVolumeRecord::kBytes + textures * 8 + volumes * 16;
    if (size != expected)
        return ZYR_RAISE(kDataError, "Light volume data holds %llu bytes, its counts need %llu",
                         static_cast<unsigned long long>(size), static_cast<unsigned long long>(expected));
    SGLightVolumeData data;
    data.noThirdTexture = LoadStored<u64>(bytes, 16);
    data.volumes = bytes + 24;
    data.volumeCount = volumes;
    // In the same example the textures start at 248, the second textures at 328 and the thirds at
    // 344. The result is built in a local, so out stays untouched on failure.
    const u8* cursor = data.volumes + volumes * NLightVolumeRecord::kBytes;
    data.textures = cursor;
    data.textureCount = textures;
    cursor += textures * 8;
    data.secondTextures = cursor;
    data.thirdTextures = cursor + volumes * 8;
    *out = data;
    return kOk;
}

ErrCode ValidateLightVolumeData(const SGLightVolumeData& data)
{
    if (data.volumeCount != 0 && (data.volumes == nullptr || data.secondTextures == nullptr ||
                                  data.thirdTextures == nullptr))
        return ZYR_RAISE(kDataError, "Light volume data lacks its lists");
    for (u64 k = 0; k < data.volumeCount; ++k)
    {
        const u8* v = Volume(data, k);
        const u32 type = LoadStored<u32>(v, NLightVolumeRecord::kType);
        if (type >= kLightVolumeTypeCount)
            return ZYR_RAISE(kDataError, "Light volume %llu has type %u (0-6 exist)", static_cast<unsigned long long>(k),
                             type);
        const u64 first = LoadStored<u64>(v, NLightVolumeRecord::kFirstTexture);
        const u64 count = kLightVolumeTextureCounts[type];
        // Written as a subtraction because first + count could wrap. With 10 references a type 1
        // volume (9 textures) may start at 0 or 1, but not at 2. Types 5 and 6 must have all 12
        // references present even though only 9 are loaded.
        if (first > data.textureCount || count > data.textureCount - first)
            return ZYR_RAISE(kDataError, "Light volume %llu's %llu textures from %llu pass the %llu references",
                             static_cast<unsigned long long>(k), static_cast<unsigned long long>(count),
                             static_cast<unsigned long long>(first),
                             static_cast<unsigned long long>(data.textureCount));
    }
    return kOk;
}

// The third texture stays null, which means none. Sets attached earlier keep the view they copied,
// so a later call does not reach their bindings.
void SetLightVolumeDefaultTexture(IGsView* view)
{
    for (IGsView*& slot : g_defaultBinding.slots)
        slot = view;
    g_defaultBinding.second = view;
}

const SGLightVolumeBinding* GetDefaultLightVolumeBinding()
{
    return &g_defaultBinding;
}

CMatrix44 LightVolumeMatrix(const u8* volume, const CMatrix44& parent)
{
    f32 r[9];
    const CVector4 q{LoadStored<f32>(volume, NLightVolumeRecord::kOrientation),
                     LoadStored<f32>(volume, NLightVolumeRecord::kOrientation + 4),
                     LoadStored<f32>(volume, NLightVolumeRecord::kOrientation + 8),
                     LoadStored<f32>(volume, NLightVolumeRecord::kOrientation + 12)};
    QuatToRows(q, r, r + 3, r + 6);
    const CVector3 p = Load3(volume, NLightVolumeRecord::kPosition);
    const CVector3 half = Load3(volume, NLightVolumeRecord::kHalfExtents);
    // The half extents must not be 0, or the scale becomes infinite.
    const f32 scale[3] = {1.0f / half.x, 1.0f / half.y, 1.0f / half.z};
    // Inverse of the rigid transform: the transposed rotation, translation −(p · transposed rotation); then the
    // scale of each column.
    CMatrix44 inverse{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            inverse.m[i * 4 + j] = r[j * 3 + i] * scale[j];
    for (int j = 0; j < 3; ++j)
        inverse.m[12 + j] = -(p.x * r[j * 3 + 0] + p.y * r[j * 3 + 1] + p.z * r[j * 3 + 2]) * scale[j];
    inverse.m[15] = 1.0f;
    CMatrix44 out;
    // With row vectors the parent applies first, so it must take points into the space the volumes
    // are stored in. Under an identity parent, a volume at (10, 0, 0) with half extents (2, 1, 1)
    // and no rotation maps (12, 0, 0) to x = 12 / 2 − 5 = 1, its face.
    CMatrix44::Multiply(&out, parent, inverse);
    return out;
}

ErrCode CGLightVolumeSet::Attach(const SGLightVolumeData& data)
{
    // The old contents go before the new data is validated, so refused data leaves the set empty
    // rather than unchanged.
    if (const ErrCode code = Release(); code != kOk)
        return code;
    if (const ErrCode code = ValidateLightVolumeData(data); code != kOk)
        return code;
    m_data = data;
    const SGLightVolumeBinding* defaults = GetDefaultLightVolumeBinding();
    // Slots past a volume's texture count are not written by Load and keep this default view. The
    // second and third are cleared instead, so that a null third can mean none.
    m_bindings.assign(data.volumeCount, *defaults);
    for (SGLightVolumeBinding& b : m_bindings)
        b.second = b.third = nullptr;
    m_priorities.resize(data.volumeCount);
    for (u64 k = 0; k < data.volumeCount; ++k)
        m_priorities[k] = Priority(Volume(data, k));
    m_matrices.resize(data.volumeCount);
    CMatrix44 identity{};
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    UpdateMatrices(identity);
    return kOk;
}

ErrCode CGLightVolumeSet::LoadTexture(u64 symbol, std::vector<std::unique_ptr<CGTexture>>* list)
{
    // The texture joins the list before it loads, so the list owns it even on failure, and Release
    // clears it with the rest. Growth of the vector moves only the pointers, not the textures.
    list->push_back(std::make_unique<CGTexture>());
    return list->back()->LoadAndActivate(CSymbol64(symbol));
}

ErrCode CGLightVolumeSet::Load(const SGLightVolumeData& data)
{
    if (const ErrCode code = Attach(data); code != kOk)
        return code;
    ErrCode code = kOk;
    for (u64 k = 0; k < data.volumeCount && code == kOk; ++k)
    {
        const u8* v = Volume(data, k);
        const u32 type = LoadStored<u32>(v, NLightVolumeRecord::kType);
        const u64 first = LoadStored<u64>(v, NLightVolumeRecord::kFirstTexture);
        // Validation in Attach guarantees that first + i lies inside the reference list. A failed
        // load stops this loop and, through code, skips the second and third textures as well.
        for (u32 i = 0; i < BoundCount(type) && code == kOk; ++i)
            if ((code = LoadTexture(LoadStored<u64>(data.textures, (first + i) * 8), &m_textures)) == kOk)
                m_bindings[k].slots[i] = m_textures.back()->GetView();
        if (code == kOk && (code = LoadTexture(LoadStored<u64>(data.secondTextures, k * 8), &m_secondTextures)) == kOk)
            m_bindings[k].second = m_secondTextures.back()->GetView();
        if (code != kOk)
            break;
        const u64 third = LoadStored<u64>(data.thirdTextures, k * 8);
        // The null entry keeps the index of the list equal to the volume number.
        if (third == data.noThirdTexture)
            m_thirdTextures.emplace_back();
        else if ((code = LoadTexture(third, &m_thirdTextures)) == kOk)
            m_bindings[k].third = m_thirdTextures.back()->GetView();
    }
    // The load error is the one returned; an error from the clean-up is only reported, so it
    // cannot hide the cause.
    if (code != kOk)
    {
        // Nothing of a refused section is kept.
        if (const ErrCode released = Release(); released != kOk)
            ReportError(released, kLogError);
        return code;
    }
    return kOk;
}

ErrCode CGLightVolumeSet::Release()
{
    ErrCode first = kOk;
    for (auto* list : {&m_textures, &m_secondTextures, &m_thirdTextures})
    {
        for (std::unique_ptr<CGTexture>& texture : *list)
        {
            // Skips the null entries of volumes without a third texture and a texture whose load
            // failed.
            if (texture == nullptr || !texture->IsLoaded())
                continue;
            if (const ErrCode code = texture->DeactivateAndUnload(); code != kOk)
            {
                // Unloading goes on after a failure so that one bad texture does not keep the
                // others loaded.
                if (first == kOk)
                    first = code;
                else
                    ReportError(code, kLogError);
            }
        }
        list->clear();
    }
    m_bindings.clear();
    m_priorities.clear();
    m_matrices.clear();
    m_data = SGLightVolumeData{};
    return first;
}

// Each matrix is rebuilt from its record, so repeated calls do not accumulate.
void CGLightVolumeSet::UpdateMatrices(const CMatrix44& parent)
{
    for (u64 k = 0; k < m_data.volumeCount; ++k)
        m_matrices[k] = LightVolumeMatrix(Volume(m_data, k), parent);
}

void CGLightVolumeSet::Find(const CVector3& point, f32* distance2, f32* priority, i64* index) const
{
    f32 best = std::numeric_limits<f32>::max();
    f32 bestPriority = 0.0f;
    i64 found = -1;
    for (u64 k = 0; k < m_data.volumeCount; ++k)
    {
        CVector3 p;
        CMatrix44::TransformPoint(&p, point, m_matrices[k]);
        const CVector3 half = Load3(Volume(m_data, k), NLightVolumeRecord::kHalfExtents);
        const f32 c[3] = {p.x, p.y, p.z};
        const f32 h[3] = {half.x, half.y, half.z};
        f32 d2 = 0.0f;
        for (int a = 0; a < 3; ++a)
        {
            // Inside the box a coordinate equals its clamped value and adds 0. Outside, the excess
            // is scaled back by the half extent: for the box at (10, 0, 0) with half extent 2, x =
            // 15 maps to 2.5, the excess 1.5 becomes 3 and d2 is 9.
            const f32 clamped = c[a] < -1.0f ? -1.0f : (c[a] > 1.0f ? 1.0f : c[a]);
            const f32 outside = (c[a] - clamped) * h[a];
            d2 += outside * outside;
        }
        // The first volume with a finite distance enters here. In the tie branch best is left
        // alone, so a run of near-ties cannot drift away from the smallest distance; nested boxes
        // that both contain the point tie at 0 and the smaller volume wins.
        if (d2 < best)
        {
            best = d2;
            found = static_cast<i64>(k);
            bestPriority = m_priorities[k];
        }
        else if (d2 - best <= kTieDistance && m_priorities[k] > bestPriority)
        {
            found = static_cast<i64>(k);
            bestPriority = m_priorities[k];
        }
    }
    *distance2 = best;
    *priority = bestPriority;
    *index = found;
}

u32 CGLightVolumeSet::Lookup(const CVector3& point, SGLightVolumeDrawInfo* out) const
{
    f32 d2 = 0.0f, priority = 0.0f;
    i64 index = -1;
    Find(point, &d2, &priority, &index);
    // Lookup knows no light slot, so the parameters stay zero and the record's slot mode and value
    // are passed on unresolved. In mode 1 the slot field therefore holds a mask, not a slot
    // number.
    std::memset(&out->slotParams, 0, sizeof out->slotParams);
    if (index < 0)
    {
        out->matrix = CMatrix44{};
        out->matrix.m[0] = out->matrix.m[5] = out->matrix.m[10] = out->matrix.m[15] = 1.0f;
        out->binding = GetDefaultLightVolumeBinding();
        out->type = 1;
        out->textureCount = kLightVolumeBindingSlots;
        out->slotMode = 1;
        out->slot = ~0u;
        out->volumeIndex = ~0ull;
        return 0;
    }
    const u64 k = static_cast<u64>(index);
    const u8* v = Volume(m_data, k);
    const u32 type = LoadStored<u32>(v, NLightVolumeRecord::kType);
    out->matrix = m_matrices[k];
    // Points into m_bindings, so it is valid only until the next Attach, Load or Release.
    out->binding = &m_bindings[k];
    out->type = type;
    out->textureCount = BoundCount(type);
    out->slotMode = LoadStored<u32>(v, NLightVolumeRecord::kSlotMode);
    out->slot = LoadStored<u32>(v, NLightVolumeRecord::kSlotValue);
    out->volumeIndex = k;
    return 1;
}

// The index k must be below the volume count. When the slot result is 0, out's slot and slotParams
// keep what they held before, so read them only after checking slotMode.
void CGLightVolumeSet::FillDrawInfo(u64 k, const SGLightSlotParams slotParams[kLightSlotCount], u32 lightSlot,
                                    SGLightVolumeDrawInfo* out) const
{
    const u8* v = Volume(m_data, k);
    const u32 type = LoadStored<u32>(v, NLightVolumeRecord::kType);
    out->matrix = m_matrices[k];
    out->binding = &m_bindings[k];
    out->type = type;
    out->textureCount = BoundCount(type);
    out->volumeIndex = k;
    const i32 mode = LoadStored<i32>(v, NLightVolumeRecord::kSlotMode);
    const u32 value = LoadStored<u32>(v, NLightVolumeRecord::kSlotValue);
    out->slotMode = 0;
    // The bound of 32 keeps the shift defined. A mask of 5 holds slots 0 and 2: light slot 2 gives
    // result 1, light slot 1 gives 0.
    if (mode == 1 && lightSlot < 32 && (value & (1u << lightSlot)) != 0)
    {
        out->slotMode = 1;
        out->slot = lightSlot;
    }
    else if (mode == 2)
    {
        out->slotMode = 2;
        out->slot = value;
    }
    // A fixed slot of 7 or more is still reported as mode 2, but its parameters are not copied
    // because they would lie past the array.
    if (out->slotMode != 0 && out->slot < kLightSlotCount)
        out->slotParams = slotParams[out->slot];
}

void CGLightVolumeSet::RegisterVolumeLights(const CMatrix44& parent, const SGLightSlotParams slotParams[kLightSlotCount],
                                            u32 lightSlot, ILightVolumeLightSink& sink) const
{
    // Without volumes one light is still registered, with an identity transform that ignores
    // parent. Its parameters stay zero when the light slot is 7 or more.
    if (m_data.volumeCount == 0)
    {
        const SGLightVolumeBinding* defaults = GetDefaultLightVolumeBinding();
        SGLightVolumeLight light;
        light.textureA = defaults->slots[0];
        light.textureB = defaults->second;
        light.transform.m[0] = light.transform.m[5] = light.transform.m[10] = light.transform.m[15] = 1.0f;
        light.extent[0] = light.extent[1] = light.extent[2] = 1.0f;
        light.flagA = 0;
        light.flagB = 1;
        if (lightSlot < kLightSlotCount)
            CopySlot(slotParams, lightSlot, light.parameters);
        sink.AddVolumeDirLight(light);
        return;
    }
    for (u64 k = 0; k < m_data.volumeCount; ++k)
    {
        const u8* v = Volume(m_data, k);
        const u32 type = LoadStored<u32>(v, NLightVolumeRecord::kType);
        const i32 mode = LoadStored<i32>(v, NLightVolumeRecord::kSlotMode);
        const u32 value = LoadStored<u32>(v, NLightVolumeRecord::kSlotValue);
        // A fresh light per volume, so one that matches no slot is still registered, with zero
        // parameters instead of those of the volume before it.
        SGLightVolumeLight light;
        light.textureA = type == 1 ? m_bindings[k].slots[0] : (type == 4 ? m_bindings[k].third : nullptr);
        light.textureB = m_bindings[k].second;
        // Uses the parent passed in and not m_matrices, so the result does not depend on the last
        // UpdateMatrices call.
        light.transform = LightVolumeMatrix(v, parent);
        const CVector3 half = Load3(v, NLightVolumeRecord::kHalfExtents);
        light.extent[0] = half.x;
        light.extent[1] = half.y;
        light.extent[2] = half.z;
        // The bound of 7 covers both the shift and the index into slotParams.
        if (mode == 1 && lightSlot < kLightSlotCount && (value & (1u << lightSlot)) != 0)
            CopySlot(slotParams, lightSlot, light.parameters);
        else if (mode == 2 && value < kLightSlotCount)
            CopySlot(slotParams, value, light.parameters);
        light.flagA = mode == 2 ? 1 : 0;
        light.flagB = type == 1 ? 1 : 0;
        light.priority = m_priorities[k];
        // The light is a local of this iteration, so a sink that needs it later must copy it.
        sink.AddVolumeDirLight(light);
    }
}
} // namespace NZyrEngine
