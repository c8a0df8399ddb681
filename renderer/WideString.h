// UTF-16 strings shared by both platforms (WCHAR is 16-bit on each; wchar_t is not).
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace r3d {

using WString = std::basic_string<WCHAR>;
using WStringView = std::basic_string_view<WCHAR>;

// Widens ASCII text (the report's fixed messages and numbers).
inline WString WidenAscii(std::string_view text) { return WString(text.begin(), text.end()); }

}  // namespace r3d
