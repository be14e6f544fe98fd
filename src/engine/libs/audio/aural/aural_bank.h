#pragma once

#include "containers/array.h"
#include "containers/presence_type.h"
#include "resource/resource.h"
#include "resource/resource_instance.h"

#include <vector>

namespace NZyrEngine
{
// Bank flag: the bank holds the global settings and must be in the sound engine before any other.
constexpr u32 kAuralInitBank = 0x1;

// A sound bank asset: a u32 bank size N, 12 reserved bytes, the N bank bytes exactly as the sound engine loads
// them, then the u32 flags and the u32 bank id. Loading maps the bank bytes in place (they stay the archive's);
// nothing is kept on failure but the fields read before it.
class CAuralSoundBankResource : public CResource
{
    ZYR_PRESENCE_TYPE(CAuralSoundBankResource, CResource, false, "CAuralSoundBankResource")
    ZYR_RESOURCE_ASSET_TYPES(1483749133, kAssetMaskPrimary)

public:
    explicit CAuralSoundBankResource(const CPresenceInit& init = GetInit()) : CResource(init) {}

    // Forgets the bank bytes.
    void Unload() override;
    // Reads the primary stream's asset: 0 or the stream's error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const void* Data() const { return m_data; }
    u32 Size() const { return m_size; }
    u32 Flags() const { return m_flags; }
    u32 BankId() const { return m_bankId; }
    bool IsInitBank() const { return (m_flags & kAuralInitBank) != 0; }

private:
    void* m_data = nullptr;
    u32 m_size = 0;
    u32 m_flags = 0;
    u32 m_bankId = 0;
};

// A user's hold on a bank: activating it hands the bank to the sound engine, deactivating takes it back.
class CAuralSoundBankInstance : public CResourceInstanceT<CAuralSoundBankResource>
{
public:
    ErrCode Activate() override;
    ErrCode Deactivate() override;
};

// The banks of the loaded archives, sorted by asset symbol, and the rule that the init bank goes into the sound
// engine first: banks that arrive before it wait loaded but inactive; it activates itself and then every other
// bank in list order; a second init bank is refused. Archive activation and deactivation call the two hooks.
class CAuralBankList
{
public:
    CAuralBankList();
    ~CAuralBankList();
    CAuralBankList(const CAuralBankList&) = delete;
    CAuralBankList& operator=(const CAuralBankList&) = delete;

    // Files the hooks for the bank asset type with the process's archive handlers (when there are any).
    void Register();
    // Takes the hooks out again.
    void Unregister();
    // Loads the archive's banks; a bank that fails is reported and the others still load.
    ErrCode OnArchiveLoaded(const CArray<u64>& banks, CSymbol64 archive);
    // Takes the archive's banks out of the sound engine and waits until it has let go of their bytes.
    ErrCode OnArchiveUnloaded(const CArray<u64>& banks, CSymbol64 archive);
    // Deactivates and unloads every bank (the player's shutdown).
    void Clear();

    u64 Count() const { return m_entries.size(); }
    bool InitBankActive() const { return m_initActive; }
    // The entry of an asset symbol, null when absent.
    CAuralSoundBankInstance* Find(CSymbol64 asset);

private:
    struct SEntry
    {
        u64 symbol;
        CAuralSoundBankInstance* instance;
    };
    u64 LowerBound(u64 symbol) const;
    ErrCode ActivateEntry(SEntry& entry);

    std::vector<SEntry> m_entries;
    bool m_initActive = false;
    bool m_registered = false;
};
} // namespace NZyrEngine
