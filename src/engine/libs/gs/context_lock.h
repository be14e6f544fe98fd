#pragma once

#include <mutex>

namespace NZyrEngine
{
// The lock of the device's immediate context. A thread other than the main thread that calls into the context
// (the VR submission thread's copy and present) holds it for the whole of its calls, and so does the main thread
// around context work that may run while such a thread is busy; the context itself is not thread-safe.
std::mutex& GetGsContextLock();
} // namespace NZyrEngine
