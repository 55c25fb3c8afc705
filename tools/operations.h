// The operations that change a disk's filter stack, shared by both front ends: the command line,
// which opens the disk itself, and the control server, which has it open and serving.
//
// Each one keeps the crash protocol of stack.h: attach and detach mark their filter pending in the
// descriptor before they change anything and clear the mark last, so every interruption leaves a
// state that the same command finishes or undoes. Errors come back as one line of text naming the
// image and the filter; the front end prints or sends it.
#pragma once

#include "tools/stack.h"

#include <cstdint>
#include <string>

namespace tarvo::tools {

// A step that failed: what failed and the framework's status, for the front end to put in words
// (FailureText); or, with TARVO_SUCCESS, `text` says it all.
struct StepFailure {
   std::string what;
   TARVO_Status status = TARVO_SUCCESS;
   std::string text;
};

// Shreds every sidecar of `filter` of `image` (a path or a locator) that exists: each is
// overwritten with zeros, that is made durable, then it is removed. Only for sidecars whose key
// provably guards no data (see UndoAttach).
bool ShredSidecars(const std::string &image, const std::string &filter, std::string *error);
// True when the sidecar of (filter, key) of a path or a locator holds only zero bytes (one an
// interrupted attach created and sized before it wrote anything: no key was ever in it).
bool SidecarAllZero(const std::string &image, const std::string &filter, uint32_t key);
// Removes the sidecar of (filter, key); the error is the system's words.
bool RemoveSidecar(const std::string &image, const std::string &filter, uint32_t key,
                   std::string *error);
// `d` without the filter `name`.
Descriptor Without(const Descriptor &d, const std::string &name);
// How far the image's encryption sidecar records its conversion (0 with none).
uint64_t ConversionReached(const std::string &image);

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
// Undoes an attach that never finished (its filter is loaded but was never opened). No command
// opens a filter whose attach is pending, so the key in its sidecar never guarded any data: the
// filter's rollback destroys what it can open, the sidecars left are shredded, and the descriptor
// forgets the filter.
bool UndoAttach(Stack &stack, Filter *filter, const std::string &name, std::string *error);

// A detach, in its order: MarkDetach records it as pending before anything changes; the filter
// comes off (the filter's detach on the open disk, for delete when its key guards nothing, or a
// decrypt through StartDecrypt that the front end follows, then a flush and the close, which
// removes the encryption sidecar once the data it vouches for is durable); DropFilter clears the
// descriptor last. A detach stopped at any point is
// resumed by the same command, and once the sidecars are gone every command sees it as done.
bool MarkDetach(Stack &stack, const std::string &name, std::string *error);
// Removes `name` from the descriptor (written, its directory synced) and from stack.filters.
bool DropFilter(Stack &stack, const std::string &name, std::string *error);
// Starts the encryption filter's decrypting detach (TARVO_ASYNC: `completion` reports its end);
// a non-zero `chunkBytes` names the chunk size the decrypt begins with.
TARVO_Status StartDecrypt(Stack &stack, Filter *filter, uint64_t chunkBytes, ProgressFn progress,
                          CompletionFn completion);

// Reads the filter's properties into *current; with `changes`, sets them first (the filter
// replaces its whole list, so the unchanged ones go along), reads back what it kept and records
// that in the descriptor.
bool ApplyProperties(Stack &stack, Filter *filter, const std::string &name,
                     const PropertyItems &changes, Properties *current, StepFailure *failure);

// The private operation's code of a conversion name: 1 encrypt, 3 recrypt, 0 for anything else.
uint32_t ConversionCode(const std::string &op);
// Starts conversion `code` on the open disk (`chunkBytes` 0: the default chunk size; a resumed
// run keeps its own). TARVO_ASYNC: `completion` reports its end.
TARVO_Status StartConversion(Stack &stack, Filter *filter, uint32_t code, uint64_t chunkBytes,
                             ProgressFn progress, CompletionFn completion);

}  // namespace tarvo::tools
