// Library-wide state of 3D text and the per-frame helper the frame passes use.
#pragma once

#include <cstdint>

struct RenderContext;

namespace r3d {

// The lfWidth of the font of the most recent non-space glyph laid out, in any context of any
// renderer; 1 before any. Spaces advance by 0.3 times this value.
std::int32_t LastGlyphWidth();
// Test hook: puts LastGlyphWidth back to its value at load.
void ResetLastGlyphWidth();

// Marks every glyph of every group of `context` for a new world matrix, so that the next
// DrawText3D places them from the current scene's text records.
void MarkTextGlyphsDirty(RenderContext& context);

}  // namespace r3d
