// `tarvo check`: whether an image's descriptor and sidecars would let its filter stack open, and
// the sidecar files beside an image that belong to it (shared with `tarvo mv`).
//
// Reads files only; no plug-in is loaded and the disk is never opened, so it also works on a
// damaged image and on one that is being served.
#include "tools/tarvo/tool.h"

#include "tools/filter_props.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/tarvo/control.h"
#include "tools/sidecar_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvo::tools {

using control::Json;

namespace {

// The part after the last slash, or the whole path if it has none. SidecarsBeside needs it because
// readdir gives names without their directory.
std::string
BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The I/O-control sidecar: one 4096-byte block of "NAME = VALUE" lines, zero-filled.
// `st` is filled from the open file.
std::string
CheckPropertiesSidecar(const std::string &image, uint32_t key, std::string *summary,
                       struct stat *st)
{
   // An empty result means the sidecar is good, and `summary` then lists its properties. Anything
   // else is the reason, which CmdCheck puts after "is damaged: ".
   std::string block;
   if (IsRbdLocator(image)) {
      bool exists = false;
      uint64_t size = 0;
      std::string why;
      // Asks for 0 bytes with no buffer: this call is for the object's size, and the contents are
      // read by the next one.
      if (RbdObjectRead(image, kIoControlFilter, key, 0, nullptr, &size, &exists, &why) !=
          TARVO_SUCCESS)
         return why;
      if (!ReadSidecarHead(image, kIoControlFilter, key, 4096, &block)) return "cannot read it";
      // The size is the real one and is tested below. Mode and owner are fixed values, as CmdCheck
      // makes no ownership test for an image in the cluster.
      st->st_size = static_cast<off_t>(size);
      st->st_mode = S_IFREG | 0600;
      st->st_uid = 0;
   } else {
      std::string why, path = SidecarPath(image, kIoControlFilter, key);
      // Never through a link planted at the name, and never waiting on a FIFO.
      int fd = OpenRegularForRead(path, &why);
      if (fd < 0) return "cannot open: " + why;
      if (fstat(fd, st) != 0) {
         close(fd);
         return std::string("cannot stat: ") + strerror(errno);
      }
      block.assign(4096, '\0');
      // Through the seal when the disk is sealed and bound here (BindSealedForReading).
      ssize_t n = st->st_size == 4096 &&
                          ReadSidecarAsFilterSees(fd, path, 0, block.data(), 4096) == TARVO_SUCCESS
                      ? 4096
                      : pread(fd, block.data(), 4096, 0);
      close(fd);
      block.resize(n < 0 ? 0 : static_cast<size_t>(n));
   }
   if (st->st_size != 4096 || block.size() != 4096)
      return "bad length " + std::to_string(st->st_size) + " (4096 expected)";
   // The text ends at the first zero byte, and strnlen keeps the search inside the block when all
   // 4096 bytes are text. A block of zeros gives an empty text, which is valid and reported as "no
   // properties".
   std::string text(block.data(), strnlen(block.data(), 4096));
   size_t lines = 0;
   for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) return "the last line has no line feed";
      std::string line = text.substr(pos, nl - pos);
      // The widths in the format leave room for the terminating zero. Since %s reads up to white
      // space, the blank before "=" is required: "A=1" is taken whole as the name and the line is
      // refused. The lines "A = 1" and "B = 2" give the summary "A=1, B=2" if CheckProperty
      // accepts both.
      char name[129] = {}, value[129] = {};
      if (sscanf(line.c_str(), "%128s = %128s", name, value) != 2)
         return "line " + std::to_string(lines + 1) + " is not NAME = VALUE";
      std::string error;
      // A stored value has to pass the same CheckProperty that CmdCheck applies to the properties
      // in the descriptor.
      if (!CheckProperty(kIoControlFilter, name, value, &error)) return "stored " + error;
      *summary += (lines ? ", " : "") + std::string(name) + "=" + value;
      lines++;
      pos = nl + 1;
   }
   if (lines == 0) *summary = "no properties";
   return "";
}

}  // namespace

