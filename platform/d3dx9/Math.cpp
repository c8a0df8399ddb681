// D3DX maths: row vectors, v' = v * M, translation in the fourth row.
#include <d3dx9.h>

#include <cmath>
#include <cstring>

namespace {

// With row vectors the product applies `a` first and then `b`. If `a` scales by 2 and `b` moves x
// by 1, x = 3 becomes 7; the other order gives 8.
D3DXMATRIX Multiply(const D3DMATRIX& a, const D3DMATRIX& b) {
  D3DXMATRIX r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] +
                  a.m[i][3] * b.m[3][j];
  return r;
}

// The order of the operands sets the sign: (1,0,0) x (0,1,0) is (0,0,1), and swapping them negates
// it.
D3DXVECTOR3 Cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
  return D3DXVECTOR3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

float Dot(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A zero vector comes back as zero instead of being divided by its length. So does one so short
// that its squares underflow in float, such as (1e-30, 0, 0).
D3DXVECTOR3 Normalized(const D3DXVECTOR3& v) {
  const float length = std::sqrt(Dot(v, v));
  if (length == 0.0f) return D3DXVECTOR3(0.0f, 0.0f, 0.0f);
  return D3DXVECTOR3(v.x / length, v.y / length, v.z / length);
}

// Double-precision vectors for the ray test.
struct DVec {
  double x, y, z;
  DVec operator-(const DVec& o) const { return {x - o.x, y - o.y, z - o.z}; }
};

// Converting float to double is exact, so nothing is lost as long as it happens before the
// subtraction.
DVec Widen(const D3DXVECTOR3& v) { return {v.x, v.y, v.z}; }

DVec Cross(const DVec& a, const DVec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double Dot(const DVec& a, const DVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Rows [x.x y.x z.x 0], [x.y y.y z.y 0], [x.z y.z z.z 0], [-x.eye -y.eye -z.eye 1].
D3DXMATRIX* LookAt(D3DXMATRIX* out, const D3DXVECTOR3& eye, const D3DXVECTOR3& z,
                   const D3DXVECTOR3& up) {
  // `z` must arrive with unit length, but `up` need be neither unit nor perpendicular to it, hence
  // the normalizing here. With up = (0,1,0) and z = (0,0,1), x is (1,0,0). If the cross product is
  // zero (`up` parallel to `z`, or `z` itself zero), x and y are both zero and the matrix has no
  // inverse.
  const D3DXVECTOR3 x = Normalized(Cross(up, z));
  // Both operands are unit length and perpendicular, so this needs no normalizing.
  const D3DXVECTOR3 y = Cross(z, x);
  *out = D3DXMATRIX(x.x, y.x, z.x, 0.0f, x.y, y.y, z.y, 0.0f, x.z, y.z, z.z, 0.0f, -Dot(x, eye),
                    -Dot(y, eye), -Dot(z, eye), 1.0f);
  // The negated dot products in the fourth row bring the eye to the origin, since they cancel what
  // the rotation part makes of it.
  return out;
}

}  // namespace

D3DXMATRIX& D3DXMATRIX::operator*=(const D3DXMATRIX& mat) {
  *this = Multiply(*this, mat);
  return *this;
}

D3DXMATRIX D3DXMATRIX::operator*(const D3DXMATRIX& mat) const { return Multiply(*this, mat); }

// Elements are compared as floats, not as bytes: 0.0 equals -0.0, and a matrix holding a NaN is
// not equal even to itself.
bool D3DXMATRIX::operator==(const D3DXMATRIX& mat) const {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (m[i][j] != mat.m[i][j]) return false;
  return true;
}

D3DXMATRIX* WINAPI D3DXMatrixIdentity(D3DXMATRIX* pOut) {
  *pOut = D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  return pOut;
}

// The comparison is exact, so a product that should be the identity but carries rounding, say
// 0.9999999 on the diagonal, yields FALSE.
BOOL WINAPI D3DXMatrixIsIdentity(const D3DXMATRIX* pM) {
  if (pM == nullptr) return FALSE;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (pM->m[i][j] != (i == j ? 1.0f : 0.0f)) return FALSE;
  return TRUE;
}

D3DXMATRIX* WINAPI D3DXMatrixMultiply(D3DXMATRIX* pOut, const D3DXMATRIX* pM1,
                                      const D3DXMATRIX* pM2) {
  // Computed into a temporary: pOut may alias either input.
  *pOut = Multiply(*pM1, *pM2);
  return pOut;
}

// Built in a local because pOut may be pM; in place, writing m[0][1] would destroy the value that
// m[1][0] still needs.
D3DXMATRIX* WINAPI D3DXMatrixTranspose(D3DXMATRIX* pOut, const D3DXMATRIX* pM) {
  D3DXMATRIX r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = pM->m[j][i];
  *pOut = r;
  return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixInverse(D3DXMATRIX* pOut, float* pDeterminant, const D3DXMATRIX* pM) {
  // Adjugate over determinant, in double so that well-conditioned inputs lose nothing.
  double a[16];
  // Flattened row by row: a[6] is row 1, column 2. Working from this copy also lets pOut be pM.
  for (int i = 0; i < 16; ++i) a[i] = pM->m[i / 4][i % 4];
  double inv[16];
  // `inv` collects the adjugate, the transposed cofactors: inv[4 * r + c] is the signed
  // determinant of what remains of `a` without row c and column r. For example, inv[4] uses
  // nothing from row 0 or column 1. Swapping the indices would give the inverse's transpose.
  inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
           a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
  inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] -
           a[8] * a[7] * a[14] - a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
  inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
           a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
  inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] -
            a[8] * a[6] * a[13] - a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
  inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] -
           a[9] * a[3] * a[14] - a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
  inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
           a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
  inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
           a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
  inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
            a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
  inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
           a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
  inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
           a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
  inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
            a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
  inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
            a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
  inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
           a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
  inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
           a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
  inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
            a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
  inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] +
            a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
  // Expansion along the first row, reusing the cofactors in the first column of `inv`. For a
  // scaling by 2, 3, 4, inv[0] is 12, the determinant is 2 * 12 = 24, and the inverse's first
  // element is 12 / 24 = 0.5.
  const double det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
  // A singular matrix returns null with pOut and pDeterminant untouched. The test is for exactly
  // zero, so a nearly singular matrix still gets an inverse, with large elements.
  if (det == 0.0) return nullptr;
  if (pDeterminant != nullptr) *pDeterminant = static_cast<float>(det);
  for (int i = 0; i < 16; ++i) pOut->m[i / 4][i % 4] = static_cast<float>(inv[i] / det);
  return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixTranslation(D3DXMATRIX* pOut, float x, float y, float z) {
  *pOut = D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1);
  return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixScaling(D3DXMATRIX* pOut, float sx, float sy, float sz) {
  *pOut = D3DXMATRIX(sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1);
  return pOut;
}

