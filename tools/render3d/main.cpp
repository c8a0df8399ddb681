// render3d: renders scene files and glTF 2.0 models to PNG through the renderer's public
// interface. See docs/cli.md.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "RenderApp.h"

int main(int argc, char** argv) {
  // A reader that closes the pipe early (an encoder that stopped) makes writes fail, which
  // render3d reports with exit code 1, rather than ending the process by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return render3d::RunRender3d(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
