/*
 * Turns the command line into an Options record and lays those options over a scene file's
 * settings and camera. ParseCommandLine reads the command, looks each option up in the kOptions
 * table and lets the row's function check and store the value; checks that involve several options
 * wait until all arguments are read. Errors travel as strings, where an empty one means success,
 * and text taken from the user passes through Printable before it is returned by the parser.
 * ApplyOverrides and ApplyCameraOverrides run later, on the parsed options, and change only what
 * the user gave. FormatFrameName expands the frame number in an output pattern.
 */
#include "Cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "SceneLoader.h"

namespace render3d {

namespace {

// Accepts a decimal number only if it uses up the whole string and lies in lo..hi; "12x" stops at
// the x and fails. *out is untouched on failure.
bool ParseInt(const std::string& s, long lo, long hi, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol signals overflow through errno but never clears it, so a value left by an earlier call
  // would reject a good number.
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseFloat(const std::string& s, double lo, double hi, float* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The finite test is needed beside the range test: "nan" parses, and NaN compares false with
  // both bounds, so the range alone would let it through.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = static_cast<float>(v);
  return true;
}

// The position of the match in names becomes the enum value, so each caller's list must follow the
// order of its enum: "map" in {"none", "map", "stencil"} gives the value 1.
template <typename E>
bool ParseChoice(const std::string& s, std::initializer_list<const char*> names, E* out) {
  int i = 0;
  for (const char* n : names) {
    if (s == n) {
      *out = static_cast<E>(i);
      return true;
    }
    ++i;
  }
  return false;
}

// "X,Y,Z": three finite numbers.
bool ParseVector(const std::string& s, Vec3* out) {
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    // The third number runs to the end of the string, so "1,2,3,4" hands "3,4" to ParseFloat,
    // which refuses it at the comma. Components parsed before a failure are already written, which
    // is why callers pass a local.
    const size_t comma = k < 2 ? s.find(',', start) : s.size();
    if (comma == std::string::npos) return false;
    if (!ParseFloat(s.substr(start, comma - start), -1e30, 1e30, &(*out)[static_cast<size_t>(k)])) {
      return false;
    }
    start = comma + 1;
  }
  return true;
}

// "RRGGBB" or "RRGGBBAA", hexadecimal, an optional leading '#'.
bool ParseColor(std::string s, Vec4* out) {
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() != 6 && s.size() != 8) return false;
  // This check has to precede std::stoi, which throws when it finds no digits and would accept a
  // sign, as in "+1".
  if (s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  *out = {0, 0, 0, 1};
  // Each pair of digits is one channel: "FF800040" gives 1, 0.502, 0 and 0.251. With six digits
  // the loop ends after blue and alpha keeps its 1.
  for (size_t k = 0; k < s.size() / 2; ++k) {
    (*out)[k] = static_cast<float>(std::stoi(s.substr(2 * k, 2), nullptr, 16)) / 255.0f;
  }
  return true;
}

// The output's extension, lower-cased, from the name of frame 0.
std::string Extension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  // A dot before the last slash belongs to a directory, so "out.d/frame" has no extension.
  // Otherwise the dot is part of the result: "a/B.PNG" gives ".png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Parses one conversion starting at pattern[i] == '%'. Sets *width, *zero and the length.
bool ParseConversion(const std::string& p, size_t i, size_t* length, int* width, bool* zero) {
  // For "%04d" this finds the zero flag, width 4 and length 4, the length counting from the
  // percent sign to the d. The digit loop stops once the width reaches 100, so a long run of
  // digits can't overflow it, and widths above 12 are refused.
  size_t j = i + 1;
  *zero = j < p.size() && p[j] == '0';
  if (*zero) ++j;
  int w = 0;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9' && w < 100) w = w * 10 + (p[j++] - '0');
  if (j >= p.size() || p[j] != 'd' || w > 12) return false;
  *width = w;
  *length = j - i + 1;
  return true;
}

}  // namespace

// Expands the pattern for one frame, with "%%" as a literal percent sign. A pattern without a
// conversion is accepted and gives the same name for each frame; callers that need distinct names
// ask HasFrameConversion. On failure *error is set and *out may hold the part expanded so far.
bool FormatFrameName(const std::string& pattern, int frame, std::string* out, std::string* error) {
  out->clear();
  int conversions = 0;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      *out += pattern[i++];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      *out += '%';
      i += 2;
      continue;
    }
    size_t length;
    int width;
    bool zero;
    if (!ParseConversion(pattern, i, &length, &width, &zero)) {
      *error = "output pattern \"" + pattern +
               "\": expected %d, %Nd or %0Nd for the frame number (and %% for a percent sign)";
      return false;
    }
    if (++conversions > 1) {
      *error = "output pattern \"" + pattern + "\": expected one frame-number conversion";
      return false;
    }
    // The digits are made without the sign, which is added further down. Widening to long long
    // first keeps the negation defined for the smallest int.
    std::string digits = std::to_string(frame < 0 ? -static_cast<long long>(frame) : frame);
    const size_t signWidth = frame < 0 ? 1 : 0;
    // The width includes the sign, as in printf. Frame -7 becomes "-007" with %04d, the zeros
    // following the sign, and "  -7" with %4d, the spaces preceding it.
    if (digits.size() + signWidth < static_cast<size_t>(width)) {
      const std::string pad(static_cast<size_t>(width) - digits.size() - signWidth,
                            zero ? '0' : ' ');
      digits = zero ? pad + digits : digits;
      if (!zero) *out += pad;
    }
    if (frame < 0) *out += '-';
    *out += digits;
    i += length;
  }
  return true;
}

