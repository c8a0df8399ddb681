// Scene lights as device lights, and the per-object material lists.
#include <cmath>
#include <limits>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "scene/SceneAccess.h"

namespace {

// Turns the scene's light and colour records into Direct3D 9 structures. SetupSceneLights runs on
// each frame: it switches off what the previous call enabled, then fills device slots from index 0
// through MakeLight, or falls back to one default light. The material lists live in the current
// context and are kept between frames, so ClearMaterialLists has to run before BuildMaterialLists
// picks up changed colours. The context's lighting flag steers both halves: it picks the device's
// ambient light and the damping of ambient material colours.
constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kAmbientOfDiffuse = 0.8f;
// Ambient material colours are damped while lighting is on, so that the ambient term does not
// wash out the lit shading.
constexpr float kLitAmbientScale = 0.2f;
// Lighting off: the device's ambient light is full white.
constexpr DWORD kFullAmbient = 0x00FFFFFF;

void MakeDefaultLight(D3DLIGHT9* light) {
  CD3DRenderer::MakeLight(light, D3DLIGHT_DIRECTIONAL, 0, 0, 0, 1, 1, 1, 100, 1, 1, -1);
}

}  // namespace

void CD3DRenderer::MakeLight(D3DLIGHT9* out, D3DLIGHTTYPE type, float x, float y, float z, float r,
                             float g, float b, float intensity, float dx, float dy, float dz) {
  *out = D3DLIGHT9{};
  out->Type = type;
  const float k = intensity * 0.01f;
  out->Diffuse = D3DCOLORVALUE{r * k, g * k, b * k, 0.0f};
  out->Specular = out->Diffuse;
  out->Ambient =
      D3DCOLORVALUE{kAmbientOfDiffuse * out->Diffuse.r, kAmbientOfDiffuse * out->Diffuse.g,
                    kAmbientOfDiffuse * out->Diffuse.b, 0.0f};
  out->Position = D3DVECTOR{x, y, z};
  const D3DXVECTOR3 direction(dx, dy, dz);
  D3DXVECTOR3 normalised;
  D3DXVec3Normalize(&normalised, &direction);
  out->Direction = normalised;
  // The square root of the largest float is the greatest range whose square still fits in a float,
  // so in practice the light has no cut-off distance.
  out->Range = std::sqrt(std::numeric_limits<float>::max());
}

bool CD3DRenderer::SetupSceneLights(const SceneDesc* scene) {
  if (pDevice == nullptr || pCurrentContext == nullptr || scene == nullptr) return false;
  RenderContext& c = *pCurrentContext;
  // This must come before nLightsEnabled is replaced below. If the last scene had five lights and
  // this one has two, slots 2 to 4 would otherwise stay lit.
  for (std::uint32_t i = 0; i < nLightsEnabled; ++i) pDevice->LightEnable(i, FALSE);
  if (c.bLighting == 0) {
    pDevice->SetRenderState(D3DRS_AMBIENT, kFullAmbient);
    return true;
  }
  pDevice->SetRenderState(D3DRS_AMBIENT, 0);

  const int count = r3d::RecordCount(scene->nLights, scene->pLights);
  if (count < 1) {
    D3DLIGHT9 light;
    MakeDefaultLight(&light);
    if (!bFlatDrawing) {
      pDevice->SetLight(0, &light);
      pDevice->LightEnable(0, TRUE);
    }
    nLightsEnabled = 1;
    return true;
  }

  c.nLights = static_cast<std::uint32_t>(count);
  for (int i = 0; i < count; ++i) {
    const SceneLight& s = scene->pLights[i];
    D3DLIGHT9 light;
    switch (s.nType) {
      case 0:
        // A point light shines in all directions, so 1, 0, 0 is only a placeholder that gives the
        // normalisation a vector of non-zero length.
        MakeLight(&light, D3DLIGHT_POINT, s.vPosition[0], s.vPosition[1], s.vPosition[2],
                  s.vColor[0], s.vColor[1], s.vColor[2], s.fIntensity, 1, 0, 0);
        break;
      case 1:
        MakeLight(&light, D3DLIGHT_DIRECTIONAL, 0, 0, 0, s.vColor[0], s.vColor[1], s.vColor[2],
                  s.fIntensity, s.vDirection[0], s.vDirection[1], s.vDirection[2]);
        break;
      case 2:
        MakeLight(&light, D3DLIGHT_SPOT, s.vPosition[0], s.vPosition[1], s.vPosition[2],
                  s.vColor[0], s.vColor[1], s.vColor[2], s.fIntensity, s.vDirection[0],
                  s.vDirection[1], s.vDirection[2]);
        break;
      default:
        MakeDefaultLight(&light);
        break;
    }
    switch (s.nAttenuation) {
      case 0:
        light.Attenuation0 = 1.0f;
        break;
      case 1:
        // Direct3D divides by this factor times the distance, so brightness is nominal at
        // fAttenuationDistance. With 50 the factor is 0.02, and at distance 100 the light is down
        // to one half.
        light.Attenuation1 = 1.0f / s.fAttenuationDistance;
        break;
      case 2:
        light.Attenuation2 = 1.0f;
        break;
      default:
        break;
    }
    if (s.nType == 2) {
      light.Falloff = 1.0f;
      // Direct3D wants both cone angles in radians, measured across the full cone: an fInnerAngle
      // of 45 degrees becomes about 0.785.
      light.Theta = s.fInnerAngle * kDegreesToRadians;
      light.Phi = s.fOuterAngle * kDegreesToRadians;
    }
    pDevice->SetLight(static_cast<DWORD>(i), &light);
    pDevice->LightEnable(static_cast<DWORD>(i), TRUE);
  }
  nLightsEnabled = c.nLights;
  return true;
}

