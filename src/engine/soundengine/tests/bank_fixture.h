#pragma once

#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/banks/bank_manager.h"
#include "bounded_wait.h"
#include "engine_fixture.h"
#include "tools/bank_writer/bank_fixtures.h"

#include <condition_variable>
#include <mutex>

namespace NZyrEngine
{
namespace BW = BankWriter;

// One delivered bank callback.
struct SBankCall
{
    u32 bankId;
    const void* memory;
    AuResult result;
    void* cookie;
};

// Records bank callbacks from any thread and lets a test wait for them.
class CBankCalls
{
public:
    static void Callback(u32 bankId, const void* memory, AuResult result, AuPoolId, void* cookie)
    {
        Instance().Add({bankId, memory, result, cookie});
    }
    static CBankCalls& Instance()
    {
        static CBankCalls calls;
        return calls;
    }
    void Add(const SBankCall& call)
    {
        std::lock_guard hold(m_mutex);
        m_calls.push_back(call);
        m_changed.notify_all();
    }
    // Waits until count callbacks have come. Past the wait limit the test fails and the missing calls are filled
    // with results of kAuFail (bank id ~0), so callers may index the first count calls either way.
    std::vector<SBankCall> WaitFor(size_t count)
    {
        std::unique_lock hold(m_mutex);
        if (!m_changed.wait_for(hold, kAuTestWaitLimit, [&] { return m_calls.size() >= count; }))
        {
            ADD_FAILURE() << "only " << m_calls.size() << " of " << count << " bank callbacks came";
            std::vector<SBankCall> calls = m_calls;
            calls.resize(count, SBankCall{~0u, nullptr, kAuFail, nullptr});
            return calls;
        }
        return m_calls;
    }
    std::vector<SBankCall> Calls()
    {
        std::lock_guard hold(m_mutex);
        return m_calls;
    }
    void Clear()
    {
        std::lock_guard hold(m_mutex);
        m_calls.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SBankCall> m_calls;
};

using BW::MinimalBank;

// An engine with the bank manager's calls recorded; bank and audio threads per the parameters.
class AuBankFixture : public AuEngineFixture
{
protected:
    void SetUp() override
    {
        CBankCalls::Instance().Clear();
        AuEngineFixture::SetUp();
    }
    void TearDown() override
    {
        AuEngineFixture::TearDown();
        CBankCalls::Instance().Clear();
    }
    CAuBankManager& Manager() { return *g_auBankManager; }
    static u32 PoolUsed()
    {
        AuPoolStats stats{};
        AU::MemoryMgr::GetPoolStats(AuDefaultPool(), &stats);
        return stats.usedBytes;
    }
    // Loads a bank and returns the result its callback got (the first callback after the call).
    AuResult Load(const BW::CAlignedBank& bank, void* cookie = nullptr)
    {
        const size_t before = CBankCalls::Instance().Calls().size();
        u32 id = 0;
        const AuResult queued = AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), &CBankCalls::Callback, cookie, &id);
        if (queued != kAuSuccess)
            return queued;
        return CBankCalls::Instance().WaitFor(before + 1)[before].result;
    }
    // Unloads a bank and waits for its callback; without an audio thread the test renders for it.
    AuResult Unload(u32 bankId, const void* memory)
    {
        const size_t before = CBankCalls::Instance().Calls().size();
        const AuResult queued = AU::SoundEngine::UnloadBank(bankId, memory, &CBankCalls::Callback, nullptr);
        if (queued != kAuSuccess)
            return queued;
        if (m_settings.bankThread && !m_settings.audioThread)
        {
            if (!AuWaitUntil([&] { return CBankCalls::Instance().Calls().size() != before; }, [] { Render(); }))
                ADD_FAILURE() << "the unload of bank " << bankId << " was never handled";
        }
        return CBankCalls::Instance().WaitFor(before + 1)[before].result;
    }
};
} // namespace NZyrEngine