bool HasFrameConversion(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    // Both percent signs are skipped together; otherwise the second one in "%%d" would look like
    // the start of a conversion.
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t length;
    int width;
    bool zero;
    if (ParseConversion(pattern, i, &length, &width, &zero)) return true;
  }
  return false;
}

namespace {

// One command-line option: its spellings, the name of its value (null for a switch) and what it
// does with the value. Returns "" or the message for a bad value.
struct OptionRow {
  std::initializer_list<const char*> names;
  // Also shown in the message for a missing value. A leading '[' marks the value as optional, and
  // ParseCommandLine tests for that character.
  const char* value;
  // A plain function pointer, so the lambdas in the table can't capture anything; they work only
  // on the value and the Options they are given.
  std::string (*apply)(const std::string& value, Options* o);
};

// Quotes the user's value as it came; ParseCommandLine passes the finished message through
// Printable.
std::string Bad(const char* option, const std::string& expected, const std::string& found) {
  return std::string(option) + " expects " + expected + ", found \"" + found + "\"";
}

// A new option needs a row here and its text in HelpText, which is kept by hand. Each function
// stores into Options directly, so when an option is repeated the last one wins.
const OptionRow kOptions[] = {
    {{"-o", "--output"},
     "FILE",
     [](const std::string& v, Options* o) {
       o->output = v;
       return std::string();
     }},
    {{"--frames"},
     "A-B",
     [](const std::string& v, Options* o) {
       // The search starts at position 1 so that a leading minus is not taken for the separator:
       // "-5" stays one number and fails the lower bound of 0. "10-20" splits into 10 and 20, and
       // "7" serves as both first and last frame.
       const size_t dash = v.find('-', 1);
       const std::string first = dash == std::string::npos ? v : v.substr(0, dash);
       const std::string last = dash == std::string::npos ? v : v.substr(dash + 1);
       if (!ParseInt(first, 0, kMaxFrame, &o->firstFrame) ||
           !ParseInt(last, 0, kMaxFrame, &o->lastFrame) || o->lastFrame < o->firstFrame) {
         return Bad("--frames", "A-B (or A) with 0 <= A <= B <= " + std::to_string(kMaxFrame), v);
       }
       o->sequence = true;
       return std::string();
     }},
    {{"--step"},
     "N",
     [](const std::string& v, Options* o) {
       return ParseInt(v, 1, kMaxFrame, &o->step) ? "" : Bad("--step", "a whole number >= 1", v);
     }},
    {{"--overwrite"},
     nullptr,
     [](const std::string&, Options* o) {
       o->overwrite = true;
       return std::string();
     }},
    {{"-q", "--quiet"},
     nullptr,
     [](const std::string&, Options* o) {
       o->quiet = true;
       return std::string();
     }},
    {{"--strict"},
     nullptr,
     [](const std::string&, Options* o) {
       o->strict = true;
       return std::string();
     }},
    {{"--size"},
     "WxH",
     [](const std::string& v, Options* o) {
       const size_t x = v.find('x');
       // Both sides are parsed into locals first, so the stored size is never a new width beside
       // an old height.
       int w, h;
       if (x == std::string::npos || !ParseInt(v.substr(0, x), 1, kMaxPictureSide, &w) ||
           !ParseInt(v.substr(x + 1), 1, kMaxPictureSide, &h)) {
         return Bad("--size", "WxH with whole numbers of pixels", v);
       }
       o->width = w;
       o->height = h;
       return std::string();
     }},
    {{"--aa"},
     "0..4",
     [](const std::string& v, Options* o) {
       int n;
       if (!ParseInt(v, 0, 4, &n)) return Bad("--aa", "0..4", v);
       o->antiAlias = n;
       return std::string();
     }},
    {{"--shadows"},
     "MODE",
     [](const std::string& v, Options* o) {
       ShadowMode m;
       if (!ParseChoice(v, {"none", "map", "stencil"}, &m)) {
         return Bad("--shadows", "none, map or stencil", v);
       }
       o->shadows = m;
       return std::string();
     }},
    // The constant is optional: the parser takes the next argument only when it is a number.
    {{"--motion-blur"},
     "[CONST]",
     [](const std::string& v, Options* o) {
       // The value is empty when the option stands alone; the constant is then 1. Storing it is
       // also what switches motion blur on in ApplyOverrides.
       float k = 1.0f;
       if (!v.empty() && !ParseFloat(v, 0.0, 1000.0, &k)) return Bad("--motion-blur", "0..1000", v);
       o->motionBlurConst = k;
       return std::string();
     }},
    {{"--stereo"},
     "MODE",
     [](const std::string& v, Options* o) {
       StereoMode m;
       if (!ParseChoice(v, {"off", "parallel", "offaxis", "converging"}, &m)) {
         return Bad("--stereo", "off, parallel, offaxis or converging", v);
       }
       o->stereo = m;
       return std::string();
     }},
    {{"--layout"},
     "LAYOUT",
     [](const std::string& v, Options* o) {
       StereoLayout l;
       if (!ParseChoice(v, {"side-by-side", "anaglyph", "left", "right"}, &l)) {
         return Bad("--layout", "side-by-side, anaglyph, left or right", v);
       }
       o->layout = l;
       return std::string();
     }},
    {{"--eye-separation"},
     "S",
     [](const std::string& v, Options* o) {
       float s;
       if (!ParseFloat(v, 0.0, 10.0, &s)) return Bad("--eye-separation", "a number in 0..10", v);
       o->eyeSeparation = s;
       return std::string();
     }},
    {{"--background"},
     "FILE",
     [](const std::string& v, Options* o) {
       o->background = v;
       return std::string();
     }},
    {{"--transparent"},
     nullptr,
     [](const std::string&, Options* o) {
       o->transparent = true;
       return std::string();
     }},
    {{"--camera"},
     "NAME",
     [](const std::string& v, Options* o) {
       o->camera = v;
       return std::string();
     }},
    {{"--raw"},
     "rgba|bgra",
     [](const std::string& v, Options* o) {
       if (v == "rgba") {
         o->raw = OutputFormat::kRawRgba;
       } else if (v == "bgra") {
         o->raw = OutputFormat::kRawBgra;
       } else {
         return Bad("--raw", "rgba or bgra", v);
       }
       return std::string();
     }},
    {{"--quality"},
     "1..100",
     [](const std::string& v, Options* o) {
       int q;
       if (!ParseInt(v, 1, 100, &q)) return Bad("--quality", "a JPEG quality in 1..100", v);
       o->quality = q;
       return std::string();
     }},
    {{"--fps"},
     "RATE",
     [](const std::string& v, Options* o) {
       float f;
       if (!ParseFloat(v, 0.001, 1000.0, &f) || f <= 0) {
         return Bad("--fps", "frames per second in 0.001..1000", v);
       }
       o->fps = f;
       return std::string();
     }},
    {{"--shard"},
     "I/N",
     [](const std::string& v, Options* o) {
       Shard shard;
       if (!ParseShard(v, &shard)) {
         // The value is escaped here and again with the whole message. The second pass changes
         // nothing, since Printable leaves its own output, backslashes included, as it is.
         return "--shard expects I/N with 0 <= I < N <= " + std::to_string(kMaxShards) +
                ", found \"" + Printable(v) + "\"";
       }
       o->shard = shard;
       return std::string();
     }},
    {{"--animation"},
     "INDEX|NAME",
     [](const std::string& v, Options* o) {
       o->animation = v;
       return std::string();
     }},
    {{"--background-color"},
     "RRGGBB[AA]",
     [](const std::string& v, Options* o) {
       Vec4 c;
       if (!ParseColor(v, &c)) return Bad("--background-color", "RRGGBB or RRGGBBAA (hex)", v);
       o->backgroundColor = c;
       return std::string();
     }},
    {{"--eye"},
     "X,Y,Z",
     [](const std::string& v, Options* o) {
       Vec3 p;
       if (!ParseVector(v, &p)) return Bad("--eye", "X,Y,Z", v);
       o->eye = p;
       return std::string();
     }},
    {{"--target"},
     "X,Y,Z",
     [](const std::string& v, Options* o) {
       Vec3 p;
       if (!ParseVector(v, &p)) return Bad("--target", "X,Y,Z", v);
       o->target = p;
       return std::string();
     }},
    {{"--up"},
     "X,Y,Z",
     [](const std::string& v, Options* o) {
       Vec3 p;
       // The test is on the squared length in float, so it also refuses vectors too short to be
       // squared, such as 1e-30 in each component.
       if (!ParseVector(v, &p) || p[0] * p[0] + p[1] * p[1] + p[2] * p[2] == 0.0f) {
         return Bad("--up", "X,Y,Z, not zero", v);
       }
       o->up = p;
       return std::string();
     }},
    {{"--fov"},
     "DEG",
     [](const std::string& v, Options* o) {
       float f;
       if (!ParseFloat(v, 0.01, 179.0, &f)) return Bad("--fov", "degrees in 0.01..179", v);
       o->fov = f;
       return std::string();
     }},
    {{"--orbit"},
     "N",
     [](const std::string& v, Options* o) {
       int n;
       if (!ParseInt(v, 1, kMaxFrame, &n)) return Bad("--orbit", "a number of frames >= 1", v);
       o->orbit = n;
       return std::string();
     }},
    {{"--swap-eyes"},
     nullptr,
     [](const std::string&, Options* o) {
       o->swapEyes = true;
       return std::string();
     }},
    {{"--json"},
     nullptr,
     [](const std::string&, Options* o) {
       o->json = true;
       return std::string();
     }},
    {{"-v", "--verbose"},
     nullptr,
     [](const std::string&, Options* o) {
       o->verbose = true;
       return std::string();
     }},
    {{"--threads"},
     "N",
     [](const std::string& v, Options* o) {
       int n;
       if (!ParseInt(v, 1, 4096, &n)) return Bad("--threads", "a whole number in 1..4096", v);
       o->threads = n;
       return std::string();
     }},
};

// Matches the full spelling only, so neither abbreviations nor the form --size=640x360 are found.
// The result points into the static table and stays valid.
const OptionRow* FindOption(const std::string& name) {
  for (const OptionRow& row : kOptions) {
    for (const char* n : row.names) {
      if (name == n) return &row;
    }
  }
  return nullptr;
}

}  // namespace

