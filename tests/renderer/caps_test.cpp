// The capability test, its report and the host's capability queries, on the software adapter
// and on adapters with substituted capabilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_test.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/ErrorClass.h"

namespace {

// Runs the capability test on adapters with altered capabilities and compares the report lines,
// the verdict and the chosen settings with expected values. A case first substitutes the
// capabilities, then calls Run with a DeviceSettings; Run splits the finished report into lines,
// and Has looks for an exact match among them. The substitution belongs to the platform, not to a
// renderer, so it must come before the call that reads it. The ErrorClass test at the end stands
// apart and checks only how HRESULT values map to class numbers.
std::vector<std::string> Lines(const WCHAR* report) {
  std::vector<std::string> lines;
  std::string line;
  for (const WCHAR* p = report; *p != 0; ++p) {
    // Reading p[1] stays in bounds because the terminating zero follows the last character. A CR
    // or LF on its own does not end a line and is kept as text.
    if (*p == u'\r' && p[1] == u'\n') {
      lines.push_back(line);
      line.clear();
      ++p;
    } else {
      line.push_back(static_cast<char>(*p));
    }
  }
  // Text after the last CR LF is never added to the result, so an unterminated last line fails
  // here and is also absent from the returned lines.
  EXPECT_TRUE(line.empty()) << "report must end in CR LF";
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line == text) return true;
  return false;
}

class CapsTest : public ::testing::Test {
 protected:
  // The override outlives the fixture, so without this the next test would start on the changed
  // adapter.
  void TearDown() override { platform::ClearAdapterOverride(); }
  void Substitute(void (*change)(D3DCAPS9&), DWORD maxMultiSample = 0) {
    // Each substitution starts again from the software adapter's own capabilities, so changes from
    // successive cases do not add up.
    D3DCAPS9 caps = platform::SoftwareDeviceCaps();
    change(caps);
    platform::SetAdapterOverride(caps, maxMultiSample);
  }
  // Settings are both input and output: a run marks them as tested, and a later run with the same
  // object skips the test. Pass a fresh object for each independent case.
  static bool Run(unsigned w, unsigned h, int request, DeviceSettings& settings,
                  std::vector<std::string>* lines = nullptr) {
    r3d::WString report;
    const bool verdict =
        CD3DRenderer::RunCapsTest(w, h, D3DFMT_X8R8G8B8, request, &settings, &report);
    if (lines != nullptr) *lines = Lines(report.c_str());
    return verdict;
  }
};

TEST_F(CapsTest, SoftwareAdapterPassesWithAnHonestReport) {
  CD3DRenderer renderer;
  const auto lines = Lines(renderer.TestDeviceCaps(1920, 1080));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "renderer3d software device");
  EXPECT_EQ(lines[1], "1.0.0.1");
  EXPECT_EQ(lines[2], "==Caps Testing==");
  for (const auto& line : lines) EXPECT_EQ(line.find("[Error]"), std::string::npos) << line;
  EXPECT_TRUE(Has(lines, "[NOTICE]: Hardware vertex processing is chosen."));
  EXPECT_TRUE(Has(lines, "[NOTICE]: Device can support non-pows of 2 texture."));
  EXPECT_TRUE(Has(lines, "[NOTICE]: Support MIPFLINEAR."));
  EXPECT_TRUE(Has(lines, "[NOTICE]: HW supported max multisample level 0."));
  EXPECT_TRUE(Has(lines, "[NOTICE]: Index caps: 32 bits."));
  // The number follows the index line of the report: 2 goes with 32 bits, 1 with 16 bits.
  EXPECT_EQ(renderer.GetIndexFormatCaps(), 2);

  DeviceSettings settings;
  EXPECT_TRUE(Run(0, 0, 255, settings));  // a zero size passes the size checks
  EXPECT_TRUE(settings.tested);
  EXPECT_EQ(settings.vertexProcessing, D3DCREATE_HARDWARE_VERTEXPROCESSING);
  // Request 255 takes the highest level on offer; this adapter offers none, so the choice falls to
  // NONE.
  EXPECT_EQ(settings.multiSampleType, D3DMULTISAMPLE_NONE);
  EXPECT_EQ(settings.minFilter, D3DTEXF_LINEAR);
  EXPECT_EQ(settings.magFilter, D3DTEXF_LINEAR);
  EXPECT_EQ(settings.mipFilter, D3DTEXF_LINEAR);
  EXPECT_EQ(settings.stretchRectFilter, D3DTEXF_LINEAR);
  EXPECT_EQ(settings.indexFormat, static_cast<UINT>(D3DFMT_INDEX32));
}

