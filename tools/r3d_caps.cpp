// A minimal host: creates a renderer and its device, prints the capability report and the
// index-format support, and releases everything. Uses only the library's public interface.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <I3DRenderer.h>

namespace {

// The report is UTF-16; print it as UTF-8.
std::string ToUtf8(const WCHAR* text) {
  std::string out;
  for (const WCHAR* p = text; *p != 0; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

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
  const std::string report = ToUtf8(renderer->TestDeviceCaps(width, height));
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::printf("Index format caps: %d\n", renderer->GetIndexFormatCaps());
  const bool passed = report.find("[Error]") == std::string::npos;
  renderer->ReleaseDevice();
  Release3DRenderer(renderer);
  return passed ? 0 : 1;
}