namespace {

// What render needs beyond single options: an output, its format, and options that fit it.
std::string CheckRenderOptions(Options* o) {
  if (o->output.empty()) return "render expects -o OUT.png (or -o - for standard output)";
  if (o->verbose && o->quiet) return "--verbose and --quiet exclude each other";
  // An orbit of N frames is numbered from 0, so --orbit 36 allows --frames up to 35.
  if (o->orbit && o->sequence && o->lastFrame >= *o->orbit) {
    return "--frames selects frames of the orbit, 0-" + std::to_string(*o->orbit - 1);
  }
  o->toStdout = o->output == "-";
  if (o->toStdout) {
    o->format = o->raw.value_or(OutputFormat::kPng);
  } else {
    if (o->raw) return "--raw writes to standard output: use -o -";
    // A single frame, as from --frames 5-5 or --orbit 1, may use a plain file name; several frames
    // written to one name would replace each other.
    const bool range = (o->sequence && o->lastFrame > o->firstFrame) || (o->orbit && *o->orbit > 1);
    // Expanding the pattern for frame 0 both validates it and gives a real name to take the
    // extension from: "f%04d.png" becomes "f0000.png". HasFrameConversion passes over malformed
    // conversions without a word, so it has to come after this check.
    std::string probe, err;
    if (!FormatFrameName(o->output, 0, &probe, &err)) return Printable(err);
    if (range && !HasFrameConversion(o->output)) {
      return "a frame range needs a frame number in the output name, e.g. 'frames/f%04d.png'";
    }
    const std::string ext = Extension(probe);
    if (ext == ".png") {
      o->format = OutputFormat::kPng;
    } else if (ext == ".jpg" || ext == ".jpeg") {
      o->format = OutputFormat::kJpeg;
    } else {
      return "cannot write \"" + Printable(probe) +
             "\": the output's extension chooses the format: .png, .jpg or .jpeg (or -o - for "
             "standard output)";
    }
  }
  // These two checks need the format settled above. Standard output is never JPEG, so --quality is
  // refused there too.
  if (o->quality && o->format != OutputFormat::kJpeg) return "--quality is for JPEG output";
  if (o->format == OutputFormat::kJpeg && o->transparent) {
    return "JPEG has no alpha channel: --transparent needs PNG or raw output";
  }
  return "";
}

}  // namespace