TEST_F(CapsTest, MissingCapabilitiesAddTheirLinesAndFail) {
  struct Case {
    void (*change)(D3DCAPS9&);
    const char* line;
    // The verdict does not follow from the tag in the text: the "[ERROR]" line about StretchRect
    // leaves the verdict true, while the "[Error]" lines make it false.
    bool fails;
  };
  const Case cases[] = {
      {[](D3DCAPS9& c) { c.PrimitiveMiscCaps &= ~D3DPMISCCAPS_CULLCW; },
       "[Error]: Device can not support CULL CW.", true},
      {[](D3DCAPS9& c) { c.ZCmpCaps = 0; },
       "[Error]: Device can not support Z-test func D3DPCMPCAPS_LESSEQUAL.", true},
      {[](D3DCAPS9& c) { c.ShadeCaps &= ~D3DPSHADECAPS_SPECULARGOURAUDRGB; },
       "[Error]: Device can not support Gouraud shading.", true},
      {[](D3DCAPS9& c) { c.MaxTextureWidth = 1024; },
       "[Error]: Support texture width 1024 < required width 1920.", true},
      {[](D3DCAPS9& c) { c.FVFCaps = 1; },
       "[Error]: Device only support 1 texture coordinate count.", true},
      {[](D3DCAPS9& c) { c.MaxTextureBlendStages = 1; },
       "[Error]: Device only support 1 texture blend stages.", true},
      {[](D3DCAPS9& c) { c.MaxSimultaneousTextures = 1; },
       "[Error]: Device only support 1 simultaneous textures. but we need 2.", true},
      {[](D3DCAPS9& c) { c.MaxStreamStride = 32; },
       "[Error]: Device only support 32 stream stride. but we need 36.", true},
      {[](D3DCAPS9& c) { c.TextureOpCaps &= ~D3DTEXOPCAPS_MODULATE; },
       "[Error]: Device can not support D3DTEXOPCAPS_MODULATE.", true},
      {[](D3DCAPS9& c) { c.VertexProcessingCaps &= ~D3DVTXPCAPS_MATERIALSOURCE7; },
       "[NOTICE]: Software vertex processing is chosen.", false},
      {[](D3DCAPS9& c) { c.Caps3 = 0; },
       "[Warning]: Non-HW accelerated memory copy: local video memory to system memory.", false},
      {[](D3DCAPS9& c) { c.TextureCaps |= D3DPTEXTURECAPS_POW2 | D3DPTEXTURECAPS_SQUAREONLY; },
       "[NOTICE]: Device can only support square texture.", false},
      {[](D3DCAPS9& c) { c.TextureFilterCaps &= ~D3DPTFILTERCAPS_MIPFLINEAR; },
       "[NOTICE]: Not support MIPFLINEAR.", false},
      {[](D3DCAPS9& c) { c.TextureFilterCaps &= ~D3DPTFILTERCAPS_MAGFLINEAR; },
       "[Warning]: MagFilter = D3DTEXF_POINT.", false},
      {[](D3DCAPS9& c) { c.StretchRectFilterCaps = 0; },
       "[ERROR]: No filter for StretchRect filter.", false},
      {[](D3DCAPS9& c) { c.MaxVertexIndex = 0x00FFFFFF; }, "[NOTICE]: Index caps: 16 bits.", false},
      {[](D3DCAPS9& c) { c.MaxVertexIndex = 0xFFFF; }, "[NOTICE]: Index caps: no support.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Substitute(c.change);
    DeviceSettings settings;
    std::vector<std::string> lines;
    // The size matters to the texture width case: 1024 is below the required 1920 and fails,
    // whereas a 64 pixel request would fit.
    EXPECT_EQ(Run(1920, 1080, 1, settings, &lines), !c.fails);
    EXPECT_TRUE(Has(lines, c.line));
  }
}

TEST_F(CapsTest, SettingsOfTheFirstRunAreKept) {
  DeviceSettings settings;
  ASSERT_TRUE(Run(64, 64, 1, settings));
  Substitute([](D3DCAPS9& c) { c.ZCmpCaps = 0; });
  // RunCapsTest is called directly below because Run makes its own report string and could not
  // show that the caller's text was left alone. A real second run would fail, as Z-compare is now
  // missing, so the true verdict must come from the first run.
  r3d::WString report = r3d::WidenAscii("untouched");
  EXPECT_TRUE(CD3DRenderer::RunCapsTest(64, 64, D3DFMT_X8R8G8B8, 1, &settings, &report));
  EXPECT_EQ(report, r3d::WidenAscii("untouched"));
}

TEST_F(CapsTest, MultisampleChoice) {
  struct Case {
    DWORD highest;  // 0: only D3DMULTISAMPLE_NONE
    int request;
    UINT chosen;
  };
  // With a highest level of 8, request 255 gives 8, requests 3 and 8 are taken as they are, 0
  // gives 1 and -1 gives 2. With a highest level of 0, each request here ends at NONE.
  const Case cases[] = {
      {8, 255, 8},
      {8, 3, 3},
      {8, 8, 8},
      {8, 0, 1},
      {8, -1, 2},
      {16, 16, 16},
      {0, 255, D3DMULTISAMPLE_NONE},
      {0, 4, D3DMULTISAMPLE_NONE},
      {0, -1, D3DMULTISAMPLE_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "highest " << c.highest << " request " << c.request);
    Substitute([](D3DCAPS9&) {}, c.highest);
    DeviceSettings settings;
    std::vector<std::string> lines;
    // The verdict is ignored, since only the choice and its report line matter here.
    Run(64, 64, c.request, settings, &lines);
    EXPECT_EQ(settings.multiSampleType, c.chosen);
    // The report names the adapter's highest level, not the chosen one: request 3 on an adapter
    // with 8 still prints 8.
    EXPECT_TRUE(Has(
        lines, "[NOTICE]: HW supported max multisample level " + std::to_string(c.highest) + "."));
  }
}

TEST_F(CapsTest, SummaryReportsTheAdapter) {
  CD3DRenderer renderer;
  DeviceCapsSummary summary{};
  renderer.GetDeviceCapsSummary(&summary);
  EXPECT_EQ(summary.bNonPow2Textures, 1);
  EXPECT_EQ(summary.bSquareOnly, 0);
  EXPECT_EQ(summary.nMaxTextureWidth, 8192u);
  EXPECT_EQ(summary.nMaxTextureHeight, 8192u);
  EXPECT_EQ(summary.nMaxMultiSample, 1u);  // only NONE is reported as 1
  EXPECT_EQ(summary.nMaxAntiAliasLevel, 4u);
  EXPECT_EQ(summary.bMipLinear, 1);

  // The renderer already exists when the adapter changes, so the checks below also show that the
  // summary and the index format are read at each call, not kept from construction.
  Substitute(
      [](D3DCAPS9& c) {
        c.TextureCaps |= D3DPTEXTURECAPS_POW2;
        c.TextureFilterCaps &= ~D3DPTFILTERCAPS_MIPFLINEAR;
        // This limit is above 0xFFFF but short of the full 32-bit range, which gives 16-bit
        // indices and therefore 1 below.
        c.MaxVertexIndex = 0x00FFFFFF;
      },
      8);
  renderer.GetDeviceCapsSummary(&summary);
  EXPECT_EQ(summary.bNonPow2Textures, 0);
  EXPECT_EQ(summary.nMaxMultiSample, 8u);
  EXPECT_EQ(summary.bMipLinear, 0);
  EXPECT_EQ(renderer.GetIndexFormatCaps(), 1);
  renderer.GetDeviceCapsSummary(nullptr);  // ignored
}

TEST(ErrorClass, ClassifiesResults) {
  struct Case {
    HRESULT hr;
    int cls;
  };
  // Class 0 is expected for S_OK alone: S_FALSE passes the SUCCEEDED macro, yet it shares class 1
  // with general failures such as E_FAIL.
  const Case cases[] = {
      {S_OK, 0},
      {S_FALSE, 1},
      {D3DERR_INVALIDCALL, 1},
      {E_FAIL, 1},
      {D3DERR_NOTAVAILABLE, 2},
      {D3DERR_DEVICELOST, 3},
      {D3DERR_DRIVERINTERNALERROR, 4},
      {D3DERR_OUTOFVIDEOMEMORY, 5},
      {E_OUTOFMEMORY, 6},
      {D3DERR_DEVICENOTRESET, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(r3d::ClassifyHResult(c.hr), c.cls) << std::hex << c.hr;
}

}  // namespace
