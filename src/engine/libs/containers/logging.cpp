/*
 * Turns a log call into one text and delivers it to the registered sinks, or to the console when
 * there are none. LogV builds the text and looks up the thread's logging data; Dispatch then keeps
 * it in the history ring and calls the sinks under a read lock. Changes to the sink list take the
 * same lock for writing, while the history has a lock of its own. A thread-local mark lets a sink
 * log again without taking the read lock twice. Creation and destruction are tied together by the
 * owner allocator recorded in the object.
 */
#include "containers/logging.h"

#include "base/spin_word.h"
#include "containers/fixed_string.h"
#include "containers/shared_singleton.h"
#include "containers/text.h"
#include "memory/allocator_set.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// Constant-initialised, so the object is ready before any dynamic initialiser runs.
constinit CSharedThreadSingleton<CLoggingData> g_loggingSingleton(ZYR_SYM("CLoggingData"));

// The console sink's lock, so that lines of different threads do not interleave.
std::atomic<u32> g_consoleLock{0};

// The logging data whose sinks this thread is calling now: nested dispatches of it hold its read lock already,
// and the sinks must not change the list they are called from.
thread_local const CLoggingData* t_dispatching = nullptr;

// ANSI colours of the console sink on a terminal.
constexpr const char* kColourDebug = "\x1b[32m";
constexpr const char* kColourWarning = "\x1b[93m";
constexpr const char* kColourError = "\x1b[91m";
constexpr const char* kColourReset = "\x1b[0m";

// Holds the sink lock of data for reading for the life of the scope, unless this thread dispatches data already.
class CSinkReadScope
{
public:
    // Decides once whether to lock; the destructor goes by m_lock and not by the mark, which may
    // differ by then. A second read lock on the same thread could wait for a writer that is itself
    // waiting for the first one to be released.
    CSinkReadScope(pthread_rwlock_t& lock, const CLoggingData* data) : m_lock(t_dispatching == data ? nullptr : &lock)
    {
        if (m_lock != nullptr)
            pthread_rwlock_rdlock(m_lock);
    }
    ~CSinkReadScope()
    {
        if (m_lock != nullptr)
            pthread_rwlock_unlock(m_lock);
    }
    CSinkReadScope(const CSinkReadScope&) = delete;
    CSinkReadScope& operator=(const CSinkReadScope&) = delete;

private:
    pthread_rwlock_t* m_lock;
};

// Holds the sink lock for writing for the life of the scope.
class CSinkWriteScope
{
public:
    explicit CSinkWriteScope(pthread_rwlock_t& lock) : m_lock(&lock) { pthread_rwlock_wrlock(m_lock); }
    ~CSinkWriteScope() { pthread_rwlock_unlock(m_lock); }
    CSinkWriteScope(const CSinkWriteScope&) = delete;
    CSinkWriteScope& operator=(const CSinkWriteScope&) = delete;

private:
    pthread_rwlock_t* m_lock;
};

// Marks this thread as calling the sinks of data for the life of the scope.
class CDispatchingScope
{
public:
    // Saves the earlier mark, so that a nested dispatch, of the same or another object, puts back
    // what the outer one had set.
    explicit CDispatchingScope(const CLoggingData* data) : m_previous(t_dispatching) { t_dispatching = data; }
    ~CDispatchingScope() { t_dispatching = m_previous; }
    CDispatchingScope(const CDispatchingScope&) = delete;
    CDispatchingScope& operator=(const CDispatchingScope&) = delete;

private:
    const CLoggingData* m_previous;
};

// The thread's current allocator, or the default one when the thread has none yet.
CAllocator* CurrentOrDefaultAllocator()
{
    if (CAllocator* current = GetCurrentAllocator(); current != nullptr)
        return current;
    SAllocatorSet* set = GetAllocatorSet();
    return set != nullptr ? set->allocators[0] : nullptr;
}

// Destroys logging data and frees it through the allocator that made it (the current one when unknown).
void DestroyLoggingData(CLoggingData* data)
{
    // The owner is read before the destructor runs, because the object's fields are gone
    // afterwards.
    CAllocator* owner = data->GetOwner() != nullptr ? data->GetOwner() : GetCurrentAllocator();
    data->~CLoggingData();
    if (owner != nullptr)
        owner->Free(data);
}
} // namespace

