#pragma once

namespace NZyrEngine
{
// The program's main function: brings up the core services, runs the game
// until it quits and takes everything down again. Always returns 0.
int QorMain(const char* commandLine);

// Rebuilds the process's command-line text from argv, quoting arguments that
// hold spaces, into out (capacity bytes, NUL-terminated, cut when too long).
void BuildCommandLine(int argc, const char* const* argv, char* out, unsigned long capacity);
} // namespace NZyrEngine