// Returns an empty string on success, otherwise the message to show. *o is reset first, so nothing
// survives from an earlier call. The help and version commands return at once, without the checks
// for a scene or an output.
std::string ParseCommandLine(const std::vector<std::string>& args, Options* o) {
  *o = Options{};
  if (args.empty()) return "expected a command (render, info, caps); see render3d --help";
  size_t i = 0;
  const std::string& cmd = args[i++];
  if (cmd == "render") {
    o->command = Command::kRender;
  } else if (cmd == "info") {
    o->command = Command::kInfo;
  } else if (cmd == "caps") {
    o->command = Command::kCaps;
  } else if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    o->command = Command::kHelp;
    return "";
  } else if (cmd == "--version") {
    o->command = Command::kVersion;
    return "";
  } else {
    return "unknown command \"" + Printable(cmd) + "\"; expected render, info or caps";
  }
  while (i < args.size()) {
    const std::string a = args[i++];
    // Help asked for after the command ends parsing at once, even if a faulty argument follows;
    // one that comes earlier has already been reported.
    if (a == "--help" || a == "-h") {
      o->command = Command::kHelp;
      return "";
    }
    if (const OptionRow* row = FindOption(a)) {
      std::string value;
      if (row->value != nullptr && row->value[0] == '[') {
        float unused;
        // The argument is taken if it is a number at all, within very wide limits, and the row's
        // function then checks the real range. So "--motion-blur 2000" is reported as a bad
        // constant, while in "--motion-blur scene.json" the name is left to become the scene.
        if (i < args.size() && ParseFloat(args[i], -1e30, 1e30, &unused)) value = args[i++];
      } else if (row->value != nullptr) {
        if (i >= args.size()) return a + " expects a value (" + row->value + ")";
        // The next argument is taken whatever it looks like, which lets "-o -" and "--eye -3,2,7"
        // work.
        value = args[i++];
      }
      const std::string error = row->apply(value, o);
      if (!error.empty()) return Printable(error);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return "unknown option \"" + Printable(a) + "\"; see render3d --help";
    } else if (o->scene.empty() && o->command != Command::kCaps) {
      o->scene = a;
    } else {
      return "unexpected argument \"" + Printable(a) + "\"";
    }
  }
  // Conditions between options are tested only here, so --shard may stand before the --frames it
  // depends on.
  if (o->command != Command::kCaps && o->scene.empty()) return "expected a scene file";
  if (o->json && o->command != Command::kInfo) return "--json is an option of info";
  if (o->shard && !o->sequence) return "--shard needs the range it shares: --frames A-B";
  if (o->command == Command::kRender) return CheckRenderOptions(o);
  return "";
}