CLoggingData::CLoggingData() : m_sinks(kLogSinkGrowStep), m_secondSinks(kLogSinkGrowStep)
{
    // A waiting change blocks new dispatches, so busy logging threads cannot starve it; a sink that logs
    // does not take the lock again (see CSinkReadScope).
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    // Comes before the early returns below, because the destructor destroys this lock whether or
    // not the history got its memory.
    pthread_rwlock_init(&m_sinkLock, &attributes);
    pthread_rwlockattr_destroy(&attributes);

    // Without an allocator or memory the object still works for sinks; the null line pointer then
    // switches the history off.
    m_historyAllocator = GetCurrentAllocator();
    if (m_historyAllocator == nullptr)
        return;
    const u64 bytes = kLogHistoryLines * kLogHistoryLineBytes;
    void* storage = m_historyAllocator->Allocate(bytes);
    if (storage == nullptr)
        return;
    MemFill(storage, 0, bytes);
    m_historyLines = static_cast<char(*)[kLogHistoryLineBytes]>(storage);
    m_historyCapacity = kLogHistoryLines;
    // The ring starts full: the zeroed lines count as kept, and new lines push them out one at a
    // time.
    m_historyCount = kLogHistoryLines;
}

CLoggingData::~CLoggingData()
{
    m_sinks.Free();
    m_secondSinks.Free();
    if (m_historyLines != nullptr)
        m_historyAllocator->Free(m_historyLines);
    m_historyLines = nullptr;
    pthread_rwlock_destroy(&m_sinkLock);
}

bool CLoggingData::AddSink(LogSinkFn function, u32 mask)
{
    // Inside a sink this thread already holds the read lock, so waiting for the write lock here
    // would never end.
    if (function == nullptr || t_dispatching == this)
        return false;
    CSinkWriteScope lock(m_sinkLock);
    // A function that is registered already keeps its first mask; the new mask is ignored and the
    // call still succeeds.
    for (const SLogSink& sink : m_sinks)
        if (sink.function == function)
            return true;
    return m_sinks.Add(SLogSink{function, mask}) != nullptr;
}

bool CLoggingData::RemoveSink(LogSinkFn function)
{
    if (t_dispatching == this)
        return false;
    CSinkWriteScope lock(m_sinkLock);
    for (u64 index = 0; index < m_sinks.Count(); ++index)
    {
        if (m_sinks[index].function == function)
        {
            m_sinks.RemoveAt(index, 1);
            return true;
        }
    }
    return false;
}

void CLoggingData::Dispatch(const char* text, u64 mode, u32 level)
{
    if (mode != kLogModeContinuation)
        AddHistory(text, level);
    // The read scope must come before the dispatching scope: with the mark already set it would
    // take no lock. Leaving in reverse order clears the mark before the lock is released.
    CSinkReadScope lock(m_sinkLock, this);
    CDispatchingScope dispatching(this);
    for (u64 index = 0; index < m_sinks.Count(); ++index)
    {
        const SLogSink sink = m_sinks[index];
        if ((level & sink.mask) != 0)
            sink.function(level, mode, text);
    }
}

void CLoggingData::AddHistory(const char* text, u32 level)
{
    (void)level;
    // Tested before the lock, since the pointer is set only in the constructor and cleared only in
    // the destructor. It also keeps the remainders below from dividing by a capacity of 0.
    if (m_historyLines == nullptr)
        return;
    CCriticalSectionScope lock(m_historyLock);
    // In a full ring both indexes point at the same slot, so the oldest line is dropped before its
    // slot is overwritten. On a new object the first line moves the read index from 0 to 1, is
    // stored in slot 0 and leaves the count at 8,192.
    if (m_historyCount == m_historyCapacity)
    {
        m_readIndex = static_cast<u32>((m_readIndex + 1) % m_historyCapacity);
        --m_historyCount;
    }
    CopyFixedString(m_historyLines[m_writeIndex], kLogHistoryLineBytes, text);
    m_writeIndex = static_cast<u32>((m_writeIndex + 1) % m_historyCapacity);
    ++m_historyCount;
}

// Returns the empty starting lines too, with true. After a single logged line on a new object, the
// first 8,191 calls give empty lines and the next one gives the logged line.
bool CLoggingData::TakeOldestHistoryLine(char (&line)[kLogHistoryLineBytes])
{
    CCriticalSectionScope lock(m_historyLock);
    if (m_historyLines == nullptr || m_historyCount == 0)
    {
        CopyFixedString(line, sizeof(line), "");
        return false;
    }
    CopyFixedString(line, sizeof(line), m_historyLines[m_readIndex]);
    m_readIndex = static_cast<u32>((m_readIndex + 1) % m_historyCapacity);
    --m_historyCount;
    return true;
}

