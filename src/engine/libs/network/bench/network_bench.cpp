// The network library against its peers: URI parsing against liburiparser, WebSocket echo round trips through
// CWebSocket against a node ws client on the same node ws server, and masked frame throughput of the codec.
#include "containers/error_db.h"
#include "network/tests/peer_process.h"
#include "network/uri_container.h"
#include "network/uri_grammar.h"
#include "network/websocket.h"
#include "network/websocket_codec.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Service-address-like texts of several shapes.
const char* const kUris[] = {
    "wss://matchmaker.example.net:8443/v2/connect?region=eu-west&build=1234#lobby",
    "ws://127.0.0.1:8280/",
    "tcp://10.0.0.1:5000",
    "https://user:secret@login.example.com/api/v1/session?token=abc%20def&x=1",
    "ws://[fe80::1:2:3:4]:9000/socket/path/with/segments",
    "tls://svc.internal:443",
    "http://example.org/a/b/c/d/e/f?q=1&r=2&s=3",
    "wss://svc/path/x?a=1#top",
};
constexpr u64 kUriCount = sizeof(kUris) / sizeof(kUris[0]);

// Gives the benchmark's thread an error database for its run.
struct SErrorDbScope
{
    SErrorDbScope() { CreateThreadErrorDb(); }
    ~SErrorDbScope() { ReleaseThreadErrorDb(); }
};

void BM_UriParseContainer(benchmark::State& state)
{
    SErrorDbScope errors;
    CURIContainer uri;
    for (auto _ : state)
        for (const char* text : kUris)
        {
            ErrCode err = uri.Parse(text);
            benchmark::DoNotOptimize(err);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUriCount));
}
BENCHMARK(BM_UriParseContainer);

// Parsing into a new container each time, which has to take storage for its texts.
void BM_UriParseFreshContainer(benchmark::State& state)
{
    SErrorDbScope errors;
    for (auto _ : state)
        for (const char* text : kUris)
        {
            CURIContainer uri;
            ErrCode err = uri.Parse(text);
            benchmark::DoNotOptimize(err);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUriCount));
}
BENCHMARK(BM_UriParseFreshContainer);

void BM_UriMatchGrammar(benchmark::State& state)
{
    u64 lengths[kUriCount];
    for (u64 i = 0; i < kUriCount; ++i)
        lengths[i] = std::strlen(kUris[i]);
    SUriMatch match;
    for (auto _ : state)
        for (u64 i = 0; i < kUriCount; ++i)
        {
            MatchUri(kUris[i], lengths[i], &match);
            benchmark::DoNotOptimize(match);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUriCount));
}
BENCHMARK(BM_UriMatchGrammar);

void BM_UriParseUriparser(benchmark::State& state)
{
    UriUriA uri;
    for (auto _ : state)
        for (const char* text : kUris)
        {
            const char* error = nullptr;
            int result = uriParseSingleUriA(&uri, text, &error);
            benchmark::DoNotOptimize(result);
            if (result == URI_SUCCESS)
                uriFreeUriMembersA(&uri);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUriCount));
}
BENCHMARK(BM_UriParseUriparser);

// A codec opened by a valid response whose output goes nowhere.
struct SOpenCodec
{
    u64 sentBytes = 0;
    std::string payloadSink;
    u64 received = 0;
    CWebSocketCodec codec;

    SOpenCodec() : codec(SByteSink::Of<&SOpenCodec::OnOutput>(this), SByteSink::Of<&SOpenCodec::OnInput>(this))
    {
        // A step that fails leaves the codec short of open, which the benchmarks check and report.
        CURIContainer uri;
        ErrCode code = uri.Parse("ws://bench/");
        if (code == kOk)
            code = codec.Init(uri);
        if (code == kOk)
            code = codec.Start();
        char keyText[kWebSocketKeyTextLength + 1];
        codec.KeyText(keyText);
        char accept[kWebSocketAcceptLength + 1] = {};
        if (code == kOk)
            code = CWebSocketCodec::ComputeAccept(keyText, accept);
        const std::string response = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                 "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                     accept + "\r\n\r\n";
        if (code == kOk)
            code = codec.framer.Feed(reinterpret_cast<const u8*>(response.data()), response.size());
        ReleaseError(&code);
    }
    ErrCode OnOutput(SByteView bytes)
    {
        sentBytes += bytes.size;
        return kOk;
    }
    ErrCode OnInput(SByteView bytes)
    {
        received += bytes.size;
        return kOk;
    }
};

