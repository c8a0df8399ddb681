// A context's capability record, filled once by the capability test.
#pragma once

#include <d3d9.h>

struct DeviceSettings {
  D3DCAPS9 caps{};
  UINT adapter = D3DADAPTER_DEFAULT;
  UINT deviceType = D3DDEVTYPE_HAL;
  UINT vertexProcessing = D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  UINT multiSampleType = D3DMULTISAMPLE_NONE;
  UINT minFilter = D3DTEXF_NONE;
  UINT magFilter = D3DTEXF_NONE;
  UINT mipFilter = D3DTEXF_NONE;
  UINT stretchRectFilter = D3DTEXF_NONE;
  UINT indexFormat = 0;
  bool tested = false;
};