// Makes text fit for a terminal: control bytes and bytes that fail the UTF-8 checks below become
// \x and two hex digits, so an escape byte comes out as the four characters \x1b. Other text is
// copied unchanged.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence passes unless it encodes a C1 control (U+0080..U+009F);
    // any other byte is escaped, so that no terminal reads it as a control sequence.
    const int length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 would exceed
    // U+10FFFF. The length test also keeps the loop below from reading past the end of a truncated
    // sequence.
    bool valid =
        length > 0 && c >= 0xC2 && c <= 0xF4 && i + static_cast<size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + static_cast<size_t>(k)]) & 0xC0) == 0x80;
    }
    // C2 80 to C2 9F encode the C1 controls; C2 A0, the no-break space, is the first that passes.
    if (valid && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) valid = false;
    if (!valid) {
      // Only the lead byte is escaped and skipped, and the following bytes are judged afresh: C3
      // followed by 'A' gives \xc3 and then a plain A.
      escape(c);
      ++i;
      continue;
    }
    out.append(text, i, static_cast<size_t>(length));
    i += static_cast<size_t>(length);
  }
  return out;
}

// Returns a copy of the file's settings in which only the options actually given are replaced. The
// switches for transparency and motion blur can turn a setting on but not off.
Settings ApplyOverrides(const Settings& file, const Options& o) {
  Settings s = file;
  if (o.width) s.width = *o.width;
  if (o.height) s.height = *o.height;
  if (o.antiAlias) s.antiAlias = *o.antiAlias;
  if (o.shadows) s.shadows = *o.shadows;
  if (o.motionBlurConst) {
    s.motionBlur = true;
    s.motionBlurConst = *o.motionBlurConst;
  }
  if (o.stereo) s.stereo = *o.stereo;
  if (o.layout) s.layout = *o.layout;
  if (o.eyeSeparation) s.eyeSeparation = *o.eyeSeparation;
  if (o.background) s.background = *o.background;
  if (o.transparent) s.transparent = true;
  if (o.camera) s.camera = *o.camera;
  if (o.backgroundColor) s.backgroundColor = *o.backgroundColor;
  // Has to follow the eye-separation override so that the final value changes sign: with
  // --eye-separation 0.5 and --swap-eyes the result is -0.5, whatever the file says.
  if (o.swapEyes) s.eyeSeparation = -s.eyeSeparation;
  return s;
}

