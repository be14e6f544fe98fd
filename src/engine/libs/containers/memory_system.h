#pragma once

namespace NZyrEngine
{
// Builds the symbol table, the current-allocator slot, the standard
// allocators and the shared registry; runs before any other static initialiser.
void InitMemorySystem();
// Tears down what InitMemorySystem made, in reverse; runs at process exit.
void ShutdownMemorySystem();
// True between InitMemorySystem and ShutdownMemorySystem.
bool IsMemorySystemUp();
} // namespace NZyrEngine
