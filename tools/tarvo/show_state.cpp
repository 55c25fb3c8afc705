// `tarvo inspect`: what is on an image, read from the descriptor and the sidecar files only.
//
// Nothing is opened for writing and no plug-in is loaded, so inspecting never changes the image
// and works while the image is served. Key bytes are never read (sidecar_info.h).
#include "tools/tarvo/tool.h"

#include "tools/holder.h"
#include "tools/conversion_request.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/sidecar_info.h"
#include "tools/tarvo/control_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace tarvo::tools {

// ASCII only, as the JSON writer makes it: control characters (C0, DEL, C1) and every other
// non-ASCII character as \uXXXX, and bytes that are not UTF-8 as U+FFFD, so text read from a
// descriptor or a sidecar leaves valid JSON with nothing a terminal acts on.
std::string
JsonString(const std::string &s)
{
   // With the library's default strict handler, dump would throw on a byte that is not UTF-8;
   // replace makes it substitute a character instead. The indent of -1 keeps the text on one line,
   // and ' ' is the indent character, unused here.
   return control::Json(s).dump(-1, ' ', true, control::Json::error_handler_t::replace);
}

namespace {

// The I/O-control sidecar is one block of "NAME = VALUE" lines.
PropertyItems
ReadPropertiesSidecar(const std::string &image, const std::string &filter, uint32_t key)
{
   // Stays empty for an unreadable sidecar, an empty one and one with no parsable line alike, so
   // the caller cannot tell these apart from the result. File order is kept and a repeated name
   // gives repeated items.
   PropertyItems items;
   std::string block;
   // A FIFO or link planted at a sidecar's name must not hang or redirect us (ReadSidecarHead).
   if (!ReadSidecarHead(image, filter, key, 4096, &block) || block.empty()) return items;
   // The text ends at the first NUL or at the end of the block, whichever comes first, so padding
   // after the last line is not parsed as a property.
   std::istringstream in(std::string(block.data(), strnlen(block.data(), block.size())));
   std::string line;
   while (std::getline(in, line)) {
      // One byte more than the 128 that sscanf may store, for the terminating NUL; the array sizes
      // and the two widths in the format must change together.
      char name[129] = {}, value[129] = {};
      // %s stops at white space, so the blank before '=' matters: "iops = 500" gives iops and 500,
      // while "iops=500" is taken whole as the name, matches one field and is skipped. A value
      // with a blank in it is kept up to that blank.
      if (sscanf(line.c_str(), "%128s = %128s", name, value) == 2) items.emplace_back(name, value);
   }
   return items;
}

// Shown when the soft and hard progress markers differ and the conversion is not known to be
// running. With a running conversion the same difference is normal, and kRunningNote is shown
// instead.
constexpr const char *kInconsistentNote =
    "a chunk is saved in the journal but not yet written back; the next open rewrites it from the "
    "journal";
constexpr const char *kRunningNote =
    "a chunk is being rewritten right now; its backup is in the journal";

// What was found for one filter and one sidecar key. It is gathered completely before any output,
// so the JSON and the text form print the same findings.
struct SidecarView {
   uint32_t key;
   std::string path;
   bool present = false;
   uint64_t size = 0;
   // Tells which of the two results below was filled: info when true, stored when false.
   bool encryption = false;
   SidecarInfo info;
   PropertyItems stored;  // I/O-control sidecar contents
};

}  // namespace

