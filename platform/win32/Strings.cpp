// Code-page conversion. The ANSI code page of this platform is UTF-8, so CP_ACP and CP_UTF8 are
// the same conversion between UTF-8 and UTF-16.
#include <windows.h>

#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i..n); advances i. Returns false for a malformed sequence
// (overlong, surrogate, beyond U+10FFFF or truncated), consuming one byte of it.
bool DecodeUtf8(const unsigned char* s, int n, int& i, char32_t& out) {
  const unsigned char lead = s[i];
  if (lead < 0x80) {
    out = lead;
    ++i;
    return true;
  }
  int extra;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    minimum = 0x80;
    out = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    minimum = 0x800;
    out = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    minimum = 0x10000;
    out = lead & 0x07;
  } else {
    // A continuation byte without a lead (80 to BF), or F8 and above, which start no sequence.
    ++i;
    return false;
  }
  // i + extra is the index of the last byte needed. With i = 0, extra = 2 and n = 2, index 2 is
  // already outside the input.
  if (i + extra >= n) {  // truncated
    ++i;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) {
      // Skip the lead alone, so that the byte that broke the sequence is decoded afresh: E2 41 42
      // yields one failure, then A and B.
      ++i;
      return false;
    }
    // Each continuation byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC.
    out = (out << 6) | (s[i + k] & 0x3F);
  }
  if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += extra + 1;
  return true;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (CodePage != CP_ACP && CodePage != CP_UTF8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // An explicit length of 0 is refused. Accepted input therefore yields at least one unit, and a
  // return of 0 is always an error.
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // -1: the string is NUL-terminated and the terminator is converted (and counted) too.
  const int length =
      cbMultiByte == -1 ? static_cast<int>(std::strlen(lpMultiByteStr)) + 1 : cbMultiByte;
  const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  int written = 0;
  // Stores one unit and counts it. Without a buffer it only counts, so measuring and converting
  // follow the same path and agree on the length.
  auto put = [&](char16_t unit) -> bool {
    if (cchWideChar > 0) {
      if (written >= cchWideChar) return false;
      lpWideCharStr[written] = unit;
    }
    ++written;
    return true;
  };
  for (int i = 0; i < length;) {
    char32_t code;
    if (!DecodeUtf8(bytes, length, i, code)) {
      if ((dwFlags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      // One replacement for each byte that DecodeUtf8 skips, so a damaged sequence may produce
      // several.
      code = kReplacement;
    }
    bool fits;
    if (code >= 0x10000) {
      // Splits the 20 bits left after the subtraction into a surrogate pair: U+1F600 leaves
      // 0xF600, which gives D83D and DE00.
      code -= 0x10000;
      fits = put(static_cast<char16_t>(0xD800 + (code >> 10))) &&
             put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      fits = put(static_cast<char16_t>(code));
    }
    if (!fits) {
      // The units that did fit are already in the buffer, perhaps ending in half a pair, so the
      // caller must discard them.
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  }
  return written;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
  // UTF-8 can encode any code point, so a default character has no use here; asking for one, or
  // for the used-default flag, is an error.
  if ((CodePage != CP_ACP && CodePage != CP_UTF8) || dwFlags != 0 || lpDefaultChar != nullptr ||
      lpUsedDefaultChar != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int length = cchWideChar;
  if (length == -1) {
    length = 0;
    while (lpWideCharStr[length] != 0) ++length;
    // Counts the terminator too, so the output is terminated as well.
    ++length;
  }
  int written = 0;
  auto put = [&](unsigned value) -> bool {
    if (cbMultiByte > 0) {
      if (written >= cbMultiByte) return false;
      lpMultiByteStr[written] = static_cast<char>(value);
    }
    ++written;
    return true;
  };
  for (int i = 0; i < length; ++i) {
    char32_t code = lpWideCharStr[i];
    // The bound on i + 1 comes before the read of the next unit; a high surrogate at the very end
    // falls through to the unpaired case.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < length && lpWideCharStr[i + 1] >= 0xDC00 &&
        lpWideCharStr[i + 1] <= 0xDFFF) {
      // Joins the ten low bits of each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra increment skips the second half.
      code = 0x10000 + ((code - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;  // an unpaired surrogate
    }
    bool fits;
    if (code < 0x80) {
      fits = put(code);
    } else if (code < 0x800) {
      // The lead byte's top bits tell the length, and each following byte carries six bits. In the
      // three-byte form below, U+20AC becomes E2 82 AC.
      fits = put(0xC0 | (code >> 6)) && put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      fits =
          put(0xE0 | (code >> 12)) && put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    } else {
      fits = put(0xF0 | (code >> 18)) && put(0x80 | ((code >> 12) & 0x3F)) &&
             put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    }
    if (!fits) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  }
  return written;
}