// Changes the camera in place and then checks the combination, since an eye from the command line
// may coincide with a target from the scene. On an error the camera has already been changed.
std::string ApplyCameraOverrides(const Options& o, Camera* c) {
  if (o.eye) c->eye = *o.eye;
  if (o.target) c->target = *o.target;
  if (o.up) c->up = *o.up;
  if (o.fov) c->fovDegrees = *o.fov;
  const Vec3 d{c->target[0] - c->eye[0], c->target[1] - c->eye[1], c->target[2] - c->eye[2]};
  if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] == 0.0f) {
    return "--eye and --target: the eye is on the target";
  }
  // The cross product of view direction and up, which is zero when the two are parallel. Looking
  // straight down, (0, -1, 0), with up (0, 1, 0) gives (0, 0, 0) and is refused; looking along (0,
  // 0, -1) gives (1, 0, 0). Only an exact zero fails.
  const Vec3 x{d[1] * c->up[2] - d[2] * c->up[1], d[2] * c->up[0] - d[0] * c->up[2],
               d[0] * c->up[1] - d[1] * c->up[0]};
  if (x[0] * x[0] + x[1] * x[1] + x[2] * x[2] == 0.0f) {
    return "--up: the up vector is along the view from the eye to the target; give another with "
           "--up X,Y,Z";
  }
  return "";
}

