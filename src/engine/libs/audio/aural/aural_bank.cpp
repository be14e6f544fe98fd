/*
 * Brings sound banks from archives into the sound engine and takes them out again. A resource maps
 * a bank's bytes from the asset stream, an instance hands them to the engine when activated, and
 * the bank list creates and destroys instances as archives load and unload. The list keeps its
 * entries sorted by symbol and holds back ordinary banks until an init bank is active. The engine
 * reads the bytes in place, so unloading an archive ends by waiting for the engine's pending
 * unloads.
 */
#include "audio/aural/aural_bank.h"

#include "archive/archive.h"
#include "archive/archive_type_handlers.h"
#include "audio/aural/aural_engine.h"
#include "containers/error.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "os/fiber.h"

#include <algorithm>
#include <thread>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAuralSoundBankResource)

void CAuralSoundBankResource::Unload()
{
    // Only the reference is dropped; the bytes were mapped from the stream, not allocated here.
    m_data = nullptr;
    m_size = 0;
}

ErrCode CAuralSoundBankResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    CMemStream& stream = streams[kAssetVariantPrimary];
    // The asset holds the size, 12 reserved bytes, the bank's bytes, the flags and the id, in that
    // order. A size of 100 therefore makes 4 + 12 + 100 + 4 + 4 = 124 bytes.
    u32 size = 0;
    if (const ErrCode code = stream.Read(4, &size); code != kOk)
        return code;
    // The reserved words must be there as well: the flags and id follow them.
    if (stream.GetSize() - stream.Tell() < 12)
        return ZYR_RAISE(kDataError, "Aural sound bank asset is cut short after its size");
    if (const ErrCode code = stream.Seek(2, 12); code != kOk)
        return code;
    // An empty bank has nothing to map, but its flags and id are still read.
    if (size != 0)
    {
        void* data = nullptr;
        if (const ErrCode code = stream.Map(&data, size); code != kOk)
            return code;
        m_data = data;
    }
    m_size = size;
    if (const ErrCode code = stream.Read(4, &m_flags); code != kOk)
        return code;
    return stream.Read(4, &m_bankId);
}

ErrCode CAuralSoundBankInstance::Activate()
{
    // The base class goes first, so when it fails the engine has not been given the bank.
    if (const ErrCode code = CResourceInstance::Activate(); code != kOk)
        return code;
    CAuralEngine* host = GetAuralEngine();
    const CAuralSoundBankResource* bank = Get();
    if (!host || !bank)
        return ZYR_RAISE(kCodeError, "Aural: a sound bank was activated without a running sound engine");
    return host->LoadBank(bank->Data(), bank->Size(), bank->BankId());
}

ErrCode CAuralSoundBankInstance::Deactivate()
{
    CAuralEngine* host = GetAuralEngine();
    const CAuralSoundBankResource* bank = Get();
    // The engine is asked to let go while the resource is still held. Its result is dropped so
    // that the base class is deactivated in any case.
    if (host && bank)
        static_cast<void>(host->UnloadBank(bank->BankId(), bank->Data()));
    return CResourceInstance::Deactivate();
}

namespace
{
ErrCode OnBanksLoaded(const CArray<u64>& assets, CSymbol64 archive, u64 userData)
{
    // userData is the list's own address, given in Register, so the list must stay at that address
    // while it is registered.
    return reinterpret_cast<CAuralBankList*>(userData)->OnArchiveLoaded(assets, archive);
}

ErrCode OnBanksUnloaded(const CArray<u64>& assets, CSymbol64 archive, u64 userData)
{
    return reinterpret_cast<CAuralBankList*>(userData)->OnArchiveUnloaded(assets, archive);
}
} // namespace

CAuralBankList::CAuralBankList() = default;

CAuralBankList::~CAuralBankList()
{
    // Handlers go first, so no archive event is directed at the list once its entries are being
    // deleted.
    Unregister();
    Clear();
}

void CAuralBankList::Register()
{
    CArchiveTypeHandlers* handlers = GetArchiveTypeHandlers();
    // Without a handler table the flag stays false, so a later call can still register; a second
    // call after success adds nothing.
    if (!handlers || m_registered)
        return;
    handlers->Add(CAuralSoundBankResource::GetFileTypeOf(kAssetVariantPrimary), &OnBanksLoaded, &OnBanksUnloaded,
                  reinterpret_cast<u64>(this));
    m_registered = true;
}

void CAuralBankList::Unregister()
{
    if (!m_registered)
        return;
    if (CArchiveTypeHandlers* handlers = GetArchiveTypeHandlers())
        handlers->Remove(CAuralSoundBankResource::GetFileTypeOf(kAssetVariantPrimary));
    m_registered = false;
}

u64 CAuralBankList::LowerBound(u64 symbol) const
{
    // Symbols are compared as signed numbers, so one with its top bit set sorts before 1.
    // Insertion and lookup both rely on this order, and changing it in one place would make
    // entries unfindable.
    const auto at = std::lower_bound(m_entries.begin(), m_entries.end(), static_cast<i64>(symbol),
                                     [](const SEntry& e, i64 s) { return static_cast<i64>(e.symbol) < s; });
    return static_cast<u64>(at - m_entries.begin());
}

CAuralSoundBankInstance* CAuralBankList::Find(CSymbol64 asset)
{
    const u64 at = LowerBound(asset.Value());
    return at < m_entries.size() && m_entries[at].symbol == asset.Value() ? m_entries[at].instance : nullptr;
}

