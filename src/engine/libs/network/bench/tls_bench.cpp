// The TLS client against OpenSSL's own client (libssl) on the same openssl s_server: full handshakes per second and
// bulk sending in 16 KB records, with encrypt-then-MAC and without. Both clients use TLS 1.2 with AES128-SHA256 and
// blocking loopback sockets; the server is the same process for both, so the ratio of the figures is the ratio of the
// clients.
#include "containers/error_db.h"
#include "network/tests/tls_client_support.h"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Pairs of benchmarks time the codec, through CTlsSocketDriver, and libssl, through ConnectSocket
// and OpenSslContext, doing the same work. Each takes its mode from its argument and asks Server
// for the matching process, which starts on first use and is then shared. The handshake pair opens
// and closes a connection inside the timed loop; the bulk pair connects before the loop, so only
// sending is timed. The codec runs need this scope object alive on their thread until their driver
// is gone and their errors are released.
struct SErrorDbScope
{
    SErrorDbScope() { CreateThreadErrorDb(); }
    ~SErrorDbScope() { ReleaseThreadErrorDb(); }
};

// One s_server per mode for the whole run: default mode reads and discards what it receives.
CPeerProcess* Server(bool etm)
{
    static CPeerProcess servers[2];
    CPeerProcess& server = servers[etm ? 1 : 0];
    // Port 0 marks a server that has not been started, so later benchmarks in the same mode reuse
    // the running process.
    if (server.Port() == 0)
    {
        std::vector<std::string> extra;
        // The mode is set on the server alone: neither client is configured differently, and this
        // flag makes the server decline encrypt-then-MAC.
        if (!etm)
            extra.push_back("-no_etm");
        if (!server.Start(OpenSslServer(extra), {}))
            return nullptr;
    }
    return &server;
}

// Returns a connected blocking loopback socket that the caller must close, or -1 when the
// connection fails.
int ConnectSocket(u16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back small handshake writes until earlier data is
    // acknowledged, and the wait would be timed.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

SSL_CTX* OpenSslContext()
{
    // Built once, on the first call, and kept for the rest of the process.
    static SSL_CTX* context = []
    {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        // The cipher list below does not govern TLS 1.3, so the version has to be capped for that
        // suite to be the one used.
        SSL_CTX_set_max_proto_version(made, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(made, "AES128-SHA256");
        // With no tickets and no session cache, nothing is resumed and each connection pays for a
        // full handshake.
        SSL_CTX_set_options(made, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

void BM_TlsHandshakeCodec(benchmark::State& state)
{
    // Declared before the driver, so it is destroyed after it.
    SErrorDbScope errors;
    CPeerProcess* server = Server(state.range(0) != 0);
    if (server == nullptr)
        return state.SkipWithError("openssl s_server did not start");
    for (auto _ : state)
    {
        CTlsSocketDriver driver;
        driver.keepRecords = false;
        ErrCode err = driver.Connect(server->Port());
        if (err == kOk)
            err = driver.PumpUntilEstablished();
        if (err != kOk || driver.codec.state != CTlsCodec::kStateEstablished)
        {
            ReleaseError(&err);
            return state.SkipWithError("handshake failed");
        }
    }
    // Wall time is the base of the rate (UseRealTime), so waiting for the server process counts
    // too.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TlsHandshakeCodec)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TlsHandshakeLibssl(benchmark::State& state)
{
    CPeerProcess* server = Server(state.range(0) != 0);
    if (server == nullptr)
        return state.SkipWithError("openssl s_server did not start");
    for (auto _ : state)
    {
        const int fd = ConnectSocket(server->Port());
        SSL* ssl = SSL_new(OpenSslContext());
        // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, hence the
        // separate close.
        SSL_set_fd(ssl, fd);
        const int ok = SSL_connect(ssl);
        SSL_free(ssl);
        ::close(fd);
        // Checked only after the cleanup, so a failed handshake releases its objects as well.
        if (ok != 1)
            return state.SkipWithError("libssl handshake failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TlsHandshakeLibssl)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr u64 kBulkRecord = 16384;
// 64 * 16384 = 1048576 bytes, so one iteration sends 1 MiB.
constexpr u64 kBulkPerIteration = 64 * kBulkRecord;

void BM_TlsBulkCodec(benchmark::State& state)
{
    SErrorDbScope errors;
    CPeerProcess* server = Server(state.range(0) != 0);
    if (server == nullptr)
        return state.SkipWithError("openssl s_server did not start");
    CTlsSocketDriver driver;
    driver.keepRecords = false;
    ErrCode err = driver.Connect(server->Port());
    if (err == kOk)
        err = driver.PumpUntilEstablished();
    if (err != kOk)
    {
        ReleaseError(&err);
        return state.SkipWithError("handshake failed");
    }
    const std::string record(kBulkRecord, 'b');
    for (auto _ : state)
        for (u64 sent = 0; sent < kBulkPerIteration; sent += kBulkRecord)
            if (driver.Send(record) != kOk)
                return state.SkipWithError("send failed");
    // Counts plaintext only, without record headers, MACs or padding: 10 iterations report
    // 10485760 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration));
}
BENCHMARK(BM_TlsBulkCodec)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TlsBulkLibssl(benchmark::State& state)
{
    CPeerProcess* server = Server(state.range(0) != 0);
    if (server == nullptr)
        return state.SkipWithError("openssl s_server did not start");
    const int fd = ConnectSocket(server->Port());
    SSL* ssl = SSL_new(OpenSslContext());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1)
    {
        SSL_free(ssl);
        ::close(fd);
        return state.SkipWithError("libssl handshake failed");
    }
    // 16384 bytes is the largest plaintext a TLS record may carry, so each SSL_write fills exactly
    // one record.
    const std::string record(kBulkRecord, 'b');
    for (auto _ : state)
        for (u64 sent = 0; sent < kBulkPerIteration; sent += kBulkRecord)
            if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) <= 0)
                return state.SkipWithError("libssl write failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration));
    SSL_free(ssl);
    ::close(fd);
}
BENCHMARK(BM_TlsBulkLibssl)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
