// A minimal host: creates a renderer and its device, prints the capability report and the
// index-format support, and releases everything. Uses only the library's public interface.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <I3DRenderer.h>

#include "HostText.h"

int main(int argc, char** argv) {
  unsigned width = 1920, height = 1080;
  if (argc == 3) {
    width = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    height = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [width height]\n", argv[0]);
    return 2;
  }
  I3DRenderer* renderer = Allocate3DRenderer();
  if (!renderer->InitDevice(nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "device creation failed (error class %d)\n",
                 renderer->GetLastErrorClass());
    Release3DRenderer(renderer);
    return 1;
  }
  const std::string report = r3d_host::Utf16ToUtf8(renderer->TestDeviceCaps(width, height));
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::printf("Index format caps: %d\n", renderer->GetIndexFormatCaps());
  const bool passed = report.find("[Error]") == std::string::npos;
  renderer->ReleaseDevice();
  Release3DRenderer(renderer);
  return passed ? 0 : 1;
}