ErrCode CAuralBankList::ActivateEntry(SEntry& entry)
{
    // Being called for a bank that failed to load or is already active is normal, and counts as
    // success. That lets OnArchiveLoaded sweep the whole list.
    if (!entry.instance->IsLoaded() || entry.instance->IsActivated())
        return kOk;
    return entry.instance->Activate();
}

ErrCode CAuralBankList::OnArchiveLoaded(const CArray<u64>& banks, CSymbol64 /*archive*/)
{
    for (const u64 symbol : banks)
    {
        u64 at = LowerBound(symbol);
        // A symbol already listed keeps its first instance, so a bank found in two archives is
        // loaded once.
        if (at < m_entries.size() && m_entries[at].symbol == symbol)
            continue;
        CAuralSoundBankInstance* instance = NewWith<CAuralSoundBankInstance>(GetCurrentAllocator());
        if (!instance)
            return ZYR_RAISE(kCodeError, "Aural: no memory for a sound bank entry");
        // Inserted before loading, so a bank that fails to load stays listed as an unloaded entry
        // until its removal. Insertion may move the other entries, which is why the code holds the
        // index and not a reference.
        m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(at), SEntry{symbol, instance});
        // A bank that cannot be loaded is reported; the archive's other banks still go in.
        if (const ErrCode code = instance->Load(CSymbol64(symbol), 0); code != kOk)
        {
            ReportError(code, kLogError);
            continue;
        }
        const CAuralSoundBankResource* bank = instance->Get();
        if (!bank->IsInitBank())
        {
            // With no init bank active yet, the bank just stays loaded; the sweep at the end of
            // this loop activates it when the init bank arrives.
            if (m_initActive)
                ReportError(ActivateEntry(m_entries[at]), kLogError);
            continue;
        }
        // The refused bank remains listed and loaded but not activated, which is how
        // OnArchiveUnloaded tells it from the one in use.
        if (m_initActive)
            return ZYR_RAISE(kDataError,
                             "Attempting to load a second init soundbank named '%s', while another one is already "
                             "loaded",
                             CSymbol64::ToString(CSymbol64(symbol)));
        m_initActive = true;
        if (const ErrCode code = ActivateEntry(m_entries[at]); code != kOk)
            return code;
        // Then every other bank: those before the init bank, then those after it.
        for (u64 i = 0; i < m_entries.size(); ++i)
            if (i != at)
                ReportError(ActivateEntry(m_entries[i]), kLogError);
    }
    return kOk;
}

ErrCode CAuralBankList::OnArchiveUnloaded(const CArray<u64>& banks, CSymbol64 archive)
{
    for (const u64 symbol : banks)
    {
        const u64 at = LowerBound(symbol);
        if (at >= m_entries.size() || m_entries[at].symbol != symbol)
            continue;
        CAuralSoundBankInstance* instance = m_entries[at].instance;
        // Null is allowed for here: such an entry has no archive to compare and no init flag, and
        // goes straight on to removal.
        const CAuralSoundBankResource* bank = instance->Get();
        // A bank that another archive gave stays with that archive.
        if (bank && bank->GetArchive() && bank->GetArchive()->symbol != archive)
            continue;
        // Only the init bank in the sound engine takes the others out with it: a refused second one does not.
        if (bank && bank->IsInitBank() && m_initActive && instance->IsActivated())
        {
            // The other banks leave the engine before the init bank does. They stay listed and
            // loaded, so the next init bank to arrive activates them again.
            for (u64 i = 0; i < m_entries.size(); ++i)
                if (i != at && m_entries[i].instance->IsActivated())
                    if (const ErrCode code = m_entries[i].instance->Deactivate(); code != kOk)
                        return code;
            m_initActive = false;
        }
        // The order is fixed: out of the engine, then unloaded, then deleted, and the entry erased
        // last. The index is still right because nothing was inserted or erased since it was
        // found.
        if (instance->IsActivated())
            if (const ErrCode code = instance->Deactivate(); code != kOk)
                return code;
        if (instance->IsLoaded())
            if (const ErrCode code = instance->Unload(0); code != kOk)
                return code;
        DeleteWith(GetCurrentAllocator(), instance);
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // The sound engine reads bank bytes in place until its unloads complete; the archive's memory goes after this.
    if (CAuralEngine* host = GetAuralEngine())
        while (host->PendingUnloads() > 0)
        {
            // Both the thread and the fiber give way, so other work, including work the unloads
            // may depend on, can run during the wait.
            std::this_thread::yield();
            CFiber::Yield(false);
        }
    return kOk;
}

void CAuralBankList::Clear()
{
    for (SEntry& entry : m_entries)
    {
        // Errors are reported and not returned, so one failing bank does not keep the rest from
        // being deleted.
        ReportError(entry.instance->DeactivateAndUnload(), kLogError);
        DeleteWith(GetCurrentAllocator(), entry.instance);
    }
    m_entries.clear();
    m_initActive = false;
    // As in OnArchiveUnloaded, returning earlier would let the bank bytes go while the engine may
    // still be reading them.
    if (CAuralEngine* host = GetAuralEngine())
        while (host->PendingUnloads() > 0)
            std::this_thread::yield();
}
} // namespace NZyrEngine
