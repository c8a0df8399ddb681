// View and projection from the scene cameras, and the order in which objects are drawn.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "scene/SceneAccess.h"

namespace {

D3DXVECTOR3 Vec(const float v[3]) { return D3DXVECTOR3(v[0], v[1], v[2]); }

void Store(float out[16], const D3DXMATRIX& m) { std::memcpy(out, &m, sizeof(float) * 16); }

}  // namespace

// Mode 0 ignores fSeparation. The other modes divide by the eye-target distance and by the length
// of up, so neither may be zero.
void CD3DRenderer::BuildViewMatrix(float out[16], const SceneCamera* camera, float fSeparation,
                                   unsigned char nViewMode) {
  D3DXMATRIX view;
  D3DXMatrixIdentity(&view);
  const D3DXVECTOR3 eye = Vec(camera->vEye);
  const D3DXVECTOR3 target = Vec(camera->vTarget);
  const D3DXVECTOR3 up = Vec(camera->vUp);
  if (nViewMode == 0) {
    D3DXMatrixLookAtRH(&view, &eye, &target, &up);
  } else {
    D3DXVECTOR3 d = target - eye;
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    d = d / length;
    // The cross product d x u points to the viewer's right: d = (0, 0, -1) and u = (0, 1, 0) give
    // (1, 0, 0). Its length is the sine of the angle between them, so the eye moves less as up
    // leans towards the view direction.
    const D3DXVECTOR3 u = up / std::sqrt(up.x * up.x + up.y * up.y + up.z * up.z);
    // Not normalised again: d and u are unit vectors but need not be perpendicular.
    const D3DXVECTOR3 right(d.y * u.z - d.z * u.y, d.z * u.x - d.x * u.z, d.x * u.y - d.y * u.x);
    // The separation is a fraction of the viewing distance: 0.03 at distance 10 moves the eye by
    // 0.3. A negative value moves it left.
    const float k = fSeparation * length;
    const D3DXVECTOR3 shiftedEye = eye + right * k;
    if (nViewMode == 1 || nViewMode == 2) {
      // Parallel axes: eye and target move together.
      const D3DXVECTOR3 shiftedTarget = target + right * k;
      D3DXMatrixLookAtRH(&view, &shiftedEye, &shiftedTarget, &up);
    } else {
      // Converging axes: only the eye moves.
      D3DXMatrixLookAtRH(&view, &shiftedEye, &target, &up);
    }
  }
  Store(out, view);
}

// Works out the view window on the near plane, then moves it for jitter and stereo. The full size
// gives the window its shape, while width and height only set how large a pixel is for the jitter.
void CD3DRenderer::BuildProjectionMatrix(float out[16], const SceneCamera* camera, int fullWidth,
                                         int fullHeight, int width, int height, float fJitterX,
                                         float fJitterY, bool bContextAspect, float fSeparation) {
  D3DXMATRIX projection;
  D3DXMatrixIdentity(&projection);
  // The identity is returned before jitter and separation are looked at, so neither has an effect
  // on such a camera.
  if (camera->bProjectionOff != 0) {
    Store(out, projection);
    return;
  }
  // Dividing by 360 halves the angle and converts it to radians in one step: 90 degrees with fNear
  // = 1 gives tan(45 degrees) = 1, half the window's extent.
  const float t = std::tan(camera->fFovDegrees * 3.1415927f / 360.0f) * camera->fNear;
  const float fullW = static_cast<float>(fullWidth);
  const float fullH = static_cast<float>(fullHeight);
  float left, right, top, bottom;
  if (!bContextAspect) {
    // The field of view times the aspect fixes the horizontal extent.
    left = camera->fAspect * -t;
    right = camera->fAspect * t;
    // With t = 1, fAspect = 1.5 and a full size of 1200 x 800, right is 1.5 and top is 800 / 1200
    // * 1.5 = 1.
    top = (fullH / fullW) * right;
    bottom = (fullH / fullW) * left;
  } else {
    // Here the field of view fixes the vertical extent and fAspect is not used: t = 1 at 1200 x
    // 800 gives left = -1.5 and right = 1.5.
    top = t;
    bottom = -t;
    left = (fullW / fullH) * bottom;
    right = (fullW / fullH) * top;
  }
  // The jitter shifts the window by a fraction of a pixel of the render target.
  const float h = top - bottom;
  const float w = right - left;
  const float dy = fJitterY * h / static_cast<float>(height);
  const float dx = fJitterX * w / static_cast<float>(width);
  top += dy;
  bottom += dy;
  left += dx;
  right += dx;
  // Counters the eye shift of the parallel view modes. There the eye moves by fSeparation *
  // distance, which at the near plane is fSeparation * fNear for a point at the target's distance,
  // so with up perpendicular to the view direction such points keep their place on screen.
  const float e = fSeparation != 0.0f ? fSeparation * camera->fNear : 0.0f;
  left -= e;
  right -= e;
  D3DXMatrixPerspectiveOffCenterRH(&projection, left, right, bottom, top, camera->fNear,
                                   camera->fFar);
  Store(out, projection);
}

