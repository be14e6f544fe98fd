#pragma once

#include "base/types.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace NZyrEngine
{
// A server process for the network tests: started with a command line and extra environment entries, it prints
// its loopback port on the first line of stdout. The process is stopped (SIGTERM, then SIGKILL if it lingers) when
// the object goes away; every wait is bounded.
class CPeerProcess
{
public:
    CPeerProcess() = default;
    ~CPeerProcess() { Stop(); }
    CPeerProcess(const CPeerProcess&) = delete;
    CPeerProcess& operator=(const CPeerProcess&) = delete;

    // Starts the process and waits at most timeoutMs for its port; false (with a reason in Error()) on failure.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int timeoutMs = 15000)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return Fail("cannot make a pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::vector<std::string> env = extraEnv;
        for (char** entry = environ; *entry != nullptr; ++entry)
            env.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (std::string& arg : args)
            argp.push_back(arg.data());
        argp.push_back(nullptr);
        const int spawned = ::posix_spawn(&m_pid, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        m_stdout = pipeFds[0];
        if (spawned != 0)
        {
            m_pid = -1;
            return Fail("cannot start " + argv[0]);
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (line.find('\n') == std::string::npos)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry = {m_stdout, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1)
                return Fail(argv.back() + " printed no port in time");
            char buffer[64];
            const ssize_t n = ::read(m_stdout, buffer, sizeof(buffer));
            if (n <= 0)
                return Fail(argv.back() + " ended before printing its port (is its package installed?)");
            line.append(buffer, static_cast<size_t>(n));
        }
        m_port = static_cast<u16>(std::stoi(line));
        return m_port != 0 || Fail("bad port line '" + line + "'");
    }

    // Stops the process and waits for it, at most a few seconds before killing it.
    void Stop()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 300 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::waitpid(m_pid, &status, WNOHANG) == 0)
            {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
            m_pid = -1;
        }
        if (m_stdout >= 0)
            ::close(m_stdout);
        m_stdout = -1;
    }

    u16 Port() const { return m_port; }
    const std::string& Error() const { return m_error; }

private:
    bool Fail(const std::string& reason)
    {
        m_error = reason;
        Stop();
        return false;
    }

    pid_t m_pid = -1;
    int m_stdout = -1;
    u16 m_port = 0;
    std::string m_error;
};
} // namespace NZyrEngine