// For an image file the directory is searched by name pattern, so sidecars of filters that the
// descriptor does not list turn up too; CmdCheck relies on this to report strays. A directory that
// cannot be opened gives an empty list, not an error.
std::vector<SidecarFile>
SidecarsBeside(const std::string &image)
{
   std::vector<SidecarFile> found;
   if (IsRbdLocator(image)) {
      // Objects are found by the names of the filters this tool drives.
      for (const char *filter : {kEncryptionFilter, kIoControlFilter}) {
         std::vector<uint32_t> keys = SidecarKeys(filter);
         std::vector<std::string> names = ExistingSidecars(image, filter);
         for (size_t i = 0; i < names.size() && i < keys.size(); i++)
            found.push_back({filter, keys[i], names[i]});
      }
      return found;
   }
   std::string dir = DirOf(image), base = BaseName(image) + ".";
   const std::string suffix = ".sidecar";
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) return found;
   while (struct dirent *e = readdir(d)) {
      std::string file = e->d_name;
      // The length test demands at least one character between prefix and suffix. It also keeps
      // the lengths used by compare and substr below from wrapping around.
      if (file.size() <= base.size() + suffix.size() || file.compare(0, base.size(), base) != 0 ||
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
         continue;
      }
      // FILTER.KEY in between: a filter name (no dots) and a number.
      std::string middle = file.substr(base.size(), file.size() - base.size() - suffix.size());
      // For the image "disk.img", the file "disk.img.abc.0.sidecar" leaves "abc.0", so the filter
      // is "abc" and the key 0. An empty filter or an empty key is skipped. A second dot would
      // land in the key and fail the digit test.
      size_t dot = middle.find('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 >= middle.size()) continue;
      std::string filter = middle.substr(0, dot), key = middle.substr(dot + 1);
      bool ok =
          std::all_of(filter.begin(), filter.end(),
                      [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                      }) &&
          key.size() <= 9 &&
          std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!ok) continue;
      // Nine digits make at most 999999999, which fits in 32 bits, so stoul cannot throw here and
      // the cast loses nothing.
      found.push_back({filter, static_cast<uint32_t>(std::stoul(key)),
                       SidecarPath(image, filter, std::stoul(key))});
   }
   closedir(d);
   // readdir promises no order; sorting makes the output the same from run to run.
   std::sort(found.begin(), found.end(),
             [](const SidecarFile &a, const SidecarFile &b) { return a.path < b.path; });
   return found;
}

