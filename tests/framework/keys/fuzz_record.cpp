// Fuzz entry of the wrapped-key record parser: any bytes either are refused or parse into a
// record whose text parses back to the same record (what the disk keeps is what was read).
#include "framework/keys/keys.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   using namespace tarvo::keys;
   const std::string_view text(reinterpret_cast<const char *>(data), size);
   WrappedKey first;
   WrappedKey second;
   std::string error;
   if (ParseWrappedKey(text, &first, &error) != KeyStatus::kOk) {
      return 0;
   }
   const std::string again = SerializeWrappedKey(first);
   if (ParseWrappedKey(again, &second, &error) != KeyStatus::kOk ||
       SerializeWrappedKey(second) != again) {
      std::abort();
   }
   return 0;
}
