// The shell runner's parser table: every command the services run whose
// output or time limit matters, each parser beside the value it sets.
#pragma once

#include "common/shell.h"

// Ends with an entry whose command is "".
extern const CommandParser GatewayParsers[];