// Fills out with indices into pObjects. Modes 0 and 1 take every object, mode 2 the opaque ones
// and other modes the transparent ones; bSplitTransparent matters only in modes 0 and 1. A matrix
// in pView takes precedence over nCamera.
void CD3DRenderer::BuildDrawOrder(const SceneDesc* scene, std::vector<int>& out,
                                  bool bSplitTransparent, const float (*pView)[16], int nMode,
                                  int nCamera) {
  D3DXMATRIX view;
  if (pView != nullptr) {
    view = D3DXMATRIX(*pView);
  } else {
    // An index outside 0 to 2 falls back to camera 1, so the array is not read out of range.
    const SceneCamera& camera = scene->cameras[nCamera >= 0 && nCamera <= 2 ? nCamera : 1];
    const D3DXVECTOR3 eye = Vec(camera.vEye);
    const D3DXVECTOR3 target = Vec(camera.vTarget);
    const D3DXVECTOR3 up = Vec(camera.vUp);
    if (scene->nCoordSystem == 1) {
      D3DXMatrixLookAtLH(&view, &eye, &target, &up);
    } else {
      D3DXMatrixLookAtRH(&view, &eye, &target, &up);
    }
  }

  struct Entry {
    int index;
    float key;
  };
  std::vector<Entry> opaque, transparent;
  const int count = r3d::RecordCount(scene->nObjects, scene->pObjects);
  for (int i = 0; i < count; ++i) {
    const SceneObject& object = scene->pObjects[i];
    // The view-space z of the object's origin: row 4 of the world matrix times column 3.
    const float* w = object.mWorld;
    const float z = w[12] * view._13 + w[13] * view._23 + w[14] * view._33 + w[15] * view._43;
    const bool isTransparent = object.nOpacityMaps != 0;
    // Both lists are sorted by ascending key. In a right-handed view, objects ahead have negative
    // z: at z = -5 and z = -10 the opaque keys are 5 and 10, nearest first, and the transparent
    // keys are -5 and -10, farthest first. Without the split, transparent objects are sorted among
    // the opaque ones.
    if (nMode == 0 || nMode == 1) {
      if (bSplitTransparent && isTransparent) {
        transparent.push_back({i, z});
      } else {
        opaque.push_back({i, -z});
      }
    } else if (nMode == 2) {
      if (!isTransparent) opaque.push_back({i, -z});
    } else if (isTransparent) {
      transparent.push_back({i, z});
    }
  }
  auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  // std::sort does not keep the order of equal keys, so objects at the same depth may come out in
  // either order.
  std::sort(opaque.begin(), opaque.end(), byKey);
  std::sort(transparent.begin(), transparent.end(), byKey);
  out.clear();
  out.reserve(opaque.size() + transparent.size());
  // Opaque indices go first so that transparent objects blend over what is already drawn.
  for (const Entry& e : opaque) out.push_back(e.index);
  for (const Entry& e : transparent) out.push_back(e.index);
}

bool CD3DRenderer::SetViewFromCamera(const SceneCamera* camera, float fSeparation,
                                     unsigned char nViewMode) {
  if (pDevice == nullptr || camera == nullptr) return false;
  D3DXMATRIX view;
  BuildViewMatrix(static_cast<float*>(view), camera, fSeparation, nViewMode);
  return SUCCEEDED(pDevice->SetTransform(D3DTS_VIEW, &view));
}

// Needs a current context as well as a device, since the window's shape, the pixel size and the
// choice of aspect come from it.
bool CD3DRenderer::SetProjectionFromCamera(const SceneCamera* camera, float fJitterX,
                                           float fJitterY, float fSeparation) {
  if (pDevice == nullptr || pCurrentContext == nullptr || camera == nullptr) return false;
  const RenderContext& c = *pCurrentContext;
  D3DXMATRIX projection;
  BuildProjectionMatrix(static_cast<float*>(projection), camera, static_cast<int>(c.nFullWidth),
                        static_cast<int>(c.nFullHeight), static_cast<int>(c.nWidth),
                        static_cast<int>(c.nHeight), fJitterX, fJitterY, c.bContextAspect != 0,
                        fSeparation);
  return SUCCEEDED(pDevice->SetTransform(D3DTS_PROJECTION, &projection));
}
