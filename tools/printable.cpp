// The one escape of outside text for the terminal (see printable.h).
#include "tools/printable.h"

#include <cstdint>
#include <cstdio>

namespace tarvo::tools {

namespace {

void
AppendHex(std::string *out, const char *prefix, unsigned value, int digits)
{
   char buf[16];
   snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
   *out += buf;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4 bytes) and its code point,
// or 0 when the bytes there are not one. ASCII is handled by the caller.
size_t
Utf8Sequence(std::string_view s, uint32_t *codePoint)
{
   auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
   unsigned char lead = byte(0);
   size_t length;
   uint32_t cp, min;
   if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
      min = 0x80;
   } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      min = 0x800;
   } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      min = 0x10000;
   } else {
      return 0;  // a continuation byte, an overlong lead (0xC0, 0xC1) or 0xF5 and above
   }
   if (s.size() < length) return 0;
   for (size_t i = 1; i < length; i++) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (byte(i) & 0x3F);
   }
   if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
   *codePoint = cp;
   return length;
}

}  // namespace

std::string
Printable(std::string_view text)
{
   std::string out;
   out.reserve(text.size());
   for (size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
         if (c == '\n')
            out += "\\n";
         else if (c == '\r')
            out += "\\r";
         else if (c == '\t')
            out += "\\t";
         else if (c < 0x20 || c == 0x7F)
            AppendHex(&out, "\\x", c, 2);
         else
            out += static_cast<char>(c);
         i++;
         continue;
      }
      uint32_t cp = 0;
      size_t length = Utf8Sequence(text.substr(i), &cp);
      if (length == 0) {
         AppendHex(&out, "\\x", c, 2);
         i++;
      } else if (cp <= 0x9F) {
         AppendHex(&out, "\\u", cp, 4);
         i += length;
      } else {
         out.append(text.substr(i, length));
         i += length;
      }
   }
   return out;
}

}  // namespace tarvo::tools
