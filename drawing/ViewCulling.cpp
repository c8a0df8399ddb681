// Whether an object's bounding box can be seen at all.
#include "renderer/CD3DRenderer.h"

namespace {
constexpr unsigned kLeft = 1, kInsideX = 2, kRight = 4;
constexpr unsigned kBelow = 16, kInsideY = 32, kAbove = 64;
}  // namespace

// Corners on both sides of a plane pair count as inside: the box straddles the view in that
// axis even when no corner lies within it.
bool CD3DRenderer::IsBoxOutsideView(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax,
                                    const D3DXMATRIX& world, const D3DXMATRIX& viewProjection) {
  D3DXMATRIX m;
  D3DXMatrixMultiply(&m, &world, &viewProjection);
  const D3DXVECTOR3 corners[8] = {
      {boxMin.x, boxMin.y, boxMin.z}, {boxMin.x, boxMin.y, boxMax.z},
      {boxMin.x, boxMax.y, boxMin.z}, {boxMax.x, boxMin.y, boxMin.z},
      {boxMax.x, boxMax.y, boxMin.z}, {boxMax.x, boxMin.y, boxMax.z},
      {boxMin.x, boxMax.y, boxMax.z}, {boxMax.x, boxMax.y, boxMax.z},
  };
  unsigned bits = 0;
  for (const D3DXVECTOR3& corner : corners) {
    D3DXVECTOR4 p;
    D3DXVec3Transform(&p, &corner, &m);
    if ((bits & kInsideX) == 0) {
      if (p.x < -p.w) {
        bits |= (bits & kRight) != 0 ? kInsideX : kLeft;
      } else if (p.x > p.w) {
        bits |= (bits & kLeft) != 0 ? kInsideX : kRight;
      } else {
        bits |= kInsideX;
      }
    }
    if ((bits & kInsideY) == 0) {
      if (p.y < -p.w) {
        bits |= (bits & kAbove) != 0 ? kInsideY : kBelow;
      } else if (p.y > p.w) {
        bits |= (bits & kBelow) != 0 ? kInsideY : kAbove;
      } else {
        bits |= kInsideY;
      }
    }
    if ((bits & (kInsideX | kInsideY)) == (kInsideX | kInsideY)) return false;
  }
  return true;
}
