// D3DX maths against hand-computed values: row vectors, v' = v * M.
#include <gtest/gtest.h>

#include <d3dx9.h>

#include <cmath>

namespace {

// Checks D3DX matrix, vector, intersection and bounding-box functions against results worked out
// by hand, without a device or state shared between tests. Most matrix checks send a point through
// Project and compare the outcome with ExpectNear, whose default tolerance of 1e-5 absorbs float
// rounding. Comparisons with == are kept for results that have to be exact, such as an aliased
// product or an output left alone on failure.
void ExpectNear(const D3DXVECTOR3& v, float x, float y, float z, float eps = 1e-5f) {
  EXPECT_NEAR(v.x, x, eps);
  EXPECT_NEAR(v.y, y, eps);
  EXPECT_NEAR(v.z, z, eps);
}

// D3DXVec3TransformCoord divides by w, so this serves projection matrices as well as affine ones,
// where w stays 1.
D3DXVECTOR3 Project(const D3DXVECTOR3& p, const D3DXMATRIX& m) {
  D3DXVECTOR3 out;
  D3DXVec3TransformCoord(&out, &p, &m);
  return out;
}

TEST(D3dxMathTest, MultiplyAppliesTheLeftMatrixFirstAndMayAlias) {
  D3DXMATRIX t, s;
  D3DXMatrixTranslation(&t, 1, 2, 3);
  D3DXMatrixScaling(&s, 2, 2, 2);
  D3DXMATRIX ts;
  D3DXMatrixMultiply(&ts, &t, &s);  // translate, then scale
  // (1, 1, 1) moves to (2, 3, 4) and doubles to (4, 6, 8); scaling first would give (3, 4, 5).
  ExpectNear(Project(D3DXVECTOR3(1, 1, 1), ts), 4, 6, 8);
  D3DXMatrixMultiply(&t, &t, &s);  // output aliases the first input
  EXPECT_TRUE(t == ts);
  // s is overwritten with the identity here, while t already holds the product, so the
  // multiplication must change nothing.
  EXPECT_TRUE(ts == D3DXMATRIX(t) * D3DXMATRIX(*D3DXMatrixIdentity(&s)));
  D3DXMATRIX id;
  D3DXMatrixIdentity(&id);
  EXPECT_TRUE(D3DXMatrixIsIdentity(&id));
  // The identity test has no tolerance: an offset of 1e-7 is enough to fail it.
  id._43 = 1e-7f;
  EXPECT_FALSE(D3DXMatrixIsIdentity(&id));
}

TEST(D3dxMathTest, RotationsTurnAxesTheDocumentedWay) {
  D3DXMATRIX r;
  // Positive quarter turns take y to z, z to x and x to y.
  ExpectNear(Project(D3DXVECTOR3(0, 1, 0), *D3DXMatrixRotationX(&r, D3DX_PI / 2)), 0, 0, 1);
  ExpectNear(Project(D3DXVECTOR3(0, 0, 1), *D3DXMatrixRotationY(&r, D3DX_PI / 2)), 1, 0, 0);
  ExpectNear(Project(D3DXVECTOR3(1, 0, 0), *D3DXMatrixRotationZ(&r, D3DX_PI / 2)), 0, 1, 0);
}

TEST(D3dxMathTest, CamerasMapPointsToTheExpectedNdc) {
  const D3DXVECTOR3 eye(1, 2, 10), at(1, 2, 0), up(0, 1, 0);
  D3DXMATRIX view, proj;
  D3DXMatrixLookAtRH(&view, &eye, &at, &up);
  // Right-handed: the camera looks down -z, so the target is at camera z = -10.
  ExpectNear(Project(at, view), 0, 0, -10);
  ExpectNear(Project(D3DXVECTOR3(2, 2, 0), view), 1, 0, -10);
  D3DXMatrixLookAtLH(&view, &eye, &at, &up);
  ExpectNear(Project(at, view), 0, 0, 10);
  ExpectNear(Project(D3DXVECTOR3(2, 2, 0), view), -1, 0, 10);  // x mirrored looking down -z

  // 90-degree field of view, aspect 2, near 1, far 11: z maps near -> 0, far -> 1.
  D3DXMatrixPerspectiveFovRH(&proj, D3DX_PI / 2, 2.0f, 1.0f, 11.0f);
  ExpectNear(Project(D3DXVECTOR3(0, 0, -1), proj), 0, 0, 0);
  ExpectNear(Project(D3DXVECTOR3(0, 0, -11), proj), 0, 0, 1);
  // At depth 2 the half height is 2 * tan(45) = 2 and the half width twice that, so x = 2 / 4 and
  // y = 1 / 2. Depth is far / (far - near) * (1 - near / 2) = 1.1 * 0.5 = 0.55.
  ExpectNear(Project(D3DXVECTOR3(2, 1, -2), proj), 0.5f, 0.5f, 11.0f / 10.0f * (1 - 1 / 2.0f));
  D3DXMatrixPerspectiveFovLH(&proj, D3DX_PI / 2, 1.0f, 1.0f, 11.0f);
  ExpectNear(Project(D3DXVECTOR3(1, -1, 2), proj), 0.5f, -0.5f, 11.0f / 10.0f * (1 - 1 / 2.0f));

  // Off-centre frustum l=-1, r=3, b=-1, t=1 at the near plane maps its corners to +-1.
  D3DXMatrixPerspectiveOffCenterRH(&proj, -1, 3, -1, 1, 1, 10);
  ExpectNear(Project(D3DXVECTOR3(3, 1, -1), proj), 1, 1, 0);
  // The frustum is twice as large at depth 2, with x from -2 to 6 and y from -2 to 2, so this
  // point is its lower left corner.
  ExpectNear(Project(D3DXVECTOR3(-2, -2, -2), proj), -1, -1, 10.0f / 9.0f * (1 - 1 / 2.0f));
  D3DXMatrixOrthoOffCenterRH(&proj, 0, 4, 0, 2, 1, 5);
  ExpectNear(Project(D3DXVECTOR3(4, 2, -1), proj), 1, 1, 0);
  // Without perspective depth is linear, and the far distance 5 maps to 1.
  ExpectNear(Project(D3DXVECTOR3(0, 0, -5), proj), -1, -1, 1);
}

TEST(D3dxMathTest, InverseAndSingularMatrices) {
  D3DXMATRIX m(2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 1, 2, 3, 1);
  D3DXMATRIX inv;
  float det = 0;
  ASSERT_EQ(D3DXMatrixInverse(&inv, &det, &m), &inv);
  // The translation in the bottom row adds nothing to the determinant, 2 * 4 * 8 = 64.
  EXPECT_FLOAT_EQ(det, 64.0f);
  ExpectNear(Project(Project(D3DXVECTOR3(3, -1, 5), m), inv), 3, -1, 5);
  // The second row is twice the first, so the determinant is 0. The inverse then returns null and
  // must not write to its output.
  D3DXMATRIX singular(1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  D3DXMATRIX untouched(m);
  EXPECT_EQ(D3DXMatrixInverse(&untouched, nullptr, &singular), nullptr);
  EXPECT_TRUE(untouched == m);
  D3DXMATRIX tr;
  D3DXMatrixTranspose(&tr, &m);
  // The x translation moves from _41 to _14.
  EXPECT_EQ(tr._14, 1.0f);
  EXPECT_EQ(tr._41, 0.0f);
}

TEST(D3dxMathTest, VectorTransformsAndNormalize) {
  D3DXMATRIX m(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.5f, 10, 20, 30, 1);  // w = 1 + z / 2
  const D3DXVECTOR3 p(2, 4, 2);
  D3DXVECTOR4 h;
  D3DXVec3Transform(&h, &p, &m);
  // (2 + 10, 4 + 20, 2 + 30, 1 + 2 * 0.5) = (12, 24, 32, 2); Project then halves it to (6, 12,
  // 16).
  EXPECT_EQ(h, D3DXVECTOR4(12, 24, 32, 2));
  ExpectNear(Project(p, m), 6, 12, 16);
  D3DXVECTOR3 n;
  D3DXVec3TransformNormal(&n, &p, &m);  // no translation, no division
  ExpectNear(n, 2, 4, 2);
  const D3DXVECTOR4 v4(1, 1, 1, 0);
  D3DXVec4Transform(&h, &v4, &m);
  // With w = 0 the translation row drops out, leaving w = 1 * 0.5.
  EXPECT_EQ(h, D3DXVECTOR4(1, 1, 1, 0.5f));
  D3DXVECTOR3 zero(0, 0, 0);
  // A zero vector has no direction and must come back as zero, not as NaN from 0 / 0.
  D3DXVec3Normalize(&n, &zero);
  ExpectNear(n, 0, 0, 0);
  const D3DXVECTOR3 a(3, 0, 4);
  D3DXVec3Normalize(&n, &a);
  ExpectNear(n, 0.6f, 0, 0.8f);
  EXPECT_FLOAT_EQ(D3DXVec3Length(&a), 5.0f);
  const D3DXVECTOR3 x(1, 0, 0), y(0, 1, 0);
  D3DXVec3Cross(&n, &x, &y);
  ExpectNear(n, 0, 0, 1);
  EXPECT_FLOAT_EQ(D3DXVec3Dot(&a, &x), 3.0f);
}

TEST(D3dxMathTest, IntersectTri) {
  const D3DXVECTOR3 p0(0, 0, 0), p1(4, 0, 0), p2(0, 4, 0);
  struct Case {
    const char* name;
    D3DXVECTOR3 pos, dir;
    bool hit;
    // u weighs p1 and v weighs p2: (1, 2) = 0.25 * (4, 0) + 0.5 * (0, 4). The point (3, 3) would
    // need u = v = 0.75, whose sum exceeds 1, so it is outside.
    float u, v, dist;
  } cases[] = {
      {"from the front", {1, 2, 5}, {0, 0, -1}, true, 0.25f, 0.5f, 5},
      {"from the back (no culling)", {1, 2, -5}, {0, 0, 1}, true, 0.25f, 0.5f, 5},
      {"non-unit direction scales dist", {1, 2, 5}, {0, 0, -2}, true, 0.25f, 0.5f, 2.5f},
      {"hit behind the origin", {1, 2, 5}, {0, 0, 1}, false, 0, 0, 0},
      {"outside the triangle", {3, 3, 5}, {0, 0, -1}, false, 0, 0, 0},
      {"parallel to the plane", {1, 1, 1}, {1, 0, 0}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float u = -1, v = -1, dist = -1;
    EXPECT_EQ(D3DXIntersectTri(&p0, &p1, &p2, &c.pos, &c.dir, &u, &v, &dist) != FALSE, c.hit);
    // The outputs are compared on a hit alone; the zeros in the miss rows are fillers.
    if (c.hit) {
      EXPECT_NEAR(u, c.u, 1e-6);
      EXPECT_NEAR(v, c.v, 1e-6);
      EXPECT_NEAR(dist, c.dist, 1e-5);
    }
  }
}

// Two triangles sharing the edge a-b, on opposite sides of it as the rays below see them: a
// ray aimed at a point of the edge crosses the seam and must hit one of them, while a ray aimed
// just outside the pair's outer edges, by a thousandth of an edge, hits neither.
TEST(D3dxMathTest, IntersectTriClosesSharedEdges) {
  // The second triangle is passed as b, a, d, so the shared edge runs the opposite way in it.
  // Rounding must not make both calls reject the same ray.
  const D3DXVECTOR3 a(-0.9f, 0.7f, 1), b(1, -0.2f, -1.8f), c(0.7f, 1.3f, 0.9f),
      d(-1.7f, 0.1f, 1.7f);
  int seamMisses = 0, outerHits = 0;
  for (int ex = -8; ex <= 8; ++ex)
    for (int ey = -8; ey <= 8; ++ey)
      for (int k = 1; k < 20; ++k) {
        // The eye sweeps a 17 by 17 grid from -4 to 4 at z = 10, and s runs from 0.05 to 0.95,
        // which keeps clear of the edge's end points.
        const D3DXVECTOR3 eye(0.5f * ex, 0.5f * ey, 10);
        const float s = k / 20.0f;
        const D3DXVECTOR3 seam = a + s * (b - a);
        const D3DXVECTOR3 toSeam = seam - eye;
        float u, v, dist;
        const bool first = D3DXIntersectTri(&a, &b, &c, &eye, &toSeam, &u, &v, &dist) != FALSE;
        const bool second = D3DXIntersectTri(&b, &a, &d, &eye, &toSeam, &u, &v, &dist) != FALSE;
        // A seam ray may hit both triangles; it counts as a gap when it hits neither.
        if (!first && !second) ++seamMisses;
        // Just beyond the outer edges a-c and b-d, pushed away from the shared edge.
        const D3DXVECTOR3 beyondAc = a + s * (c - a) + 1e-3f * (a - b);
        const D3DXVECTOR3 beyondBd = b + s * (d - b) + 1e-3f * (b - a);
        const D3DXVECTOR3 toAc = beyondAc - eye, toBd = beyondBd - eye;
        if (D3DXIntersectTri(&a, &b, &c, &eye, &toAc, &u, &v, &dist) ||
            D3DXIntersectTri(&b, &a, &d, &eye, &toBd, &u, &v, &dist))
          ++outerHits;
      }
  EXPECT_EQ(seamMisses, 0);
  EXPECT_EQ(outerHits, 0);
}

TEST(D3dxMathTest, ComputeBoundingBoxHonoursTheStride) {
  struct V {
    // Stepping by 12 bytes instead of sizeof(V) would read (99, -4, 5) as the second point and
    // raise hi.x to 99.
    float p[3];
    float pad;
  } v[3] = {{{1, -2, 3}, 99}, {{-4, 5, 0}, -99}, {{2, 2, -6}, 99}};
  D3DXVECTOR3 lo, hi;
  ASSERT_EQ(D3DXComputeBoundingBox(reinterpret_cast<const D3DXVECTOR3*>(v), 3, sizeof(V), &lo, &hi),
            D3D_OK);
  // The three minima come from three different vertices, and so do the maxima, so skipping one of
  // the points would show.
  ExpectNear(lo, -4, -2, -6);
  ExpectNear(hi, 2, 5, 3);
  EXPECT_EQ(D3DXComputeBoundingBox(nullptr, 3, sizeof(V), &lo, &hi), D3DERR_INVALIDCALL);
  EXPECT_EQ(
      D3DXComputeBoundingBox(reinterpret_cast<const D3DXVECTOR3*>(v), 3, sizeof(V), nullptr, &hi),
      D3DERR_INVALIDCALL);
}

}  // namespace
