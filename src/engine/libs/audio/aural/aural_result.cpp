/*
 * Turns the sound engine's numeric results into the host's errors. A result is first compared with
 * 1, the one success code; anything else is looked up in a fixed text table and raised as an error
 * in the Aural category. Callers either take the error code and pass it on, or have it logged at
 * once and get a bool. The table is indexed by the code itself, so its rows must keep their
 * positions.
 */
#include "audio/aural/aural_result.h"

#include "containers/error.h"

namespace NZyrEngine
{
namespace
{
// Texts of codes 0 to 82; null rows fall to the unknown text.
constexpr const char* kTexts[83] = {
    "This feature is not implemented.",
    nullptr,
    "The operation failed.",
    "The operation succeeded partially.",
    "Incompatible formats.",
    "The stream is already connected to another node.",
    "Trying to open a file when its name was not set.",
    "An unexpected value causes the file to be invalid.",
    "The file header is too large.",
    "The maximum was reached.",
    "Inputs are currently used.",
    "Outputs are currently used.",
    "The name is invalid.",
    "The name is already in use.",
    "The ID is invalid.",
    "The ID was not found.",
    "The InstanceID is invalid.",
    "No more data is available from the source.",
    "There is no child (source) associated with the node.",
    "The StateGroup already exists.",
    "The StateGroup is not a valid channel.",
    "The child already has a parent.",
    "The language is invalid (applies to the Low-Level I/O).",
    "It is not possible to add itself as its own child.",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "This user is not there.",
    "Not in use.",
    "Something is not within bounds.",
    "Something was not within bounds and was relocated to the nearest OK value.",
    "The sound has 3D parameters.",
    "The sound does not have 3D parameters.",
    "The item could not be added because it was already in the list.",
    "This path is not known.",
    "Stuff in vertices before trying to start it",
    "Only a running path can be paused.",
    "Only a paused path can be resumed.",
    "This path is already there.",
    "This path is not there.",
    "Unknown in our voices list",
    "The consumer needs more.",
    "The consumer does not need more.",
    "The provider has available data.",
    "The provider does not have available data.",
    "Not enough space to load bank.",
    "Bank error.",
    "No need to fetch new data.",
    "Debug mode only.",
    "The memory manager's block list has been corrupted.",
    "Memory error.",
    "The requested action was cancelled (not an error).",
    "Trying to load a bank using an ID which is not defined.",
    "Asynchronous pipeline component is processing.",
    "Error while reading a bank.",
    "Invalid switch type (used with the switch container)",
    "Internal use only.",
    "This environment is not defined.",
    "This environment is used by an object.",
    "This object is not defined.",
    "Audio data already in target format, no conversion to perform.",
    "Source format not known yet.",
    "The bank version is not compatible with the current bank reader.",
    "The provider has some data but does not process it (virtual voices).",
    "File not found.",
    "IO device not ready (may be because the tray is open)",
    "The direct sound secondary buffer creation failed.",
    "The bank load failed because the bank is already loaded.",
    nullptr,
    "The effect on the node is rendered.",
    "A routine needs to be executed on some CPU.",
    "The executed routine has finished its execution.",
    "The memory manager should have been initialized at this point.",
    "The stream manager should have been initialized at this point.",
    "The machine does not support SSE instructions (required on PC).",
    "The system is busy and could not process the request.",
    "Channel configuration is not supported in the current execution context.",
    "Plugin media is not available for effect.",
    "Sound was Not Allowed to play.",
    "SDK command is too large to fit in the command queue.",
    "A play request was rejected due to the MIDI filter parameters.",
};
} // namespace

// Never returns null: codes of 83 and above, and the null rows 1, 24 to 28 and 70, give the
// unknown text. Code 66 gives "File not found.", while success has no text of its own because the
// functions below return before asking for one. The strings are static, so the caller may keep the
// pointer.
const char* AuralResultText(u32 result)
{
    const char* text = result < 83 ? kTexts[result] : nullptr;
    return text ? text : "Unknown Aural error.";
}

// The call text is not used, so the message holds only the result's text; file and line come from
// the caller, which makes the error point at the failing call instead of this function.
ErrCode TranslateAuralResult(const char* /*callText*/, u32 result, const char* file, int line)
{
    // Every other code counts as a failure, including those whose text sounds harmless: 3 (partial
    // success) and 53 (cancelled) are raised as errors too.
    if (result == 1)
        return kOk;
    return RaiseError(file, line, kAuralApiCategory, "%s", AuralResultText(result));
}

// For callers that only need to know whether to go on: the error is logged here and does not reach
// them, so they must not expect a code to return.
bool ReportAuralResult(u32 result, const char* file, int line)
{
    if (result == 1)
        return true;
    ReportError(TranslateAuralResult("Aural error", result, file, line), kLogError);
    return false;
}
} // namespace NZyrEngine
