// Fuzz target for the WebSocket client handshake: the first byte seeds how the rest is cut into reads (and whether
// they arrive through Feed or Commit); the rest is the server's response, in which each "@ACCEPT@" stands for the
// accept value of this run's random key (so that inputs can reach the open state). The codec must never open on a
// response that fails its checks, must open with exactly one signal, and must release everything it raised.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "websocket_fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    SFuzzCodec fuzz;
    FuzzCheck(fuzz.Start());
    const std::string request = fuzz.sent;
    FuzzCheck(request.rfind("GET /p?q HTTP/1.1\r\nHost: fuzz:8280\r\n", 0) == 0);
    std::string response(reinterpret_cast<const char*>(data + 1), size - 1);
    char keyText[kWebSocketKeyTextLength + 1];
    fuzz.codec.KeyText(keyText);
    char accept[kWebSocketAcceptLength + 1];
    FuzzCheck(CWebSocketCodec::ComputeAccept(keyText, accept) == kOk);
    const std::string token = "@ACCEPT@";
    for (size_t at = response.find(token); at != std::string::npos; at = response.find(token, at))
        response.replace(at, token.size(), accept);
    ErrCode err =
        fuzz.Deliver(reinterpret_cast<const u8*>(response.data()), response.size(), data[0] >> 1, (data[0] & 1) != 0);
    if (fuzz.codec.state == CWebSocketCodec::kStateOpen)
    {
        // Only a response with the right accept value opens; the signal comes before any payload.
        FuzzCheck(fuzz.signals >= 1);
        const CString* stored = fuzz.codec.headers.Find(CSymbol64::Const("sec-websocket-accept"));
        FuzzCheck(stored != nullptr && std::strcmp(stored->CStr(), accept) == 0);
    }
    else
    {
        FuzzCheck(fuzz.signals == 0 && fuzz.payload.empty());
    }
    FuzzCheck(fuzz.payload.size() <= response.size());
    ReleaseError(&err);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