u64 CLoggingData::GetHistoryCount()
{
    CCriticalSectionScope lock(m_historyLock);
    return m_historyCount;
}

u64 CLoggingData::GetSinkCount()
{
    CSinkReadScope lock(m_sinkLock, this);
    return m_sinks.Count();
}

void LogV(u32 level, u64 mode, const char* format, va_list args)
{
    // The text handed on may lie in this buffer or be the caller's own string, so a sink that
    // needs it after the call must copy it.
    char buffer[kLogMessageBytes];
    const char* text = format;
    if (format == nullptr)
    {
        text = "";
    }
    else if (format[0] == '%' && format[1] == 's' && format[2] == '\0')
    {
        // A bare "%s" hands the argument on directly, which saves the formatting and does not cut
        // it to the size of the buffer. Reading from a copy leaves the caller's args where they
        // were.
        va_list copy;
        va_copy(copy, args);
        text = va_arg(copy, const char*);
        va_end(copy);
        if (text == nullptr)
            text = "";
    }
    else if (StrFind(format, "%", 1, 0) >= 0)
    {
        VFormatFixedString(buffer, sizeof(buffer), format, args);
        text = buffer;
    }

    if (GetSharedRegistry() != nullptr)
    {
        if (CLoggingData* data = GetLoggingData(); data != nullptr)
        {
            // With no sinks Dispatch is skipped, so the history is filled here instead, and the
            // text goes on to the console whatever its level.
            if (data->GetSinkCount() != 0)
            {
                data->Dispatch(text, mode, level);
                return;
            }
            if (mode != kLogModeContinuation)
                data->AddHistory(text, level);
        }
    }
    ConsoleLogSink(level, mode, text);
}

void Log(u32 level, u64 mode, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(level, mode, format, args);
    va_end(args);
}

void LogLevel(u32 level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(level, kLogModeLine, format, args);
    va_end(args);
}

const char* LogLevelName(u32 level)
{
    // Compares the whole value rather than single bits, unlike the sink masks.
    switch (level)
    {
    case kLogDebug:
        return "DEBUG";
    case kLogInfo:
        return "INFO";
    case kLogWarning:
        return "WARNING";
    case kLogError:
        return "ERROR";
    default:
        return "UNKNOWN";
    }
}

void ConsoleLogSink(u32 level, u64 mode, const char* text)
{
    if (text == nullptr)
        text = "";
    // Held until after the flush, because colour, text and reset are separate writes that must
    // stay together.
    CSpinWordGuard lock(g_consoleLock);
    const char* colour = nullptr;
    // Keeps the colour codes out of the output when stdout is a file or a pipe. Levels other than
    // debug, warning and error are not coloured.
    if (isatty(fileno(stdout)) == 1)
    {
        if (level == kLogDebug)
            colour = kColourDebug;
        else if (level == kLogWarning)
            colour = kColourWarning;
        else if (level == kLogError)
            colour = kColourError;
    }
    if (colour != nullptr)
        std::fputs(colour, stdout);
    // A continuation gets neither a prefix nor a line break, so it can go on from what was printed
    // before; it still takes the colour of its level.
    if (mode == kLogModeContinuation)
        std::printf("%s", text);
    else if (level == kLogDebug)
        std::printf("[DEBUG] %s\n", text);
    else if (level == kLogWarning)
        std::printf("[WARNING] %s\n", text);
    else if (level == kLogError)
        std::printf("[ERROR] %s\n", text);
    else
        std::printf("%s\n", text);
    if (colour != nullptr)
        std::fputs(kColourReset, stdout);
    std::fflush(stdout);
}

CLoggingData* CreateLoggingData()
{
    CAllocator* allocator = CurrentOrDefaultAllocator();
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->Allocate(sizeof(CLoggingData));
    if (memory == nullptr)
        return nullptr;
    // Makes the chosen allocator current while the constructor runs, since the constructor takes
    // the history from the current one. This matters when the thread had none and the default was
    // chosen.
    CAllocatorScope scope(allocator);
    CLoggingData* data = new (memory) CLoggingData();
    data->SetOwner(allocator);
    return data;
}

CLoggingData* GetLoggingData()
{
    return g_loggingSingleton.Get();
}

CLoggingData* AttachLoggingData(int mode, LoggingDataFactoryFn factory)
{
    return g_loggingSingleton.Attach(mode, factory != nullptr ? factory : &CreateLoggingData);
}

void ReleaseLoggingData()
{
    g_loggingSingleton.Detach(&DestroyLoggingData);
}
} // namespace NZyrEngine
