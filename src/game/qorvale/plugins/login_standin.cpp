// The login service stand-in: a listening socket and its connections, polled by one thread every 100 ms (or as
// soon as one of them is readable). Each connection keeps the bytes of its unfinished frame; a complete login
// request is answered at once with a refusal carrying the request's online id.
#include "game/qorvale/plugins/login_standin.h"

#include "netservice/login_messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
using NZyrEngine::u64;
using NZyrEngine::u8;

constexpr uint16_t kLoginPort = 47810;
constexpr u64 kHeaderBytes = 16;
constexpr u64 kMaxPayload = 64 * 1024;
constexpr int kPollMilliseconds = 100;
// A refused login (neither accepted, 9, nor a crypt error, 2).
constexpr u8 kLoginRefused = 3;

struct SConnection
{
    int socket = -1;
    std::vector<u8> pending;
};

// Little-endian on any host: bytes 10 01 (hex) followed by six zeros are folded from the last byte
// down to 0x0110, 272.
u64 ReadU64(const u8* bytes)
{
    u64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

void WriteU64(u8* out, u64 value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<u8>(value >> (8 * i));
}

// Sends all of bytes; false when the connection failed.
bool SendAll(int socket, const u8* bytes, size_t size)
{
    // One send may take only part of the bytes, so the loop advances by what went out. With
    // nothing to send it returns true without touching the socket.
    while (size != 0)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE
        // would end the whole host process.
        const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Appends the answer to one frame (nothing for a frame that is not a whole login request).
void AnswerFrame(u64 symbol, const u8* payload, u64 length, std::vector<u8>* answers)
{
    // The length test keeps the copy below inside the payload; a longer payload passes and its
    // extra bytes are ignored.
    if (symbol != NZyrEngine::kMsgLoginRequest.Value() || length < sizeof(NZyrEngine::SNSLoginRequest))
        return;
    NZyrEngine::SNSLoginRequest request;
    // Copied out because a frame can start at any offset in the byte buffer, where the struct
    // might be misaligned.
    std::memcpy(&request, payload, sizeof(request));
    NZyrEngine::SNSLoginProfileResult answer = {};
    answer.id = request.id;
    answer.result = kLoginRefused;
    // An offset, not a pointer, since the resize may move the bytes of earlier answers.
    const size_t at = answers->size();
    answers->resize(at + kHeaderBytes + sizeof(answer));
    WriteU64(answers->data() + at, NZyrEngine::kMsgLoginProfileResult.Value());
    WriteU64(answers->data() + at + 8, sizeof(answer));
    std::memcpy(answers->data() + at + kHeaderBytes, &answer, sizeof(answer));
}

// Reads what arrived and answers every complete frame; false when the connection ended or broke the framing.
bool Receive(SConnection* connection)
{
    // Anything beyond 4096 bytes stays in the socket, and the next poll returns at once for it.
    u8 buffer[4096];
    const ssize_t got = ::recv(connection->socket, buffer, sizeof(buffer), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got <= 0)
        return false;
    connection->pending.insert(connection->pending.end(), buffer, buffer + got);
    std::vector<u8> answers;
    const bool framed = TakeLoginStandInFrames(&connection->pending, &answers);
    // Sending comes before the framing result, so requests completed ahead of an oversized frame
    // still get their answers.
    return SendAll(connection->socket, answers.data(), answers.size()) && framed;
}

class CLoginStandIn
{
public:
    // Destroying a std::thread that is still joinable terminates the program, so it is joined
    // first.
    ~CLoginStandIn() { Stop(); }

    bool Start()
    {
        if (m_thread.joinable())
            return true;
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0)
            return false;
        const int on = 1;
        (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(kLoginPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 16) != 0)
        {
            ::close(listener);
            return false;
        }
        // Cleared before the thread starts; after an earlier Stop the new thread would otherwise
        // leave its loop at once.
        m_stop.store(false);
        m_thread = std::thread([this, listener] { Run(listener); });
        return true;
    }

    void Stop()
    {
        if (!m_thread.joinable())
            return;
        // An idle thread sees the flag when its poll times out, within about 100 ms. Run closes
        // the sockets before the join returns.
        m_stop.store(true);
        m_thread.join();
    }

private:
    void Run(int listener)
    {
        std::vector<SConnection> connections;
        std::vector<pollfd> polled;
        while (!m_stop.load())
        {
            // Slot 0 is the listener and connection i has slot i + 1; the list is rebuilt each
            // round because connections come and go.
            polled.assign(1, pollfd{listener, POLLIN, 0});
            for (const SConnection& connection : connections)
                polled.push_back(pollfd{connection.socket, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), kPollMilliseconds) <= 0)
                continue;
            // Walking backwards keeps the slots matched: erasing connection 1 of 3 shifts only
            // connection 2, which has been handled already. New connections are accepted after
            // this loop because they have no slot yet.
            for (size_t i = connections.size(); i-- != 0;)
            {
                // Any event counts, not just POLLIN, so a hang-up or error also reaches Receive,
                // whose recv then shows that the connection ended.
                if (polled[i + 1].revents == 0 || Receive(&connections[i]))
                    continue;
                ::close(connections[i].socket);
                connections.erase(connections.begin() + static_cast<long>(i));
            }
            if ((polled[0].revents & POLLIN) != 0)
            {
                const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0)
                    connections.push_back(SConnection{accepted, {}});
            }
        }
        for (const SConnection& connection : connections)
            ::close(connection.socket);
        ::close(listener);
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

CLoginStandIn g_loginStandIn;
} // namespace

bool TakeLoginStandInFrames(std::vector<uint8_t>* pending, std::vector<uint8_t>* answers)
{
    size_t at = 0;
    bool framed = true;
    while (pending->size() - at >= kHeaderBytes)
    {
        const u8* header = pending->data() + at;
        const u64 length = ReadU64(header + 8);
        // Checked as soon as the header is in, so an oversized payload is never gathered: 65536
        // passes, 65537 stops the reading.
        if (length > kMaxPayload)
        {
            framed = false;
            break;
        }
        // With 40 bytes pending and a first payload of 8, at moves to 24; the 16 bytes left are a
        // bare header, and if it announces 5 more, 0 < 5 ends the loop and those 16 stay.
        if (pending->size() - at - kHeaderBytes < length)
            break;
        AnswerFrame(ReadU64(header), header + kHeaderBytes, length, answers);
        at += kHeaderBytes + length;
    }
    // Erased once at the end, since header and the payload pointer point into pending during the
    // loop.
    pending->erase(pending->begin(), pending->begin() + static_cast<long>(at));
    return framed;
}

bool StartLoginStandIn()
{
    return g_loginStandIn.Start();
}

void StopLoginStandIn()
{
    g_loginStandIn.Stop();
}
