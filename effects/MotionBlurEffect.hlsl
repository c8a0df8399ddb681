R"hlsl(
// Motion blur: a velocity image of the scene (how far each pixel moved on screen since the
// previous frame, in texture-coordinate units with y up), then a full-screen post-process that
// averages 12 samples of the composed frame along the longer of this frame's and the previous
// frame's velocity. The software device runs the same computations as the programs of
// MotionBlurEffect.cpp; a change here needs the same change there. (The raw-string lines
// around this text let the library carry the file as it stands.)

float4x4 mWorld;
float4x4 mWorldViewProjection;
float4x4 mWorldViewProjectionLast;

float PixelBlurConst = 1.0f;
float RenderTargetWidth;
float RenderTargetHeight;
float VelocityCapSq = 1.0f;
float ConvertToNonHomogeneous;

texture RenderTargetTexture;
texture CurFrameVelocityTexture;
texture LastFrameVelocityTexture;

sampler2D RenderTargetSampler = sampler_state {
  Texture = <RenderTargetTexture>;
  MinFilter = POINT;
  MagFilter = POINT;
  AddressU = CLAMP;
  AddressV = CLAMP;
};

sampler2D CurFramePixelVelSampler = sampler_state {
  Texture = <CurFrameVelocityTexture>;
  MinFilter = POINT;
  MagFilter = POINT;
  AddressU = CLAMP;
  AddressV = CLAMP;
};

sampler2D LastFramePixelVelSampler = sampler_state {
  Texture = <LastFrameVelocityTexture>;
  MinFilter = POINT;
  MagFilter = POINT;
  AddressU = CLAMP;
  AddressV = CLAMP;
};

void WorldWithVelocityVS(float4 iPos : POSITION, out float4 oPos : POSITION,
                         out float2 oVelocity : TEXCOORD1) {
  float4 k = mul(iPos, mWorldViewProjection);
  float4 l = mul(iPos, mWorldViewProjectionLast);
  oPos = k;
  oVelocity = (k.xy / k.w - l.xy / l.w) * 0.5f;
}

float4 WorldWithVelocityPS(float2 velocity : TEXCOORD1) : COLOR {
  return float4(velocity.x, velocity.y, 1.0f, 1.0f);
}

float4 PostProcessMotionBlurPS(float2 uv : TEXCOORD0) : COLOR {
  float2 cur = tex2D(CurFramePixelVelSampler, uv).xy;
  float2 last = tex2D(LastFramePixelVelSampler, uv).xy;
  float2 velocity = (dot(cur, cur) >= dot(last, last)) ? cur : last;
  // Texture y points down, velocity y up.
  float2 v = float2(velocity.x, -velocity.y) * PixelBlurConst;
  float3 sum = float3(0.0f, 0.0f, 0.0f);
  for (int j = 0; j < 12; ++j) {
    sum += tex2D(RenderTargetSampler, uv + v * (j / 12.0f)).rgb;
  }
  return float4(sum / 12.0f, 1.0f);
}

technique WorldWithVelocityTwoPasses {
  pass P0 {
    VertexShader = compile vs_2_0 WorldWithVelocityVS();
    PixelShader = compile ps_2_0 WorldWithVelocityPS();
  }
}

// The quad comes pre-transformed: no vertex shader.
technique PostProcessMotionBlur {
  pass P0 {
    VertexShader = NULL;
    PixelShader = compile ps_2_0 PostProcessMotionBlurPS();
  }
}
)hlsl"