bool CD3DRenderer::BuildMaterialLists(const SceneDesc* scene) {
  if (pDevice == nullptr || pCurrentContext == nullptr || scene == nullptr) return false;
  RenderContext& c = *pCurrentContext;
  // Lists that are already there are kept, even if the scene or the lighting flag has changed
  // since. The ambient scale is baked in below, so switching lighting takes effect only after a
  // clear and a new build.
  if (!c.materialLists.empty()) return true;
  const int objects = r3d::RecordCount(scene->nObjects, scene->pObjects);
  const float ambientScale = c.bLighting != 0 ? kLitAmbientScale : 1.0f;
  // Each object gets a list, empty if it has no colours, so that list i belongs to object i.
  c.materialLists.resize(static_cast<size_t>(objects));
  for (int i = 0; i < objects; ++i) {
    const SceneObject& object = scene->pObjects[i];
    const int colours = r3d::RecordCount(object.nColors, object.pColors);
    std::vector<D3DMATERIAL9>& list = c.materialLists[static_cast<size_t>(i)];
    list.assign(static_cast<size_t>(colours), D3DMATERIAL9{});
    for (int j = 0; j < colours; ++j) {
      const MaterialColor& m = object.pColors[j];
      D3DMATERIAL9& out = list[static_cast<size_t>(j)];
      out.Ambient = D3DCOLORVALUE{m.vAmbient[0] * ambientScale, m.vAmbient[1] * ambientScale,
                                  m.vAmbient[2] * ambientScale, m.fAlpha};
      out.Diffuse = D3DCOLORVALUE{m.vDiffuse[0], m.vDiffuse[1], m.vDiffuse[2], m.fAlpha};
      out.Specular = D3DCOLORVALUE{m.vSpecular[0], m.vSpecular[1], m.vSpecular[2], m.fAlpha};
      out.Emissive = D3DCOLORVALUE{m.vEmissive[0], m.vEmissive[1], m.vEmissive[2], m.fAlpha};
      // This is ten times the base-2 logarithm: a shininess of 1 gives power 0, 8 gives 30 and
      // 1024 gives 100.
      out.Power = 10.0f * std::log10(m.fShininess) / std::log10(2.0f);
    }
  }
  return true;
}

bool CD3DRenderer::ClearMaterialLists() {
  if (pCurrentContext == nullptr) return false;
  for (auto& list : pCurrentContext->materialLists) list.clear();
  // Emptying the outer vector is what lets the next BuildMaterialLists do its work, as that method
  // tests only whether this vector is empty.
  pCurrentContext->materialLists.clear();
  return true;
}
