#pragma once

#include "network/tls_codec.h"
#include "peer_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace NZyrEngine
{
// Paths of the test certificate and key that the servers present (the certificate built into the codec).
inline std::string TlsTestData(const char* name)
{
    return std::string(ZYR_NETWORK_TEST_DATA_DIR) + "/" + name;
}

// A TLS server command under the wrapper that finds it a free port ("{port}" in the arguments).
inline std::vector<std::string> TlsPeer(std::vector<std::string> command)
{
    std::vector<std::string> argv = {ZYR_SYSTEM_PYTHON, std::string(ZYR_NETWORK_PEERS_DIR) + "/tls_peer.py"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// openssl s_server on the test certificate, TLS 1.2 with AES128-SHA256, plus extra arguments.
inline std::vector<std::string> OpenSslServer(std::vector<std::string> extra, const char* certificate = nullptr,
                                              const char* key = nullptr)
{
    std::vector<std::string> command = {
        "openssl", "s_server",
        "-accept", "{port}",
        "-4",      "-tls1_2",
        "-cipher", "AES128-SHA256",
        "-cert",   certificate != nullptr ? certificate : TlsTestData("server_certificate.pem"),
        "-key",    key != nullptr ? key : TlsTestData("server_key.pem"),
        "-quiet"};
    command.insert(command.end(), extra.begin(), extra.end());
    return TlsPeer(command);
}

// Drives a CTlsCodec over a blocking loopback TCP connection the way an owner does: the records the codec makes are
// written to the socket, received bytes are committed into its record framer, and plaintext is collected.
class CTlsSocketDriver
{
public:
    CTlsCodec codec{SByteSink::Of<&CTlsSocketDriver::OnSend>(this), SByteSink::Of<&CTlsSocketDriver::OnReceive>(this)};
    std::string received;
    u32 completions = 0;
    bool peerClosed = false;

    ~CTlsSocketDriver()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }

    // Connects to 127.0.0.1:port, initializes the codec and sends the client hello.
    ErrCode Connect(u16 port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_socket < 0 || ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return ZYR_RAISE(kCodeError, "test cannot connect to port %u", port);
        const int one = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (ErrCode err = codec.Init())
            return err;
        return codec.Start();
    }

    // Reads and runs the codec until done() holds, the peer closes, the codec fails or timeoutMs pass.
    ErrCode PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done() && !peerClosed && std::chrono::steady_clock::now() < deadline)
        {
            pollfd entry = {m_socket, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1)
                continue;
            u64 space = 0;
            u8* target = codec.recordFramer.buffer.WriteSpace(&space);
            const ssize_t n = ::recv(m_socket, target, space, 0);
            if (n <= 0)
            {
                peerClosed = true;
                break;
            }
            if (ErrCode err = codec.recordFramer.Commit(static_cast<u64>(n)))
                return err;
        }
        return kOk;
    }

    ErrCode PumpUntilEstablished()
    {
        return PumpUntil([this] { return codec.state == CTlsCodec::kStateEstablished; });
    }

    // Sends application data through the codec.
    ErrCode Send(const std::string& text)
    {
        return codec.Send(SByteView{reinterpret_cast<const u8*>(text.data()), text.size()});
    }

    // Every record the codec handed to the socket, in order, while keepRecords is set.
    std::vector<std::string> records;
    bool keepRecords = true;

private:
    ErrCode OnSend(SByteView bytes)
    {
        if (keepRecords)
            records.emplace_back(reinterpret_cast<const char*>(bytes.data), bytes.size);
        u64 at = 0;
        while (at < bytes.size)
        {
            const ssize_t n = ::send(m_socket, bytes.data + at, bytes.size - at, MSG_NOSIGNAL);
            if (n <= 0)
                return ZYR_RAISE(kCodeError, "test socket send failed");
            at += static_cast<u64>(n);
        }
        return kOk;
    }
    ErrCode OnReceive(SByteView bytes)
    {
        if (bytes.size == 0)
            ++completions;
        received.append(reinterpret_cast<const char*>(bytes.data), bytes.size);
        return kOk;
    }

    int m_socket = -1;
};
} // namespace NZyrEngine
