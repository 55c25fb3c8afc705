// The stack-changing operations of both front ends (see operations.h).
#include "tools/operations.h"

#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarvo::tools {

namespace {

bool
ImageHasData(const std::string &image)
{
   std::string ignored;
   if (IsRbdLocator(image)) {
      bool used = false;
      // Unknown counts as data: a new disk then refuses rather than take data for unused space.
      if (RbdUsedExtents(image, nullptr, [&](uint64_t, uint64_t) { used = true; }, &ignored) !=
          TARVO_SUCCESS)
         return true;
      return used;
   }
   int fd = OpenRegularForRead(image, &ignored);
   if (fd < 0) return false;
   off_t data = lseek(fd, 0, SEEK_DATA);
   close(fd);
   return data >= 0;
}

}  // namespace

std::string
AttachRefusal(const Stack &stack, const std::string &name, bool isNew)
{
   const std::string &image = stack.image;
   const FilterEntry *entry = stack.descriptor.Find(name);
   if (entry != nullptr && entry->pending.empty()) return image + ": filter " + name + ": attached already";
   if (entry != nullptr && entry->pending == kPendingDetach) {
      return image + ": filter " + name + ": a detach of it was interrupted; run 'tarvo detach " +
             image + " " + name + "' to finish it first";
   }
   if (isNew && ImageHasData(stack.path))
      return image + ": filter " + name + ": --new given but the image holds data";
   if (name == kEncryptionFilter && stack.disk->Capacity() % TARVO_BLOCK_SIZE != 0) {
      return image + ": filter " + name + ": the image's size " +
             std::to_string(stack.disk->Capacity()) +
             " is not a multiple of 512; the filter encrypts whole 512-byte blocks, so resize the "
             "image to a multiple of 512 first";
   }
   return "";
}

bool
AttachFilter(Stack &stack, Filter *filter, const std::string &name, PropertyItems *props,
             bool isNew, std::string *error)
{
   if (name == kEncryptionFilter) {
      bool given = false;
      for (const auto &p : *props) given |= p.first == "AllowCleartextFilters";
      // The filter's default, stated: without it the filter logs an error about a missing property.
      if (!given) props->emplace_back("AllowCleartextFilters", "False");
   }
   // Recorded before the filter makes anything, so an interrupted attach is known for what it is.
   Descriptor final = stack.descriptor;
   final.filters.push_back({name, *props, ""});
   Descriptor marked = final;
   marked.filters.back().pending = kPendingAttach;
   if (!WriteDescriptor(stack.path, marked, error)) return false;
   Properties list;
   for (const auto &[n, v] : *props) list.Set(n, v);
   TARVO_Status status = stack.disk->Attach(filter, list, isNew ? TARVO_OPEN_NEW : 0);
   if (status != TARVO_SUCCESS) {
      // A sidecar the failed attach left behind keeps the mark, so the next attach undoes it.
      std::string ignored;
      if (ExistingSidecars(stack.path, name).empty())
         WriteDescriptor(stack.path, stack.descriptor, &ignored);
      *error = FailureText(stack.image, name, "attach failed", status);
      return false;
   }
   if (!WriteDescriptor(stack.path, final, error)) {
      // Without the descriptor the filter would be forgotten: undo the attach (for the encryption
      // filter this destroys the key it just made, which nothing has used yet). If even that
      // leaves the mark, the next attach undoes it.
      std::string ignored;
      if (stack.disk->RollbackAttach(filter) == TARVO_SUCCESS)
         WriteDescriptor(stack.path, stack.descriptor, &ignored);
      return false;
   }
   stack.descriptor = final;
   stack.filters.push_back(filter);
   return true;
}

}  // namespace tarvo::tools
