#pragma once

namespace NZyrEngine
{
// The process exit codes of the client program. A graphics run without a device ends inside the game's start-up
// with its own code (2457, seen by a POSIX parent as 2457 & 0xFF = 153).
enum EQorExitCode : int
{
    kQorExitClean = 0,          // a normal quit, SIGINT or SIGTERM, or --help
    kQorExitLogFileFailed = 1,  // the log file could not be opened; the game was never created
    kQorExitStartFailed = 2,    // the engine or the game failed to start (options, data, platform modules)
    kQorExitLogWriteFailed = 3, // a write to the log file failed during the run and stopped it
};

// The program's main function: brings up the core services, runs the game
// until it quits and takes everything down again. Returns an EQorExitCode.
int QorMain(const char* commandLine);

// Rebuilds the process's command-line text from argv, quoting arguments that
// hold spaces, into out (capacity bytes, NUL-terminated, cut when too long).
void BuildCommandLine(int argc, const char* const* argv, char* out, unsigned long capacity);
} // namespace NZyrEngine
