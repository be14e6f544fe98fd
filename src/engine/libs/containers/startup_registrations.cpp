// Message names the process registers before its main function runs, so that logs can print them. Other units
// register their own message types the same way.
#include "containers/message_names.h"

ZYR_REGISTER_MESSAGE_NAME(SQorGameStarting);
ZYR_REGISTER_MESSAGE_NAME(SQorServerEndGame);
ZYR_REGISTER_MESSAGE_NAME(SQorServerJoinAccepted);
ZYR_REGISTER_MESSAGE_NAME(SQorServerStartGame);
ZYR_REGISTER_MESSAGE_NAME(SNSLobbyDirectory);
ZYR_REGISTER_MESSAGE_NAME(SNSLobbyTerminateProcess);
ZYR_REGISTER_MESSAGE_NAME(SNSLoginResult);
