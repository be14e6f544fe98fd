// A login service of the tests' own on 127.0.0.1: a framed-message server ([u64 symbol][u64 length][payload],
// little-endian) on a thread of its own. It records every frame the server sends, answers the progression and
// rewards refresh requests with zlib-compressed documents and SNSRefreshProfile with SNSRefreshProfileResult (a
// status and a profile), and sends any frame a test queues.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace NZyrQorTest
{
using namespace NZyrEngine;

// The service thread alone handles the connection: it collects bytes, cuts them into frames,
// records and answers them, then sends what is queued. The test's thread only queues frames,
// copies recorded ones and reads the connection state. The answer strings are read by the service
// thread without a lock held by the test, so set them before the request for them can arrive.
class CFakeLoginService
{
public:
    struct SFrame
    {
        u64 symbol;
        std::vector<u8> payload;
    };

    CFakeLoginService()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the system choose a free one; getsockname then reads back
        // which it was, so that several tests can run at once without colliding.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        EXPECT_EQ(listen(m_listener, 4), 0);
        // Started last, when the socket is listening and all members exist, as Serve() uses them
        // at once. A client can connect as soon as the constructor returns.
        m_thread = std::thread([this] { Serve(); });
    }
    ~CFakeLoginService()
    {
        // The thread must have ended before the listener is closed, because it may still be
        // polling it. It sees the flag after at most one poll timeout, when idle.
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    // The thread holds a pointer to this object, so a copy could not take it over.
    CFakeLoginService(const CFakeLoginService&) = delete;
    CFakeLoginService& operator=(const CFakeLoginService&) = delete;

    // A document's frame: u64 uncompressed length, then its zlib stream.
    static std::vector<u8> Document(const std::string& json)
    {
        // compressBound gives the largest size the stream can need; compress then overwrites bound
        // with the real one, and the final resize cuts the buffer to it.
        uLongf bound = compressBound(json.size());
        std::vector<u8> out(8 + bound);
        const u64 length = json.size();
        std::memcpy(out.data(), &length, 8);
        EXPECT_EQ(compress(out.data() + 8, &bound, reinterpret_cast<const Bytef*>(json.data()), json.size()), Z_OK);
        out.resize(8 + bound);
        return out;
    }
    // Queues a frame to the connected server.
    void Send(const char* name, const std::vector<u8>& payload)
    {
        // Nothing is sent here. The service thread picks the frame up on its next round, and with
        // no connection yet the frame waits in the queue.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outgoing.push_back({CSymbol64::HashString(name), payload});
    }
    // Frames received with that name.
    std::vector<SFrame> Of(const char* name)
    {
        // Copies are returned so that the caller can read them without the lock. Frames are never
        // dropped from the record, so each call gives all of that name since the start.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SFrame> out;
        for (const SFrame& f : m_received)
            if (f.symbol == CSymbol64::HashString(name))
                out.push_back(f);
        return out;
    }
    bool Connected() const { return m_connected.load(); }

    u16 port = 0;
    // The answers: documents and the profile result's status and profile text.
    std::string progression = R"({"player_level_threshold": [{"threshold": 100}]})";
    std::string rewards = R"({"modifiers": {}})";
    // Atomic, so a test may change it while the service is running.
    std::atomic<u8> profileStatus{9};
    std::string profile = R"({"game_stats": {"Kills": 4}, "profile_stats": {"PlayerLevel": 3}})";

private:
    // Runs with m_mutex already held by Serve(), which is why it appends to m_outgoing itself:
    // Send() would lock the same mutex again and hang. Other frames are recorded but get no
    // answer.
    void Answer(const SFrame& frame)
    {
        if (frame.symbol == CSymbol64::HashString("SNSPlayerProgressionRefresh"))
            m_outgoing.push_back({CSymbol64::HashString("SNSPlayerProgression"), Document(progression)});
        else if (frame.symbol == CSymbol64::HashString("SNSPlayerRewardsRefresh"))
            m_outgoing.push_back({CSymbol64::HashString("SNSPlayerRewards"), Document(rewards)});
        else if (frame.symbol == CSymbol64::HashString("SNSRefreshProfile") && frame.payload.size() >= 32)
        {
            // Bytes 16 to 31 of the request are returned as the first 16 of the result, hence the
            // minimum of 32. The status goes to byte 20, and the profile text follows from byte 24
            // with a terminating zero.
            std::vector<u8> result(24, 0);
            std::memcpy(result.data(), frame.payload.data() + 16, 16);
            result[20] = profileStatus.load();
            result.insert(result.end(), profile.begin(), profile.end());
            result.push_back(0);
            m_outgoing.push_back({CSymbol64::HashString("SNSRefreshProfileResult"), result});
        }
    }
    void Serve()
    {
        int connection = -1;
        std::vector<u8> pending;
        while (!m_stop)
        {
            // One descriptor at a time: the listener until a client is accepted, then only that
            // connection. Another client waits in the backlog until the first has gone.
            pollfd fds[1] = {{connection >= 0 ? connection : m_listener, POLLIN, 0}};
            // The timeout of 5 ms keeps the loop turning when nothing arrives, so that queued
            // frames and the stop flag are noticed.
            const int ready = poll(fds, 1, 5);
            if (connection < 0)
            {
                if (ready > 0)
                {
                    connection = accept(m_listener, nullptr, nullptr);
                    m_connected = connection >= 0;
                }
                continue;
            }
            if (ready > 0)
            {
                u8 buffer[65536];
                const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
                // 0 means the other side has closed and a negative value is an error; either way
                // the service goes back to waiting for a client.
                if (n <= 0)
                {
                    close(connection);
                    connection = -1;
                    m_connected = false;
                    continue;
                }
                // TCP keeps no message borders, so one read may bring part of a frame or several
                // of them; the rest stays in pending.
                pending.insert(pending.end(), buffer, buffer + n);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            while (pending.size() >= 16)
            {
                u64 header[2];
                std::memcpy(header, pending.data(), 16);
                // The payload isn't complete yet. With a length of 32 the frame takes 48 bytes, so
                // at 40 pending bytes it is left untouched until more arrive.
                if (pending.size() < 16 + header[1])
                    break;
                SFrame frame{header[0], std::vector<u8>(pending.begin() + 16, pending.begin() + 16 + header[1])};
                pending.erase(pending.begin(), pending.begin() + 16 + header[1]);
                m_received.push_back(frame);
                Answer(frame);
            }
            // Answers made just above go out in the same round, behind frames the test had queued
            // earlier.
            for (const SFrame& frame : m_outgoing)
            {
                const u64 header[2] = {frame.symbol, frame.payload.size()};
                std::vector<u8> bytes(16 + frame.payload.size());
                std::memcpy(bytes.data(), header, 16);
                // The data pointer of an empty vector may be null, which memcpy must not be given
                // even for 0 bytes.
                if (!frame.payload.empty())
                    std::memcpy(bytes.data() + 16, frame.payload.data(), frame.payload.size());
                (void)send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            // Cleared under the same lock as the sending, so a frame queued by the test meanwhile
            // can't be lost.
            m_outgoing.clear();
        }
        if (connection >= 0)
            close(connection);
    }

    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    // Guards m_received and m_outgoing, the two lists both threads use.
    std::mutex m_mutex;
    std::vector<SFrame> m_received;
    std::vector<SFrame> m_outgoing;
};
} // namespace NZyrQorTest