// Works in two passes: first it collects a SidecarView for each key of each filter, then it prints
// them as JSON or as text. Errors in the first pass return before anything is written to stdout,
// so a JSON reader does not get half a document. A missing or damaged encryption sidecar is not
// such an error: it is shown with the rest and turns into a failure at the end.
int
CmdInspect(const std::vector<std::string> &args)
{
   const char *cmd = "inspect";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   bool corrupt = false;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   // The name as the user gave it, used in messages and output; files beside the image are looked
   // up through path instead. It refers into a, which must outlive it.
   const std::string &image = a.positional[0];
   std::string path;  // the real path: the descriptor and sidecars lie beside the image itself
   if (!CheckImage(image, &error) || !ResolveImage(image, &path, &error)) return Fail(cmd, error);
   if (!ReadDescriptor(path, &descriptor, &error)) return Fail(cmd, error);
   struct stat st {};
   uint64_t size = 0, allocated = 0;
   if (IsRbdLocator(path)) {
      if (!ImageSpace(path, &size, &allocated, &error)) return Fail(cmd, error);
   } else {
      stat(image.c_str(), &st);
      size = static_cast<uint64_t>(st.st_size);
      // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
      // 4096 bytes. A sparse image therefore shows less allocated than its size.
      allocated = static_cast<uint64_t>(st.st_blocks) * 512;
   }

   // Declared at function level so that what it owns lasts through all the sidecar reads below,
   // and bound before the first of them.
   std::unique_ptr<Disk> unsealed;  // a sealed disk bound read-only: its sidecars read in clear
   std::string sealed = BindSealedForReading(path, &unsealed);
   // The conversion as status shows it too: the server's record, or the sidecar's with the holder.
   ConversionProgress live;
   // Runs parallel to descriptor.filters: views[i] belongs to filters[i], and both output forms
   // rely on that index.
   std::vector<std::vector<SidecarView>> views;
   for (const auto &f : descriptor.filters) {
      std::vector<SidecarView> list;
      for (uint32_t key : SidecarKeys(f.name)) {
         SidecarView v;
         v.key = key;
         v.path = SidecarName(path, f.name, key);
         struct stat sst {};
         if (IsRbdLocator(path)) {
            std::string why;
            // There is no lstat for an RBD object, so the mode is set to a regular file to let the
            // S_ISREG check below pass.
            sst.st_mode = S_IFREG;
            // A zero length and a null buffer ask for no contents, just the size and whether the
            // object exists.
            if (RbdObjectRead(path, f.name, key, 0, nullptr, &v.size, &v.present, &why) !=
                TARVO_SUCCESS)
               return Fail(cmd, image + ": filter " + f.name + ": " + why);
         } else {
            // lstat does not follow links, so a symbolic link under the sidecar's name counts as
            // present with its own mode, and is refused below for a filter other than encryption.
            v.present = lstat(v.path.c_str(), &sst) == 0;
            v.size = v.present ? static_cast<uint64_t>(sst.st_size) : 0;
         }
         if (f.name == kEncryptionFilter) {
            v.encryption = true;
            // A failed read ends the command, whereas a sidecar that was read but is absent or
            // invalid just sets corrupt, so the remaining filters are still shown.
            if (!ReadSidecarInfoOf(path, f.name, key, &v.info, &error))
               return Fail(cmd, image + ": filter " + f.name + ": " + error);
            if (!v.info.present || !v.info.valid) corrupt = true;
            if (v.info.valid && v.info.version == quorvelSidecarVersionBIPE) {
               // May take about a second, as a conversion run by another process is watched to
               // measure it. That is why the markers are read again afterwards.
               live = LiveProgress(image, path, size, descriptor, 1.0);
               // The markers shown beside it are those the record was made from, or later ones.
               SidecarInfo later;
               // The second read replaces the first only if it is still a valid conversion
               // sidecar. If the conversion ended in the meantime, or the read fails, the earlier
               // markers stay and the failure is not reported.
               if (ReadSidecarInfoOf(path, f.name, key, &later, &error) && later.valid &&
                   later.version == quorvelSidecarVersionBIPE)
                  v.info = later;
            }
         } else {
            // The same refusal as for the encryption sidecar: what lies there is no sidecar.
            if (v.present && !S_ISREG(sst.st_mode)) {
               return Fail(cmd, image + ": filter " + f.name + ": " + v.path +
                                    ": the sidecar is not a regular file");
            }
            v.stored = ReadPropertiesSidecar(path, f.name, key);
         }
         list.push_back(v);
      }
      // Pushed even when the filter has no sidecar keys, to keep the indexes in step with
      // descriptor.filters.
      views.push_back(list);
   }

   if (a.Has("--json")) {
      std::ostringstream o;
      o << "{\"image\":" << JsonString(image) << ",\"size\":" << size
        << ",\"allocated\":" << allocated << ",\"descriptor\":" << JsonString(DescriptorPath(path))
        << ",\"sealed\":" << (sealed.empty() ? "null" : JsonString(sealed))
        << ",\"filters\":[";
      for (size_t i = 0; i < descriptor.filters.size(); i++) {
         const auto &f = descriptor.filters[i];
         o << (i ? "," : "") << "{\"name\":" << JsonString(f.name) << ",\"properties\":{";
         for (size_t p = 0; p < f.props.size(); p++) {
            o << (p ? "," : "") << JsonString(f.props[p].first) << ":"
              << JsonValue(f.props[p].second);
         }
         o << "},\"sidecars\":[";
         for (size_t s = 0; s < views[i].size(); s++) {
            const auto &v = views[i][s];
            o << (s ? "," : "") << "{\"key\":" << v.key << ",\"path\":" << JsonString(v.path)
              << ",\"present\":" << (v.present ? "true" : "false") << ",\"size\":" << v.size;
            // An absent encryption sidecar gets just key, path, present and size; the failure at
            // the end reports it.
            if (v.encryption && v.present) {
               const auto &in = v.info;
               o << ",\"valid\":" << (in.valid ? "true" : "false")
                 << ",\"damaged\":" << (in.valid ? "false" : "true");
               if (!in.valid) o << ",\"problem\":" << JsonString(in.problem);
               o << ",\"version\":" << in.version << ",\"flags\":" << in.flags
                 << ",\"allow_cleartext_filters\":"
                 << ((in.flags & quorvelSidecarFlagCleartextFilters) ? "true" : "false")
                 << ",\"key_section_offset\":" << in.keySectionOffset
                 << ",\"key_section_length\":" << in.keySectionLength
                 << ",\"cipher\":" << JsonString(in.cipherName);
               if (in.valid && in.version == quorvelSidecarVersionBIPE) {
                  // The one progress record, then what only the markers tell.
                  control::Json c = ProgressJson(live);
                  // Without a live record ProgressJson gives no object, and the assignments below
                  // need one, so the record is then built from the markers alone.
                  if (!c.is_object()) c = ProgressJson(ProgressFromSidecar(in, size, false));
                  c["operation_code"] = in.operation;
                  c["soft_progress"] = in.softProgress;
                  c["hard_progress"] = in.hardProgress;
                  // Capped at the image size so that it cannot exceed total_mib: a marker of 12
                  // MiB on a 10 MiB image gives 10.0, and one of 1572864 bytes gives 1.5.
                  c["converted_mib"] = (in.hardProgress < size ? in.hardProgress : size) / 1048576.0;
                  c["total_mib"] = size / 1048576.0;
                  // The operation first, as it always came; the markers' fields follow the rest.
                  c.erase("operation");
                  std::string text = c.dump(-1, ' ', true, control::Json::error_handler_t::replace);
                  // Cuts off the outer braces to splice the members into the object opened here:
                  // {"a":1} becomes "a":1. The fields set above ensure there is at least one
                  // member after the comma.
                  o << ",\"conversion\":{\"operation\":" << JsonString(OperationText(in.operation))
                    << "," << text.substr(1, text.size() - 2);
                  o << ",\"consistent\":"
                    << (in.softProgress == in.hardProgress ? "true" : "false");
                  if (in.softProgress != in.hardProgress)
                     o << ",\"consistent_note\":"
                       << JsonString(live.state == ConversionState::running ? kRunningNote
                                                                            : kInconsistentNote);
                  o << ",\"journal_offset\":" << in.journalOffset
                    << ",\"journal_length\":" << in.journalLength
                    << ",\"journal_max_length\":" << in.journalMaxLength
                    << ",\"new_key_section_offset\":" << in.extraKeySectionOffset << "}";
               } else {
                  o << ",\"conversion\":null";
               }
            } else if (!v.encryption && v.present) {
               o << ",\"stored\":{";
               for (size_t p = 0; p < v.stored.size(); p++) {
                  o << (p ? "," : "") << JsonString(v.stored[p].first) << ":"
                    << JsonValue(v.stored[p].second);
               }
               o << "}";
            }
            o << "}";
         }
         o << "]}";
      }
      // The server's part is appended inside the outer object, directly after the filters array,
      // so it has to bring its own leading comma or be empty.
      o << "]" << control::InspectServerJson(image) << "}\n";
      fputs(o.str().c_str(), stdout);
   } else {
      printf("image: %s\n", image.c_str());
      printf("size: %s (%lu bytes), %s allocated\n", HumanBytes(size).c_str(),
             static_cast<unsigned long>(size), HumanBytes(allocated).c_str());
      printf("descriptor: %s\n", DescriptorPath(path).c_str());
      printf("sidecars at rest: %s\n", sealed.empty() ? "not sealed" : sealed.c_str());
      if (descriptor.filters.empty()) printf("filters: none\n");
      for (size_t i = 0; i < descriptor.filters.size(); i++) {
         const auto &f = descriptor.filters[i];
         printf("filter %s\n", Printable(f.name).c_str());
         for (const auto &[n, v] : f.props)
            printf("  property %s=%s\n", Printable(n).c_str(), Printable(v).c_str());
         for (const auto &v : views[i]) {
            printf("  sidecar %s: ", v.path.c_str());
            if (!v.present) {
               // For encryption an absent sidecar is a fault that also set corrupt; for another
               // filter it just means that nothing was stored.
               printf("%s\n", v.encryption ? "missing" : "none (no stored properties)");
               continue;
            }
            printf("%lu bytes", static_cast<unsigned long>(v.size));
            if (!v.encryption) {
               printf("\n");
               for (const auto &[n, val] : v.stored)
                  printf("    stored %s=%s\n", Printable(n).c_str(), Printable(val).c_str());
               continue;
            }
            const auto &in = v.info;
            // No further fields are printed for an invalid sidecar, since its version, cipher and
            // markers cannot be relied on. The JSON form does give them, next to "valid":false.
            if (!in.valid) {
               printf(", DAMAGED: %s\n", Printable(in.problem).c_str());
               continue;
            }
            printf(
                ", valid, version %u, cipher %s, flags 0x%lx (AllowCleartextFilters=%s), key "
                "section at %lu\n",
                in.version, Printable(in.cipherName).c_str(), static_cast<unsigned long>(in.flags),
                (in.flags & quorvelSidecarFlagCleartextFilters) ? "True" : "False",
                static_cast<unsigned long>(in.keySectionOffset));
            if (in.version == quorvelSidecarVersionBIPE) {
               printf("  conversion: %s",
                      Printable(ProgressLine(live.state != ConversionState::none
                                                 ? live
                                                 : ProgressFromSidecar(in, size, false)))
                          .c_str());
               // The last two %s make one parenthesis: " (consistent)" with an empty string, or "
               // (not consistent: " followed by the note and ")". The temporary string behind
               // c_str() lives until printf returns.
               printf(
                   "\n  markers: hard progress %lu, soft progress %lu%s%s; journal %lu of %lu "
                   "bytes\n",
                   static_cast<unsigned long>(in.hardProgress),
                   static_cast<unsigned long>(in.softProgress),
                   in.softProgress == in.hardProgress ? " (consistent)" : " (not consistent: ",
                   in.softProgress == in.hardProgress
                       ? ""
                       : (std::string(live.state == ConversionState::running ? kRunningNote
                                                                             : kInconsistentNote) +
                          ")")
                             .c_str(),
                   static_cast<unsigned long>(in.journalLength),
                   static_cast<unsigned long>(in.journalMaxLength));
               // The shift by 10 turns bytes into KiB: a journalMaxLength of 1048576 prints as
               // 1024 KiB. At the default chunk size or below, the line is left out.
               if (in.journalMaxLength > kDefaultChunkBytes) {
                  printf("  chunk size: %lu KiB (journalMaxLength); a reader that knows only 256 KiB "
                         "chunks refuses to rewrite from this journal\n",
                         static_cast<unsigned long>(in.journalMaxLength >> 10));
               }
            } else {
               printf("  conversion: none\n");
            }
         }
      }
   }
   // Text form only; the JSON form has already placed the server's part inside its object.
   if (!a.Has("--json")) fputs(control::InspectServerText(image).c_str(), stdout);
   // Checked last, so the full report is on stdout before the command fails; a script can read the
   // details and still see the failure from the exit code.
   if (corrupt) {
      return Fail(cmd, image + ": filter " + kEncryptionFilter +
                           ": the sidecar is missing or damaged (see 'tarvo check " + image + "')");
   }
   return kExitOk;
}

}  // namespace tarvo::tools