// The text starts directly after the opening parenthesis because a line break there would be
// printed as an empty first line.
std::string HelpText() {
  return R"(render3d: renders scene files and glTF 2.0 models to PNG or JPEG, or to a pipe

Usage:
  render3d render SCENE -o OUT.png [options]
  render3d render SCENE -o 'frames/f%04d.png' --frames A-B [--step N] [options]
  render3d render SCENE -o - [--raw rgba|bgra] [--frames A-B] [options] | ENCODER
  render3d info SCENE [--json]
  render3d caps [--size WxH]
  render3d --help | --version

SCENE is a JSON scene file (see docs/scene-format.md) or a .gltf / .glb model.

Options (they override the scene file's "render" settings):
  -o, --output FILE      output picture, .png or .jpg/.jpeg; for a frame range a pattern with
                         %d, %4d or %04d; - streams the frames to standard output
  --raw rgba|bgra        with -o -: raw frames of exactly width x height x 4 bytes
  --quality 1..100       JPEG quality (default 90)
  --fps RATE             the sequence's frame rate (default 24)
  --frames A-B           render frames A to B (or a single frame A); frames already written
                         are skipped unless --overwrite
  --step N               render every Nth frame of the range (default 1)
  --shard I/N            render only share I (0 to N-1) of N contiguous shares of the range,
                         as render farms do: the N shares render every frame exactly once
  --overwrite            rewrite frames that exist already
  --size WxH             picture size, each side at most the device's largest texture side
                         (render3d caps)
  --aa 0..4              anti-aliasing level: 1, 2, 4, 8 or 16 passes
  --shadows MODE         none, map (soft shadow maps) or stencil (shadow volumes)
  --motion-blur [CONST]  motion blur, optionally with its blur constant (default 1)
  --stereo MODE          off, parallel, offaxis or converging
  --layout LAYOUT        side-by-side, anaglyph, left or right (stereo output)
  --eye-separation S     stereo eye separation, 0..10
  --swap-eyes            the eyes change places (anaglyph: first eye cyan, second red)
  --background FILE      image drawn behind the scene
  --background-color RRGGBB[AA]  colour behind the scene
  --transparent          keep the alpha channel (transparent background, straight alpha)
  --camera NAME          the scene camera to render from (default: the first)
  --eye X,Y,Z            camera position
  --target X,Y,Z         the point the camera looks at
  --up X,Y,Z             the camera's up direction
  --fov DEG              the camera's field of view
  --orbit N              a turntable of N frames about the target's up axis
  --threads N            use at most N processor cores
  --fps F                frames per second of the sequence and of glTF animations (default 24)
  --animation INDEX|NAME the glTF animation played (default the first)
  --strict               a texture that cannot be used is an error, not a warning
  -v, --verbose          timings per frame and the device's workers
  -q, --quiet            no progress, summary or notes

Exit codes: 0 every frame written; 1 rendering or writing failed; 2 bad command line or
input (nothing written); 130 / 143 stopped by SIGINT (Ctrl-C) / SIGTERM (the frames finished so
far are complete, no temporary file is left).
)";
}

}  // namespace render3d
