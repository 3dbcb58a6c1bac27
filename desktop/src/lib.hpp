#pragma once
// The desktop program: picks the lobby host and the local port, hands them to
// the peer core through the environment, runs the window toolkit's loop on the
// main thread and the peer core on the runtime in the same process, and opens
// the main window on the core's dashboard once its health route answers. A
// failure to start ends with an error dialog and status 1.
#include <string>
#include <vector>

namespace zurera::desktop {

// args: the program's arguments (args[0] the program); the peer core reads the
// positional ones where the exported variables leave a gap. Returns the
// process's exit status.
int run_shell(const std::vector<std::string>& args);

}  // namespace zurera::desktop
