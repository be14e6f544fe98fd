// Fuzz target for CURIContainer::Parse: the input is the URI text. A text that parses must format to a text that
// parses to the same container (absolute URIs; a bare authority formats with a leading "//" that reads differently);
// a text that fails leaves the container reset and its record released.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "network/uri_container.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
bool SameText(const CString& a, const CString& b)
{
    return std::strcmp(a.CStr(), b.CStr()) == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    const std::string text(reinterpret_cast<const char*>(data), size);
    CURIContainer uri;
    ErrCode code = uri.Parse(text.c_str());
    if (code != kOk)
    {
        FuzzCheck(uri.kind == 0 && uri.port == 0 && uri.hasAuthority == 0 && uri.host.GetLength() == 0 &&
                  uri.path.GetLength() == 0);
        ReleaseError(&code);
        FuzzCheck(database->GetUsedCount() == 0);
        return 0;
    }
    const CString formatted = uri.Format();
    FuzzCheck(formatted.GetLength() <= std::strlen(text.c_str()) + 2);
    if (uri.kind != kUriKindNone)
    {
        CURIContainer again;
        FuzzCheck(again.Parse(formatted.CStr()) == kOk);
        FuzzCheck(again.kind == uri.kind && again.port == uri.port && again.hasAuthority == uri.hasAuthority);
        FuzzCheck(SameText(again.userInfo, uri.userInfo) && SameText(again.host, uri.host) &&
                  SameText(again.path, uri.path) && SameText(again.query, uri.query) &&
                  SameText(again.fragment, uri.fragment));
        FuzzCheck(SameText(again.Format(), formatted));
    }
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
