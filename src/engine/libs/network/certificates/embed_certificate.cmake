# Writes the DER certificate INPUT as a C++ source OUTPUT that defines TlsBuiltInCertificate().
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.
#include \"network/tls_codec.h\"

namespace NZyrEngine
{
namespace
{
const u8 kBuiltInCertificate[${size}] = {
    ${bytes}
};
} // namespace

SByteView TlsBuiltInCertificate()
{
    return {kBuiltInCertificate, sizeof(kBuiltInCertificate)};
}
} // namespace NZyrEngine
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
