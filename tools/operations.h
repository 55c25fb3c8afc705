// The operations that change a disk's filter stack, shared by both front ends: the command line,
// which opens the disk itself, and the control server, which has it open and serving.
//
// Each one keeps the crash protocol of stack.h: attach and detach mark their filter pending in the
// descriptor before they change anything and clear the mark last, so every interruption leaves a
// state that the same command finishes or undoes. Errors come back as one line of text naming the
// image and the filter; the front end prints or sends it.
#pragma once

#include "tools/stack.h"

#include <string>

namespace tarvo::tools {

// Why `name` cannot be attached to `stack` as it stands ("" when it can): it is attached already,
// a detach of it was interrupted, --new (`isNew`) was given for an image that holds data, or the
// image's size is one the encryption filter cannot cover.
std::string AttachRefusal(const Stack &stack, const std::string &name, bool isNew);

// Attaches `filter` (loaded, named `name`, not in the stack) to the closed disk of `stack` with
// `props` (the encryption filter's default of AllowCleartextFilters is stated when not given):
// the descriptor records the attach as pending, the filter's attach runs, then the descriptor
// lists the filter. A failure undoes what it can and leaves the pending mark where a sidecar
// remains, so that the next attach undoes it. On success the filter is in stack.filters and
// stack.descriptor, and *props holds what was recorded.
bool AttachFilter(Stack &stack, Filter *filter, const std::string &name, PropertyItems *props,
                  bool isNew, std::string *error);

}  // namespace tarvo::tools
