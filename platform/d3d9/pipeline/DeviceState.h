// The state a Direct3D 9 device records: render, sampler and texture-stage states,
// transforms, lights and material. Setters only record; the pipeline derives what it needs
// from a snapshot at draw time.
#pragma once

#include <d3d9.h>

#include <array>
#include <cstdint>
#include <map>

#include "DeviceLimits.h"

namespace softd3d {

struct LightSlot {
  D3DLIGHT9 light{};
  bool enabled = false;
};

struct DeviceState {
  std::array<DWORD, D3D_RENDERSTATE_COUNT> renderStates{};
  std::array<std::array<DWORD, D3D_SAMPLERSTATE_COUNT>, kMaxSamplers> samplerStates{};
  std::array<std::array<DWORD, D3D_TEXTURESTAGESTATE_COUNT>, kMaxTextureStages> stageStates{};
  D3DMATRIX world{};
  D3DMATRIX view{};
  D3DMATRIX projection{};
  std::array<D3DMATRIX, kMaxTextureStages> textureTransforms{};
  // Lights by index; SetLight on an unset index creates it, LightEnable of an unset index
  // creates the default light (Direct3D 9's rule).
  std::map<DWORD, LightSlot> lights;
  D3DMATERIAL9 material{};
  DWORD fvf = 0;
  // Bumped by every setter: the pipeline re-derives its snapshot when this changed. The
  // transforms, the material and the lights, which only vertex processing reads and which a
  // scene sets for nearly every draw, bump `vertexGeneration` instead: when only it changed,
  // the pipeline re-derives only the vertex part of its snapshot.
  std::uint64_t generation = 1;
  std::uint64_t vertexGeneration = 1;

  // Direct3D 9's documented defaults; `autoDepthStencil` decides ZENABLE.
  void SetDefaults(bool autoDepthStencil);
  static D3DLIGHT9 DefaultLight();
};

// True when `state` names a render state that Direct3D 9 defines.
bool IsKnownRenderState(D3DRENDERSTATETYPE state);

}  // namespace softd3d
