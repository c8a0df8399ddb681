// render3d as a function, so that tests run it in-process: parses the command line, loads
// the scene and drives the renderer through its public interface only, as any host would.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace render3d {

// args excludes the program name. Progress goes to `err`, as a redrawn bar when
// errIsTerminal, else as plain lines. Returns the exit code (Cli.h).
int RunRender3d(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool errIsTerminal);

// Asks a running sequence to stop after the current frame, as Ctrl-C does.
void RequestStop();

}  // namespace render3d