// Angles are in radians. A positive quarter turn takes +y to +z.
D3DXMATRIX* WINAPI D3DXMatrixRotationX(D3DXMATRIX* pOut, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  *pOut = D3DXMATRIX(1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1);
  return pOut;
}

// A positive quarter turn takes +z to +x, which is why the minus sign sits in the first row here.
D3DXMATRIX* WINAPI D3DXMatrixRotationY(D3DXMATRIX* pOut, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  *pOut = D3DXMATRIX(c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1);
  return pOut;
}

// A positive quarter turn takes +x to +y.
D3DXMATRIX* WINAPI D3DXMatrixRotationZ(D3DXMATRIX* pOut, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  *pOut = D3DXMATRIX(c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixLookAtLH(D3DXMATRIX* pOut, const D3DXVECTOR3* pEye,
                                      const D3DXVECTOR3* pAt, const D3DXVECTOR3* pUp) {
  // The z axis runs from the eye to the target, so what lies ahead has positive z: seen from
  // (0,0,-5), the origin lands at z = 5.
  return LookAt(pOut, *pEye, Normalized(*pAt - *pEye), *pUp);
}

D3DXMATRIX* WINAPI D3DXMatrixLookAtRH(D3DXMATRIX* pOut, const D3DXVECTOR3* pEye,
                                      const D3DXVECTOR3* pAt, const D3DXVECTOR3* pUp) {
  // The z axis runs from the target back to the eye, so what lies ahead has negative z: seen from
  // (0,0,-5), the origin lands at z = -5.
  return LookAt(pOut, *pEye, Normalized(*pEye - *pAt), *pUp);
}

D3DXMATRIX* WINAPI D3DXMatrixPerspectiveFovLH(D3DXMATRIX* pOut, float fovy, float aspect, float zn,
                                              float zf) {
  // `fovy` is the full vertical angle: 90 degrees gives ys = 1, and an aspect of 2 then gives xs =
  // 0.5. View z becomes w, and depth after the divide runs from 0 at zn to 1 at zf. With zn = 1
  // and zf = 3 the terms are 1.5 and -1.5, so z = 3 gives (4.5 - 1.5) / 3 = 1. zn and zf must
  // differ.
  const float ys = 1.0f / std::tan(fovy / 2.0f);
  const float xs = ys / aspect;
  *pOut =
      D3DXMATRIX(xs, 0, 0, 0, 0, ys, 0, 0, 0, 0, zf / (zf - zn), 1, 0, 0, -zn * zf / (zf - zn), 0);
  return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixPerspectiveFovRH(D3DXMATRIX* pOut, float fovy, float aspect, float zn,
                                              float zf) {
  // Same scales as the left-handed form, but w is -z because the view looks down negative z. With
  // zn = 1 and zf = 3 both depth terms are -1.5: z = -1 gives depth 0, and z = -3 gives 3 / 3 = 1.
  const float ys = 1.0f / std::tan(fovy / 2.0f);
  const float xs = ys / aspect;
  *pOut =
      D3DXMATRIX(xs, 0, 0, 0, 0, ys, 0, 0, 0, 0, zf / (zn - zf), -1, 0, 0, zn * zf / (zn - zf), 0);
  return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixPerspectiveOffCenterRH(D3DXMATRIX* pOut, float l, float r, float b,
                                                    float t, float zn, float zf) {
  *pOut = D3DXMATRIX(2 * zn / (r - l), 0, 0, 0, 0, 2 * zn / (t - b), 0, 0, (l + r) / (r - l),
                     (t + b) / (t - b), zf / (zn - zf), -1, 0, 0, zn * zf / (zn - zf), 0);
  // The bounds are measured on the near plane. The third row holds the skew, which vanishes when l
  // = -r and b = -t. With l = 0, r = 2 and zn = 1, the point x = 2, z = -1 gives 2 - 1 = 1, the
  // right edge.
  return pOut;
}

D3DXMATRIX* WINAPI D3DXMatrixOrthoOffCenterRH(D3DXMATRIX* pOut, float l, float r, float b, float t,
                                              float zn, float zf) {
  *pOut = D3DXMATRIX(2 / (r - l), 0, 0, 0, 0, 2 / (t - b), 0, 0, 0, 0, 1 / (zn - zf), 0,
                     (l + r) / (l - r), (t + b) / (b - t), zn / (zn - zf), 1);
  // w stays 1, so depth is linear in z: 0 at z = -zn and 1 at z = -zf. With l = 0 and r = 4, x = 0
  // maps to -1 and x = 4 to 2 - 1 = 1.
  return pOut;
}

float WINAPI D3DXVec3Length(const D3DXVECTOR3* pV) { return std::sqrt(Dot(*pV, *pV)); }

float WINAPI D3DXVec3Dot(const D3DXVECTOR3* pV1, const D3DXVECTOR3* pV2) { return Dot(*pV1, *pV2); }

D3DXVECTOR3* WINAPI D3DXVec3Cross(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV1,
                                  const D3DXVECTOR3* pV2) {
  *pOut = Cross(*pV1, *pV2);
  return pOut;
}

D3DXVECTOR3* WINAPI D3DXVec3Normalize(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV) {
  *pOut = Normalized(*pV);
  return pOut;
}

// The input counts as a point with w = 1, so the fourth row is added in full. The resulting w is
// returned without dividing by it.
D3DXVECTOR4* WINAPI D3DXVec3Transform(D3DXVECTOR4* pOut, const D3DXVECTOR3* pV,
                                      const D3DXMATRIX* pM) {
  const D3DXVECTOR3 v = *pV;
  const D3DMATRIX& m = *pM;
  *pOut = D3DXVECTOR4(v.x * m._11 + v.y * m._21 + v.z * m._31 + m._41,
                      v.x * m._12 + v.y * m._22 + v.z * m._32 + m._42,
                      v.x * m._13 + v.y * m._23 + v.z * m._33 + m._43,
                      v.x * m._14 + v.y * m._24 + v.z * m._34 + m._44);
  return pOut;
}

// Projects back to three coordinates by dividing by w. An affine matrix leaves w at 1 and the
// divide changes nothing; with a perspective matrix the point must not lie in the plane where w is
// 0.
D3DXVECTOR3* WINAPI D3DXVec3TransformCoord(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV,
                                           const D3DXMATRIX* pM) {
  D3DXVECTOR4 r;
  D3DXVec3Transform(&r, pV, pM);
  *pOut = D3DXVECTOR3(r.x / r.w, r.y / r.w, r.z / r.w);
  return pOut;
}

// The input counts as a direction with w = 0, so translation has no effect. The length is not
// restored: a scaling by 2 turns (0,1,0) into (0,2,0). Under non-uniform scaling, surface normals
// stay perpendicular only if pM is the inverse transpose.
D3DXVECTOR3* WINAPI D3DXVec3TransformNormal(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV,
                                            const D3DXMATRIX* pM) {
  const D3DXVECTOR3 v = *pV;
  const D3DMATRIX& m = *pM;
  *pOut =
      D3DXVECTOR3(v.x * m._11 + v.y * m._21 + v.z * m._31, v.x * m._12 + v.y * m._22 + v.z * m._32,
                  v.x * m._13 + v.y * m._23 + v.z * m._33);
  return pOut;
}

D3DXVECTOR4* WINAPI D3DXVec4Transform(D3DXVECTOR4* pOut, const D3DXVECTOR4* pV,
                                      const D3DXMATRIX* pM) {
  const D3DXVECTOR4 v = *pV;
  const D3DMATRIX& m = *pM;
  *pOut = D3DXVECTOR4(v.x * m._11 + v.y * m._21 + v.z * m._31 + v.w * m._41,
                      v.x * m._12 + v.y * m._22 + v.z * m._32 + v.w * m._42,
                      v.x * m._13 + v.y * m._23 + v.z * m._33 + v.w * m._43,
                      v.x * m._14 + v.y * m._24 + v.z * m._34 + v.w * m._44);
  return pOut;
}

// On a hit, u and v weight p1 and p2, and the distance counts in lengths of pRayDir, which need
// not be unit. For the triangle (0,0,0), (1,0,0), (0,1,0) and a ray from (0.25,0.5,-2) along
// (0,0,1), det is -1, u 0.25, v 0.5 and t 2; along (0,0,2), t would be 1. The outputs may be null
// and are written only on a hit.
BOOL WINAPI D3DXIntersectTri(const D3DXVECTOR3* p0, const D3DXVECTOR3* p1, const D3DXVECTOR3* p2,
                             const D3DXVECTOR3* pRayPos, const D3DXVECTOR3* pRayDir, float* pU,
                             float* pV, float* pDist) {
  // Solves p0 + u e1 + v e2 = pos + t dir by Cramer's rule; both faces count. The sums run in
  // double: differences of the float inputs are exact there, so two triangles sharing an edge
  // see a ray near that edge on consistent sides, and a ray through a seam between them hits
  // one of them; in float the rounding of u and v (about 1e-7) lets such a ray miss both. The
  // tolerance covers what double rounding remains for all but near-grazing rays, and lies far
  // below the step of a float coordinate (about 1e-7 of its size), so no ray that passes
  // outside by a representable amount is taken for a hit.
  constexpr double kTolerance = 1e-9;
  const DVec a = Widen(*p0), pos = Widen(*pRayPos), dir = Widen(*pRayDir);
  const DVec e1 = Widen(*p1) - a, e2 = Widen(*p2) - a;
  const DVec pvec = Cross(dir, e2);
  const double det = Dot(e1, pvec);
  // A ray parallel to the plane (within rounding of the inputs' scale) has no single hit.
  const double scale = std::sqrt(Dot(e1, e1) * Dot(dir, dir) * Dot(e2, e2));
  // `scale` is the product of the three lengths, so the threshold does not depend on the size of
  // the triangle or the direction. Written as a negated `>`, the test also rejects NaN and a
  // triangle collapsed to a point, where both sides are 0.
  if (!(std::fabs(det) > scale * 1e-7)) return FALSE;
  const DVec tvec = pos - a;
  const double u = Dot(tvec, pvec) / det;
  if (u < -kTolerance || u > 1.0 + kTolerance) return FALSE;
  const DVec qvec = Cross(tvec, e1);
  const double v = Dot(dir, qvec) / det;
  // Together with the lower bounds on u and v, the limit on u + v closes the edge between p1 and
  // p2.
  if (v < -kTolerance || u + v > 1.0 + kTolerance) return FALSE;
  const double t = Dot(e2, qvec) / det;
  // Hits behind the ray's start are dropped; a start lying on the triangle, t = 0, counts.
  if (t < 0.0) return FALSE;
  if (pU != nullptr) *pU = static_cast<float>(u);
  if (pV != nullptr) *pV = static_cast<float>(v);
  if (pDist != nullptr) *pDist = static_cast<float>(t);
  return TRUE;
}

// dwStride is the distance in bytes from one position to the next, so other vertex data may lie
// between them. With no vertices both corners are (0,0,0) and the call succeeds.
HRESULT WINAPI D3DXComputeBoundingBox(const D3DXVECTOR3* pFirstPosition, DWORD NumVertices,
                                      DWORD dwStride, D3DXVECTOR3* pMin, D3DXVECTOR3* pMax) {
  if (pFirstPosition == nullptr || pMin == nullptr || pMax == nullptr) return D3DERR_INVALIDCALL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(pFirstPosition);
  D3DXVECTOR3 lo(0, 0, 0), hi(0, 0, 0);
  for (DWORD i = 0; i < NumVertices; ++i) {
    float p[3];
    // Copied bytewise because a stride need not keep the floats aligned. The index is widened
    // first so that, with a 64-bit size_t, the offset does not wrap at 32 bits.
    std::memcpy(p, bytes + static_cast<std::size_t>(i) * dwStride, sizeof p);
    const D3DXVECTOR3 v(p[0], p[1], p[2]);
    // Starting from the first vertex keeps the origin out of the box: x values 5 to 7 give a
    // minimum of 5, not 0.
    if (i == 0) {
      lo = hi = v;
      continue;
    }
    // fmin and fmax return the other operand when one is NaN, so a NaN coordinate does not
    // displace a number already found.
    lo = D3DXVECTOR3(std::fmin(lo.x, v.x), std::fmin(lo.y, v.y), std::fmin(lo.z, v.z));
    hi = D3DXVECTOR3(std::fmax(hi.x, v.x), std::fmax(hi.y, v.y), std::fmax(hi.z, v.z));
  }
  *pMin = lo;
  *pMax = hi;
  return D3D_OK;
}
