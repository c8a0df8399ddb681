// Softens a finished frame vertically where a mask allows it.
#pragma once

namespace r3d {

// Averages each pixel with its vertical neighbours (three rows, two at the edges): colour over
// the neighbours that are not fully transparent, alpha over the whole window. Pixels whose
// mask byte (the first of each 4-byte mask pixel, rows back to back) is 255 keep their value.
// Changes `image` (rows `stride` bytes apart) in place. False for null buffers or when the
// working storage cannot be allocated.
bool SmoothVertically(unsigned char* image, int width, int height, int stride,
                      const unsigned char* mask);

}  // namespace r3d