// Findings are collected rather than ending the check at the first one. It stops early for wrong
// arguments, or when the image cannot be resolved, measured or examined with stat. Sections run
// from the image to the descriptor, each listed filter with its sidecars, and last the strays.
int
CmdCheck(const std::vector<std::string> &args)
{
   const char *cmd = "check";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   int problems = 0;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   // With --json the findings go into one object instead of the lines.
   bool json = a.Has("--json");
   // `current` points to the object being checked: the report, a filter or a sidecar entry.
   // `problem` files each finding there, so it must be moved along with the loops below.
   Json report = Json::object(), *current = &report, filtersJson = Json::array();
   Json problemsJson = Json::array();
   // With --json the text lines go to /dev/null, so the code below can print them without testing
   // the mode each time. unique_ptr does not call fclose on a null pointer.
   std::unique_ptr<FILE, int (*)(FILE *)> sink(json ? fopen("/dev/null", "w") : nullptr, fclose);
   FILE *text = json && sink ? sink.get() : stdout;
   const std::string &image = a.positional[0];
   std::string real;  // the descriptor and sidecars lie beside the image file itself
   if (!CheckImage(image, &error) || !ResolveImage(image, &real, &error)) return Fail(cmd, error);
   struct stat st {};
   uint64_t size = 0, allocated = 0;
   bool rbd = IsRbdLocator(real);
   if (!ImageSpace(image, &size, &allocated, &error)) return Fail(cmd, error);
   // The owner found here is what the owners of the sidecars are compared with.
   if (!rbd && stat(image.c_str(), &st) != 0)
      return Fail(cmd, image + ": cannot stat the image: " + strerror(errno));
   // Each finding is put in the overall list, and also in the filter or sidecar it concerns. While
   // `current` is the report itself the second step is left out, as the report gets the overall
   // list at the end. The text goes through Printable, while the JSON keeps the string as it is.
   auto problem = [&](const std::string &what) {
      fprintf(text, "  PROBLEM: %s\n", Printable(what).c_str());
      problemsJson.push_back(what);
      if (current != &report) (*current)["problems"].push_back(what);
      problems++;
   };
   report["image"] = image;
   report["size"] = size;
   report["descriptor"] = DescriptorPath(real);

   fprintf(text, "%s: %s\n", image.c_str(), HumanBytes(size).c_str());
   if (size % TARVO_BLOCK_SIZE != 0) problem("the image size is not a multiple of 512 bytes");
   // A descriptor that cannot be read is one more finding, and the check goes on to look for
   // sidecars beside the image.
   if (!ReadDescriptor(real, &descriptor, &error)) {
      fprintf(text, "descriptor %s\n", DescriptorPath(real).c_str());
      problem(error);
   } else if (descriptor.filters.empty()) {
      fprintf(text, "descriptor %s: no filters\n", DescriptorPath(real).c_str());
   } else {
      fprintf(text, "descriptor %s: %zu filter%s\n", DescriptorPath(real).c_str(),
             descriptor.filters.size(), descriptor.filters.size() == 1 ? "" : "s");
   }
   // Lives until the function returns, so it covers every sidecar read below.
   std::unique_ptr<Disk> unsealed;  // a sealed disk bound read-only: its sidecars read in clear
   std::string sealed = BindSealedForReading(real, &unsealed);
   fprintf(text, "sidecars at rest: %s\n", sealed.empty() ? "not sealed" : sealed.c_str());
   report["sealed"] = sealed.empty() ? Json(nullptr) : Json(sealed);
   std::vector<std::string> installed = InstalledFilters();
   for (const auto &f : descriptor.filters) {
      fprintf(text, "filter %s\n", Printable(f.name).c_str());
      Json filterJson = {{"name", f.name},
                         {"installed", std::find(installed.begin(), installed.end(), f.name) !=
                                           installed.end()},
                         {"problems", Json::array()},
                         {"sidecars", Json::array()}};
      // From here findings belong to this filter, beginning with a plug-in that is not installed
      // and properties that CheckProperty refuses.
      current = &filterJson;
      if (std::find(installed.begin(), installed.end(), f.name) == installed.end()) {
         problem("the plug-in is not installed (" + InstalledFiltersText() + ")");
      }
      for (const auto &[n, v] : f.props) {
         if (!CheckProperty(f.name, n, v, &error)) problem("descriptor " + error);
      }
      for (uint32_t key : SidecarKeys(f.name)) {
         std::string path = SidecarName(real, f.name, key);
         filterJson["sidecars"].push_back(
             {{"key", key}, {"path", path}, {"state", "unchecked"}, {"problems", Json::array()}});
         // Has to be set again after each push_back, which may move the array's elements and leave
         // a pointer to an earlier entry dangling. Nothing is added to this array during the rest
         // of the pass, so the reference below stays valid.
         current = &filterJson["sidecars"].back();
         Json &sidecarJson = *current;
         struct stat lst {};
         // errno belongs to faccessat because that call comes last before the test. AT_EACCESS
         // asks for the effective user, the same one the message names. A missing file or a
         // symbolic link does not match here and is left to the checks below.
         if (!rbd && lstat(path.c_str(), &lst) == 0 && S_ISREG(lst.st_mode) &&
             faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
             errno == EACCES) {
            // Not a fault of the sidecar: it is left unread rather than reported as damaged.
            sidecarJson["state"] = "unreadable";
            // Still counted as a problem, so the command does not report success for a sidecar it
            // could not look at.
            problem("sidecar " + path + " is not readable by this user (uid " +
                    std::to_string(geteuid()) + "), so it was not checked; run check as its owner");
            continue;
         }
         if (f.name == kEncryptionFilter) {
            SidecarInfo info;
            // On failure the entry keeps the state "unchecked" it was created with.
            if (!ReadSidecarInfoOf(real, f.name, key, &info, &error)) {
               problem(error);
               continue;
            }
            // A missing sidecar is a problem for this filter, whereas in the other branch it
            // merely means that no properties are stored.
            if (!info.present) {
               sidecarJson["state"] = "missing";
               problem("sidecar " + path +
                       " is missing: without it (and its key) the data cannot be read; "
                       "'tarvo restore " + image + " BACKUP' puts a backup back");
               continue;
            }
            // Objects in the cluster are guarded by its access rules, not by owners and modes.
            std::string advice, owner = rbd ? std::string()
                                            : SidecarOwnershipProblem(path, true, info.mode,
                                                                      info.ownerUid, st.st_uid,
                                                                      &advice);
            // A wrong owner or mode does not end the check of this sidecar; its contents are still
            // examined.
            if (!owner.empty()) problem(owner + ": " + advice);
            if (!info.valid) {
               sidecarJson["state"] = "damaged";
               problem("sidecar " + path + " is damaged: " + info.problem);
               continue;
            }
            // The fields from here on are filled in for a valid sidecar only, so a reader of the
            // JSON should look at the state first.
            sidecarJson["state"] = "valid";
            sidecarJson["version"] = info.version;
            sidecarJson["cipher"] = info.cipherName;
            sidecarJson["key_digest_matches"] = true;
            fprintf(text, "  sidecar %s: valid, version %u, cipher %s, key digest matches\n", path.c_str(),
                   info.version, Printable(info.cipherName).c_str());
            if (info.version == quorvelSidecarVersionBIPE) {
               // The record inspect and status show (no rate: check only reads files).
               ConversionProgress progress = LiveProgress(image, real, size, descriptor, 0);
               // ProgressJson gives an object when there is progress to show. If the live source
               // has none, the progress is worked out from the markers in the sidecar.
               if (!ProgressJson(progress).is_object())
                  progress = ProgressFromSidecar(info, size, false);
               Json c = ProgressJson(progress);
               c["soft_progress"] = info.softProgress;
               c["hard_progress"] = info.hardProgress;
               c["journal_length"] = info.journalLength;
               c["journal_max_length"] = info.journalMaxLength;
               c["consistent"] = info.softProgress == info.hardProgress;
               sidecarJson["conversion"] = c;
               // A marker equal to the size is accepted, as it stands at the end of the disk: for
               // 1048576 bytes, 1048576 passes and 1048577 does not. The entry keeps the state
               // "valid" and its conversion record, but the summary line is skipped.
               if (info.softProgress > size || info.hardProgress > size) {
                  problem("the conversion's progress markers lie beyond the end of the disk");
                  continue;
               }
               // The same line as inspect and status give, then what only check looks at.
               fprintf(text, "  conversion: %s; journal %lu of %lu bytes, markers %s\n",
                   Printable(ProgressLine(progress)).c_str(),
                   static_cast<unsigned long>(info.journalLength),
                   static_cast<unsigned long>(info.journalMaxLength),
                   info.softProgress == info.hardProgress
                       ? "consistent"
                       : "apart (the next open rewrites one chunk from the journal)");
            } else {
               fprintf(text, "  conversion: none\n");
            }
         } else {
            struct stat sst {};
            // lstat does not follow links, so a dangling link at this name counts as present and
            // goes on to CheckPropertiesSidecar instead of passing for "none".
            if (rbd ? ExistingSidecars(real, f.name).empty() : lstat(path.c_str(), &sst) != 0) {
               fprintf(text, "  sidecar %s: none (no stored properties)\n", path.c_str());
               sidecarJson["state"] = "none";
               continue;
            }
            std::string summary;
            // For a file, `sst` is filled again from the opened descriptor, so the mode and owner
            // judged next belong to the file that was read. They are judged only if the contents
            // were good, since `sst` may not describe an opened file otherwise.
            std::string why = CheckPropertiesSidecar(real, key, &summary, &sst);
            std::string advice,
                owner = why.empty() && !rbd ? SidecarOwnershipProblem(path, false, sst.st_mode,
                                                                      sst.st_uid, st.st_uid, &advice)
                                            : "";
            if (!owner.empty()) problem(owner + ": " + advice);
            // The state speaks of the contents alone. With good contents but a wrong owner the
            // entry says "valid" and also carries a problem, and the text line that calls it valid
            // is left out.
            sidecarJson["state"] = why.empty() ? "valid" : "damaged";
            if (why.empty()) sidecarJson["stored"] = summary;
            if (!why.empty())
               problem("sidecar " + path + " is damaged: " + why);
            else if (owner.empty())
               fprintf(text, "  sidecar %s: valid, %s\n", path.c_str(), Printable(summary).c_str());
         }
      }
      // filterJson ends with this pass, so `current` must not go on pointing into it. The copy is
      // made after the sidecars are done and therefore holds all their findings.
      current = &report;
      filtersJson.push_back(filterJson);
   }
   report["filters"] = filtersJson;
   Json stray = Json::array();
   // Sidecars of unlisted filters are looked for even when the descriptor names no filter at all,
   // which is how an image that lost its descriptor shows up here.
   for (const auto &s : SidecarsBeside(real)) {
      if (descriptor.Find(s.filter) == nullptr) {
         stray.push_back({{"filter", s.filter}, {"key", s.key}, {"path", s.path}});
         problem("sidecar " + s.path + " of filter " + s.filter +
                 " lies beside the image, but the descriptor does not "
                 "list the filter (was the image moved or copied without it?)");
      }
   }
   report["stray_sidecars"] = stray;
   // Stored last, because the strays above can still add to the list.
   report["problems"] = problemsJson;
   report["ok"] = problems == 0;
   // ASCII only, as every JSON the tool prints: names read from files carry no raw control.
   if (json) printf("%s\n", report.dump(-1, ' ', true, Json::error_handler_t::replace).c_str());
   if (problems == 0) {
      fprintf(text, "%s: no problems found\n", image.c_str());
      return kExitOk;
   }
   // Used with --json too, so a script can go by the exit status without reading the report.
   return Fail(cmd, image + ": " + std::to_string(problems) +
                        (problems == 1 ? " problem" : " problems") + " found");
}

}  // namespace tarvo::tools