void BM_FrameSendMasked(benchmark::State& state)
{
    SErrorDbScope errors;
    SOpenCodec open;
    if (open.codec.state != CWebSocketCodec::kStateOpen)
        state.SkipWithError("codec did not open");
    std::vector<u8> payload(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state)
    {
        ErrCode err = open.codec.Send(SByteView{payload.data(), payload.size()});
        benchmark::DoNotOptimize(err);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameSendMasked)->Arg(100)->Arg(1024)->Arg(16384);

void BM_FrameReceive(benchmark::State& state)
{
    SErrorDbScope errors;
    SOpenCodec open;
    if (open.codec.state != CWebSocketCodec::kStateOpen)
        state.SkipWithError("codec did not open");
    // 64 server frames of the payload size, received through the ring as a socket read fills it.
    const u64 size = static_cast<u64>(state.range(0));
    std::string stream;
    for (int i = 0; i < 64; ++i)
    {
        stream.push_back(static_cast<char>(0x82));
        if (size < 126)
            stream.push_back(static_cast<char>(size));
        else
        {
            stream.push_back(static_cast<char>(126));
            stream.push_back(static_cast<char>(size >> 8));
            stream.push_back(static_cast<char>(size));
        }
        stream.append(size, 'p');
    }
    CNetStreamFramer& framer = open.codec.framer;
    for (auto _ : state)
    {
        u64 at = 0;
        while (at < stream.size())
        {
            u64 space = 0;
            u8* target = framer.buffer.WriteSpace(&space);
            const u64 piece = std::min<u64>(space, stream.size() - at);
            std::memcpy(target, stream.data() + at, piece);
            if (ErrCode code = framer.Commit(piece); code != kOk)
            {
                ReleaseError(&code);
                state.SkipWithError("a frame was refused");
                return;
            }
            at += piece;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * size));
}
BENCHMARK(BM_FrameReceive)->Arg(100)->Arg(1024)->Arg(16384);

// Round trips of the benchmark's echo measurements.
constexpr int kRoundTrips = 2000;

// Starts the node ws echo server; false (with the reason set as the benchmark's error) when it does not start.
bool StartEchoServer(CPeerProcess* server, benchmark::State& state)
{
    const std::vector<std::string> command = {ZYR_NODE, std::string(ZYR_NETWORK_PEERS_DIR) + "/ws_echo_server.js"};
    if (server->Start(command, {"NODE_PATH=/usr/share/nodejs"}))
        return true;
    state.SkipWithError(server->Error().c_str());
    return false;
}

void SetPercentiles(benchmark::State& state, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q)
    { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}

void BM_EchoRoundTripWebSocket(benchmark::State& state)
{
    SErrorDbScope errors;
    CPeerProcess server;
    if (!StartEchoServer(&server, state))
        return;
    CWebSocket socket;
    CURIContainer uri;
    const std::string text = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/echo";
    if (uri.Parse(text.c_str()) != kOk || socket.Open(uri) != kOk)
        state.SkipWithError("open failed");
    while (state.error_occurred() == false && !socket.IsOpen())
        if (socket.Pump() != kOk)
            state.SkipWithError("handshake failed");
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<u8> message(size, 0x5a);
    std::vector<u8> echo(size);
    std::vector<double> micros;
    for (auto _ : state)
    {
        for (int i = 0; i < kRoundTrips && !state.error_occurred(); ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            if (socket.Write(message.data(), size) != kOk)
            {
                state.SkipWithError("echo failed");
                break;
            }
            u64 got = 0;
            for (;;)
            {
                if (socket.Pump() != kOk)
                {
                    state.SkipWithError("echo failed");
                    break;
                }
                u64 n = size - got;
                if (socket.Read(echo.data() + got, &n) != kOk)
                {
                    state.SkipWithError("echo failed");
                    break;
                }
                got += n;
                if (got == size)
                    break;
                // Sleep in poll until the socket has something (or, while bytes wait to leave, can take more), as an
                // event loop would, instead of spinning.
                pollfd entry = {SocketDescriptor(socket.socket),
                                static_cast<short>(socket.sendBuffer.IsEmpty() ? POLLIN : POLLIN | POLLOUT), 0};
                ::poll(&entry, 1, 100);
            }
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    if (!micros.empty())
        SetPercentiles(state, micros);
}
BENCHMARK(BM_EchoRoundTripWebSocket)->Arg(100)->Arg(16384)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EchoRoundTripNodeWsClient(benchmark::State& state)
{
    CPeerProcess server;
    if (!StartEchoServer(&server, state))
        return;
    const std::string command = "NODE_PATH=/usr/share/nodejs " + std::string(ZYR_NODE) + " " + ZYR_NETWORK_PEERS_DIR +
                                "/ws_echo_client_bench.js " + std::to_string(server.Port()) + " " +
                                std::to_string(state.range(0)) + " " + std::to_string(kRoundTrips);
    double p50 = 0;
    double p99 = 0;
    for (auto _ : state)
    {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &p50, &p99) != 2)
            state.SkipWithError("node client failed");
        if (pipe != nullptr)
            ::pclose(pipe);
    }
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
}
BENCHMARK(BM_EchoRoundTripNodeWsClient)->Arg(100)->Arg(16384)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
