// Test and benchmark hooks of the Linux platform layer. Not part of Direct3D: only tests,
// benchmarks and the command-line tool include this header.
#pragma once

#include <d3d9.h>

namespace platform {

// Substitutes the capabilities that IDirect3D9::GetDeviceCaps reports and the highest
// multisample type CheckDeviceMultiSampleType accepts (0 = only D3DMULTISAMPLE_NONE), for
// every Direct3D object until ClearAdapterOverride. Devices created meanwhile report the same.
void SetAdapterOverride(const D3DCAPS9& caps, DWORD maxMultiSample);
void ClearAdapterOverride();
// The capabilities the software device really has.
D3DCAPS9 SoftwareDeviceCaps();

// After this call TestCooperativeLevel reports D3DERR_DEVICELOST `lostReports` times, then
// D3DERR_DEVICENOTRESET until a successful Reset.
void SimulateDeviceLoss(IDirect3DDevice9* device, UINT lostReports);

// Scales every Sleep and every finite wait time-out of the Win32 layer (1 = real time), so
// that tests of retry loops need not wait seconds. Values below 0 are treated as 0.
void SetTimeScale(double scale);
double GetTimeScale();

// Number of worker threads of the software device's pool; 0 restores one per hardware thread.
void SetWorkerCount(unsigned count);
unsigned GetWorkerCount();

// What the software device's deferred pipeline did, summed over every device since the last
// ResetPipelineCounters.
struct PipelineCounters {
  unsigned long long flushes;             // times queued work ran
  unsigned long long primitivesBinned;    // set-up triangles and rectangles placed in tile bins
  unsigned long long tilesRun;            // tiles that had work, over all flushes
  unsigned long long tilesPerWorker[64];  // the same by worker id (ids >= 63 share the last)
  // The most memory one flush held for queued work: vertex copies and results, set-up
  // primitives, planes and tile bins, and the lit vertex colours kept for later draws (the
  // surfaces themselves not included).
  unsigned long long peakQueueBytes;
  // Vertices whose lighting was copied from an earlier draw of the same vertices and inputs.
  unsigned long long litVerticesReused;
};
PipelineCounters GetPipelineCounters();
// Bytes the device resources of the process (surfaces, texture levels, vertex and index
// buffers) hold now: what a process's allocations beyond them are its working memory.
unsigned long long ResourceBytes();
void ResetPipelineCounters();

// Switches the pipeline's fast paths (whole-block and rectangle forms, early depth, span
// copies, cached pixel routines) off or on; every picture must stay the same.
void SetPipelineFastPaths(bool enabled);
// Lets pixel routines with an 8-lane (AVX2) form use it on CPUs that have AVX2, the default,
// or keeps them to their 4-lane forms; elsewhere the 4-lane forms run either way. Every
// picture must stay the same.
void SetPipelineWideLanes(bool enabled);
// When queued work runs on a flush thread of the device while the device's thread queues the
// next draws: never, when the pool has more than one worker and the process a processor
// beyond them (the default; without one the two threads would take turns on the workers'
// processors), or whenever the pool has more than one worker. Every picture stays the same.
enum class FlushOverlap { kNever, kSpareProcessor, kAlways };
void SetPipelineFlushOverlap(FlushOverlap mode);
// Lets routines with a 16-lane (AVX-512) form (pixel routines, the composition's span blend,
// clears) use it where wide lanes are on and the CPU
// has AVX-512, the default, or keeps them to their 8-lane forms. Every picture must stay the
// same.
void SetPipelineAvx512Lanes(bool enabled);

// Objects the application created on a device (directly or through D3DX) that are still
// alive; the device's own back buffer and automatic depth-stencil surface are not counted.
unsigned LiveResourceCount(IDirect3DDevice9* device);
// How many such objects were alive when the application last released a device's final
// reference (after the device dropped its own bindings): nonzero means a leak.
unsigned LeakedAtDeviceRelease();

}  // namespace platform
