// QuorvelPrintHex: a hex dump of a buffer through the framework's log, for debugging.
#include "encryption/hexdump.h"

#include "host/tarvo.h"

#include <stdio.h>

void
QuorvelPrintHex(const void *buffer, uint32_t length)
{
   const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
   char line[64];
   int used = 0;

   for (uint32_t i = 0; i < length; i++) {
      if (i % 16 == 0) {
         used = snprintf(line, sizeof line, "%02x:", i);
      }
      used += snprintf(line + used, sizeof line - used, " %02x", bytes[i]);
      if (i % 16 == 15 || i + 1 == length) {
         TARVO_Log(TARVO_LOG_DEBUG, "%s: %s\n", __func__, line);
      }
   }
}
