// Every test runs the shell runner with the board's own parser table, as
// the gateway does from its start, whatever order the tests run in.
#include "app/parsers.h"

namespace
{

const bool ParsersInstalled = (shell_use_parsers(GatewayParsers), true);

} // namespace
