// Text that came from outside the tool (a descriptor, a sidecar, a control server, /proc), made
// safe to print on a terminal.
//
// Such text may hold bytes a terminal acts on: an escape sequence retitles or recolours it, a
// carriage return or a line feed forges a line the tool never wrote. Every human-readable line
// that carries outside text passes that text through Printable first; JSON output needs no
// such pass, since the JSON writer escapes control characters itself.
//
// What is escaped, and how (every escape is ASCII, and the output is valid UTF-8):
//   C0 controls (0x00-0x1F)        \n \r \t for those three, \xHH for the others (ESC is \x1b)
//   DEL (0x7F)                     \x7f
//   C1 controls (U+0080-U+009F)    \u0080 ... \u009f
//   bytes that are not UTF-8       \xHH, one per byte (a lone 0x9b, the 8-bit CSI, included):
//                                  stray continuation bytes, overlong forms, surrogates, code
//                                  points above U+10FFFF and sequences cut short
// Every other character, non-ASCII letters and the backslash included, is kept as it is. So the
// escape is idempotent: text escaped once passes unchanged, and a message that carries escaped
// parts may be escaped again as a whole (the tool's error line does that) without doubling them.
// The price is that a literal "\x1b" in the input reads like an escaped ESC; it is harmless text.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::tools {

std::string Printable(std::string_view text);

}  // namespace tarvo::tools
