/*
 * Maps device result codes to their symbolic names and raises failed device calls as engine
 * errors. ReportDxCallFailure looks the code up through GetDxResultName and puts the name beside
 * the call's text in the message. The lookup reads a constant table, so it keeps no state between
 * calls.
 */
#include "gs/dx_result.h"

#include "containers/error.h"

namespace NZyrEngine
{
namespace
{
struct SResultName
{
    u32 code;
    const char* name;
};

// The codes of the Direct3D 9/11, DXGI and COM families that error messages name.
constexpr SResultName kResultNames[] = {
    {0x00000000u, "D3D_OK"},
    {0x0876086Fu, "D3DOK_NOAUTOGEN"},
    {0x80004001u, "E_NOTIMPL"},
    {0x80004002u, "E_NOINTERFACE"},
    {0x80004005u, "E_FAIL"},
    {0x8007000Eu, "E_OUTOFMEMORY"},
    {0x80070057u, "E_INVALIDARG"},
    {0x8876017Cu, "D3DERR_OUTOFVIDEOMEMORY"},
    {0x8876021Cu, "D3DERR_WASSTILLDRAWING"},
    {0x88760818u, "D3DERR_WRONGTEXTUREFORMAT"},
    {0x88760819u, "D3DERR_UNSUPPORTEDCOLOROPERATION"},
    {0x8876081Au, "D3DERR_UNSUPPORTEDCOLORARG"},
    {0x8876081Bu, "D3DERR_UNSUPPORTEDALPHAOPERATION"},
    {0x8876081Cu, "D3DERR_UNSUPPORTEDALPHAARG"},
    {0x8876081Du, "D3DERR_TOOMANYOPERATIONS"},
    {0x8876081Eu, "D3DERR_CONFLICTINGTEXTUREFILTER"},
    {0x8876081Fu, "D3DERR_UNSUPPORTEDFACTORVALUE"},
    {0x88760821u, "D3DERR_CONFLICTINGRENDERSTATE"},
    {0x88760822u, "D3DERR_UNSUPPORTEDTEXTUREFILTER"},
    {0x88760826u, "D3DERR_CONFLICTINGTEXTUREPALETTE"},
    {0x88760827u, "D3DERR_DRIVERINTERNALERROR"},
    {0x88760866u, "D3DERR_NOTFOUND"},
    {0x88760867u, "D3DERR_MOREDATA"},
    {0x88760868u, "D3DERR_DEVICELOST"},
    {0x88760869u, "D3DERR_DEVICENOTRESET"},
    {0x8876086Au, "D3DERR_NOTAVAILABLE"},
    {0x8876086Bu, "D3DERR_INVALIDDEVICE"},
    {0x8876086Cu, "D3DERR_INVALIDCALL"},
    {0x8876086Du, "D3DERR_DRIVERINVALIDCALL"},
    {0x88760870u, "D3DERR_DEVICEREMOVED"},
    {0x88760874u, "D3DERR_DEVICEHUNG"},
    {0x887A0001u, "DXGI_ERROR_INVALID_CALL"},
    {0x887A0002u, "DXGI_ERROR_NOT_FOUND"},
    {0x887A0003u, "DXGI_ERROR_MORE_DATA"},
    {0x887A0004u, "DXGI_ERROR_UNSUPPORTED"},
    {0x887A0005u, "DXGI_ERROR_DEVICE_REMOVED"},
    {0x887A0006u, "DXGI_ERROR_DEVICE_HUNG"},
    {0x887A0007u, "DXGI_ERROR_DEVICE_RESET"},
    {0x887A000Au, "DXGI_ERROR_WAS_STILL_DRAWING"},
    {0x887A000Bu, "DXGI_ERROR_FRAME_STATISTICS_DISJOINT"},
    {0x887A000Cu, "DXGI_ERROR_GRAPHICS_VIDPN_SOURCE_IN_USE"},
    {0x887A0020u, "DXGI_ERROR_DRIVER_INTERNAL_ERROR"},
    {0x887A0021u, "DXGI_ERROR_NONEXCLUSIVE"},
    {0x887A0022u, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
    {0x887A0023u, "DXGI_ERROR_REMOTE_CLIENT_DISCONNECTED"},
    {0x887A0024u, "DXGI_ERROR_REMOTE_OUTOFMEMORY"},
};
// The count is fixed here, so adding or removing a row fails to compile until 46 is changed with
// it.
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == 46);

constexpr const char* kSystemErrorCategory = "GS: System Error";
} // namespace

const char* GetDxResultName(GsResult result)
{
    // Failure codes have the top bit set and are negative as signed values; the cast matches them
    // to the table's unsigned form: −2147024809 becomes 0x80070057, E_INVALIDARG.
    const u32 code = static_cast<u32>(result);
    // The whole code is compared, so an unlisted success such as 1 also falls through to the
    // unknown name.
    for (const SResultName& entry : kResultNames)
        if (entry.code == code)
            return entry.name;
    // A literal like the table's names, so the caller gets a non-null string it must not free.
    return "UNKNOWN DX ERROR";
}

ErrCode ReportDxCallFailure(const char* file, int line, const char* call, GsResult result)
{
    // The result is not tested: passing 0 would still record a failure, named D3D_OK, so the check
    // belongs to the caller.
    return RaiseError(file, line, kSystemErrorCategory, "DX Call [%s] failed with result [%s]", call,
                      GetDxResultName(result));
}
} // namespace NZyrEngine
