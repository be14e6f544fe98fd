#pragma once

#include <csignal>

// Breaks into the debugger on a failed internal check of a programming error.
// Without a debugger attached the process stops with SIGTRAP, as a Windows
// build stops on its debug break.
#define ZYR_DEBUG_BREAK() ::raise(SIGTRAP)

// Checks a condition that only a programming error can break.
#define ZYR_ASSERT(cond)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
            ZYR_DEBUG_BREAK();                                                                                         \
    } while (0)
