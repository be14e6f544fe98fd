#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "containers/array.h"
#include "containers/error.h"
#include "memory/allocator.h"

#include <cstdarg>
#include <pthread.h>

namespace NZyrEngine
{
// Mode of an ordinary log line.
constexpr u64 kLogModeLine = 0;
// Mode of a continuation: text that belongs to the line before it.
constexpr u64 kLogModeContinuation = 1000;
// Bytes of the buffer a message is formatted into (at most 2,047 characters).
constexpr u32 kLogMessageBytes = 2048;
// Bytes of one history line (at most 255 characters).
constexpr u32 kLogHistoryLineBytes = 256;
// Number of lines the history keeps.
constexpr u64 kLogHistoryLines = 8192;
// Grow step of the sink lists, in entries.
constexpr u64 kLogSinkGrowStep = 32;

// A log sink: receives every message whose level shares a bit with the sink's mask.
using LogSinkFn = void (*)(u32 level, u64 mode, const char* text);

// A registered sink: the function and its level mask.
struct SLogSink
{
    LogSinkFn function;
    u64 mask;
};

// The process's logging state, shared by all threads: the registered sinks
// and the history ring of the last 8,192 lines.
class CLoggingData
{
public:
    // Empty sink lists and a history ring of 8,192 empty lines from the thread's current allocator.
    CLoggingData();
    // Empties the sink lists and frees the history storage through its allocator.
    ~CLoggingData();
    CLoggingData(const CLoggingData&) = delete;
    CLoggingData& operator=(const CLoggingData&) = delete;

    // Registers a sink for the levels of mask unless the function is registered already; false when it
    // cannot be added (out of memory, or called from inside one of this object's sinks).
    bool AddSink(LogSinkFn function, u32 mask);
    // Removes the first entry of a function, waiting for dispatches that use the list; false when there is none
    // (or called from inside one of this object's sinks).
    bool RemoveSink(LogSinkFn function);
    // Keeps the text in the history (not continuations) and hands it to every sink whose mask takes level.
    void Dispatch(const char* text, u64 mode, u32 level);
    // Appends the text (cut to 255 characters) to the history, dropping the oldest line when the ring is full.
    void AddHistory(const char* text, u32 level);
    // Takes the oldest kept line out of the history into line; false (line emptied) when none is kept.
    bool TakeOldestHistoryLine(char (&line)[kLogHistoryLineBytes]);
    // Number of lines the history keeps now.
    u64 GetHistoryCount();
    // Number of registered sinks.
    u64 GetSinkCount();

    // The allocator that made this object (null when it was not made by CreateLoggingData).
    CAllocator* GetOwner() const { return m_owner; }
    // Records the allocator that made this object, for ReleaseLoggingData.
    void SetOwner(CAllocator* owner) { m_owner = owner; }

private:
    CArray<SLogSink> m_sinks;
    CArray<SLogSink> m_secondSinks;
    CAllocator* m_historyAllocator = nullptr;
    char (*m_historyLines)[kLogHistoryLineBytes] = nullptr;
    u64 m_historyCount = 0;
    u64 m_historyCapacity = 0;
    u32 m_readIndex = 0;
    u32 m_writeIndex = 0;
    CCriticalSection m_historyLock;
    // Guards the sink lists: dispatches read them, changes write them.
    pthread_rwlock_t m_sinkLock;
    CAllocator* m_owner = nullptr;
};

// Makes a logging data object from the thread's current allocator; null when out of memory.
using LoggingDataFactoryFn = CLoggingData* (*)();

// Formats a message once and hands it to the sinks (or the console when there are none).
void LogV(u32 level, u64 mode, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
// LogV with variable arguments.
void Log(u32 level, u64 mode, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Log of an ordinary line (mode 0).
void LogLevel(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The name of a level in the log file: "DEBUG", "INFO", "WARNING", "ERROR", or "UNKNOWN".
const char* LogLevelName(u32 level);
// The console sink: prints the text to stdout with the level's prefix (coloured on a terminal).
void ConsoleLogSink(u32 level, u64 mode, const char* text);

// A new logging data object from the thread's current (else the default) allocator; null when out of memory.
CLoggingData* CreateLoggingData();
// The calling thread's logging data, adopting the published one when the thread has none; null when none.
CLoggingData* GetLoggingData();
// Gives the calling thread logging data: mode 1 adopts the published instance or creates and publishes
// one with factory (CreateLoggingData when null); mode 0 creates a private one. Returns it.
CLoggingData* AttachLoggingData(int mode, LoggingDataFactoryFn factory);
// Drops the calling thread's logging data, destroying it when its last user leaves; empties the thread's slot.
void ReleaseLoggingData();
} // namespace NZyrEngine
