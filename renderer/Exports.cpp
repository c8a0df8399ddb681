extern "C" int Allocate3DRenderer() { return 0; }
extern "C" int Release3DRenderer() { return 0; }
