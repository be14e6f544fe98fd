// The game's and the lobby's message names, registered before the program's main function runs so that logs can
// print them beside the engine's own.
#include "containers/message_names.h"

ZYR_REGISTER_MESSAGE_NAME(SQorGameStarting);
ZYR_REGISTER_MESSAGE_NAME(SQorServerEndGame);
ZYR_REGISTER_MESSAGE_NAME(SQorServerJoinAccepted);
ZYR_REGISTER_MESSAGE_NAME(SQorServerStartGame);
ZYR_REGISTER_MESSAGE_NAME(SNSLobbyDirectory);
ZYR_REGISTER_MESSAGE_NAME(SNSLobbyTerminateProcess);
ZYR_REGISTER_MESSAGE_NAME(SNSLoginResult);
