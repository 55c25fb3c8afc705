// A debugging aid: nothing in the plug-in calls it; developers add calls while chasing a fault.
#pragma once

#include "encryption/export.h"

#include <stdint.h>

extern "C" {

// Logs `length` bytes at buffer at TARVO_LOG_DEBUG, 16 bytes a line, each line prefixed with the
// offset of its first byte. A length of 0 logs nothing.
QUORVEL_EXPORT void QuorvelPrintHex(const void *buffer, uint32_t length);

}  // extern "C"
