R"hlsl(
// Soft shadow maps: the depth of the scene seen from a light, then a shadow factor per pixel of
// the camera view from 8 taps of that depth around the pixel's light-space position. The
// software device runs the same computations as the programs of ShadowEffect.cpp; a change
// here needs the same change there. (The raw-string lines around this text let the library
// carry the file as it stands.)

float4x4 g_mLightWorldView;
float4x4 g_mLightProj;
float4x4 g_mWorldView;
float4x4 g_mProj;
float4x4 g_mViewToLightProj;
float3 g_vLightPos;
float3 g_vLightDir;
float4 g_vLightAmbient = float4(0.3f, 0.3f, 0.3f, 1.0f);
int g_iSMWidth = 128;
int g_iSMHeight = 128;

texture g_txShadow;
sampler2D g_samShadow = sampler_state {
  Texture = <g_txShadow>;
  MinFilter = POINT;
  MagFilter = POINT;
  MipFilter = POINT;
  AddressU = CLAMP;
  AddressV = CLAMP;
};

float2 poissonDisk[8] = {
  float2(-0.94201624f, -0.39906216f), float2(0.94558609f, -0.76890725f),
  float2(-0.094184101f, -0.92938870f), float2(0.34495938f, 0.29387760f),
  float2(-0.91588581f, 0.45771432f), float2(-0.81544232f, -0.87912464f),
  float2(-0.38277543f, 0.27676845f), float2(0.97484398f, 0.75648379f)
};

void VertShadowMap(float4 iPos : POSITION, out float4 oPos : POSITION,
                   out float2 oDepth : TEXCOORD0) {
  oPos = mul(mul(iPos, g_mLightWorldView), g_mLightProj);
  oDepth = oPos.zw;
}

float4 PixShadowMap(float2 depth : TEXCOORD0) : COLOR {
  float d = depth.x / depth.y;
  return float4(d, d, d, d);
}

void VertShadow(float4 iPos : POSITION, float3 iNormal : NORMAL, out float4 oPos : POSITION,
                out float4 oLightPos : TEXCOORD0, out float4 oViewPos : TEXCOORD1,
                out float3 oNormal : TEXCOORD2) {
  float4 p = mul(iPos, g_mWorldView);
  oPos = mul(p, g_mProj);
  oLightPos = mul(p, g_mViewToLightProj);
  oViewPos = p;
  oNormal = normalize(mul(iNormal, (float3x3)g_mWorldView));
}

float4 PixShadow(float4 q : TEXCOORD0, float4 v : TEXCOORD1, float3 n : TEXCOORD2) : COLOR {
  float3 L = normalize(v.xyz - g_vLightPos);
  float facing = dot(-L, n);
  float2 uv = float2(0.5f * q.x / q.w + 0.5f, 1.0f - (0.5f * q.y / q.w + 0.5f));
  float depth = q.z / q.w;
  float lit = 0.0f;
  for (int k = 0; k < 8; ++k) {
    float s = tex2D(g_samShadow, uv + poissonDisk[k] * 0.001f).r;
    lit += (s + 0.0005f - depth >= 0.0f) ? 1.0f : 0.0f;
  }
  float visibility = lit * 0.125f;
  float3 colour = visibility * (1.0f - g_vLightAmbient.rgb) + g_vLightAmbient.rgb;
  if (facing <= 0.0f) colour = float3(1.0f, 1.0f, 1.0f);
  return float4(colour, 1.0f);
}

technique RenderSoftShadowMap {
  pass p0 {
    VertexShader = compile vs_1_1 VertShadowMap();
    PixelShader = compile ps_2_0 PixShadowMap();
  }
}

technique RenderSoftShadow {
  pass p0 {
    VertexShader = compile vs_1_1 VertShadow();
    PixelShader = compile ps_2_0 PixShadow();
  }
}
)hlsl"
