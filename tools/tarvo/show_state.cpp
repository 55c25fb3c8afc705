// `tarvo inspect`: what is on an image, read from the descriptor and the sidecar files only.
//
// Nothing is opened for writing and no plug-in is loaded, so inspecting never changes the image
// and works while the image is served. Key bytes are never read (sidecar_info.h).
#include "tools/tarvo/tool.h"

#include "tools/sidecar_info.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::tools {

namespace {

std::string JsonString(const std::string &s) {
   std::string out = "\"";
   for (unsigned char c : s) {
      switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
         if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
         } else {
            out += static_cast<char>(c);
         }
      }
   }
   return out + "\"";
}

// The I/O-control sidecar is one block of "NAME = VALUE" lines.
PropertyItems ReadPropertiesSidecar(const std::string &path) {
   PropertyItems items;
   char block[4097] = {};
   std::string why;
   int fd = OpenRegularForRead(path, &why);  // a FIFO or link planted there must not hang or redirect us
   if (fd < 0) return items;
   ssize_t n = pread(fd, block, 4096, 0);
   close(fd);
   if (n <= 0) return items;
   std::istringstream in(std::string(block, strnlen(block, static_cast<size_t>(n))));
   std::string line;
   while (std::getline(in, line)) {
      char name[129] = {}, value[129] = {};
      if (sscanf(line.c_str(), "%128s = %128s", name, value) == 2) items.emplace_back(name, value);
   }
   return items;
}

struct SidecarView {
   uint32_t key;
   std::string path;
   bool present = false;
   uint64_t size = 0;
   bool encryption = false;
   SidecarInfo info;
   PropertyItems stored;  // I/O-control sidecar contents
};

}  // namespace

int CmdInspect(const std::vector<std::string> &args) {
   const char *cmd = "inspect";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   bool corrupt = false;
   if (!ParseArgs(args, {"--json"}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   const std::string &image = a.positional[0];
   std::string path;  // the real path: the descriptor and sidecars lie beside the image itself
   if (!CheckImage(image, &error) || !ResolveImage(image, &path, &error)) return Fail(cmd, error);
   if (!ReadDescriptor(path, &descriptor, &error)) return Fail(cmd, error);
   struct stat st {};
   stat(image.c_str(), &st);
   uint64_t size = static_cast<uint64_t>(st.st_size);
   uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;

   std::vector<std::vector<SidecarView>> views;
   for (const auto &f : descriptor.filters) {
      std::vector<SidecarView> list;
      for (uint32_t key : SidecarKeys(f.name)) {
         SidecarView v;
         v.key = key;
         v.path = SidecarPath(path, f.name, key);
         struct stat sst {};
         v.present = stat(v.path.c_str(), &sst) == 0;
         v.size = v.present ? static_cast<uint64_t>(sst.st_size) : 0;
         if (f.name == kEncryptionFilter) {
            v.encryption = true;
            if (!ReadSidecarInfo(v.path, &v.info, &error)) return Fail(cmd, image + ": filter " + f.name + ": " + error);
            if (!v.info.present || !v.info.valid) corrupt = true;
         } else {
            v.stored = ReadPropertiesSidecar(v.path);
         }
         list.push_back(v);
      }
      views.push_back(list);
   }

   if (a.Has("--json")) {
      std::ostringstream o;
      o << "{\"image\":" << JsonString(image) << ",\"size\":" << size << ",\"allocated\":" << allocated
        << ",\"descriptor\":" << JsonString(DescriptorPath(path)) << ",\"filters\":[";
      for (size_t i = 0; i < descriptor.filters.size(); i++) {
         const auto &f = descriptor.filters[i];
         o << (i ? "," : "") << "{\"name\":" << JsonString(f.name) << ",\"properties\":{";
         for (size_t p = 0; p < f.props.size(); p++) {
            o << (p ? "," : "") << JsonString(f.props[p].first) << ":" << JsonString(f.props[p].second);
         }
         o << "},\"sidecars\":[";
         for (size_t s = 0; s < views[i].size(); s++) {
            const auto &v = views[i][s];
            o << (s ? "," : "") << "{\"key\":" << v.key << ",\"path\":" << JsonString(v.path)
              << ",\"present\":" << (v.present ? "true" : "false") << ",\"size\":" << v.size;
            if (v.encryption && v.present) {
               const auto &in = v.info;
               o << ",\"valid\":" << (in.valid ? "true" : "false");
               if (!in.valid) o << ",\"problem\":" << JsonString(in.problem);
               o << ",\"version\":" << in.version << ",\"flags\":" << in.flags
                 << ",\"allowCleartextFilters\":" << ((in.flags & 1) ? "true" : "false")
                 << ",\"keySectionOffset\":" << in.keySectionOffset << ",\"keySectionLength\":" << in.keySectionLength
                 << ",\"cipher\":" << JsonString(in.cipherName);
               if (in.valid && in.version == 2) {
                  o << ",\"conversion\":{\"operation\":" << JsonString(OperationText(in.operation))
                    << ",\"operationCode\":" << in.operation << ",\"softProgress\":" << in.softProgress
                    << ",\"hardProgress\":" << in.hardProgress
                    << ",\"percent\":" << (size ? in.hardProgress * 100 / size : 100)
                    << ",\"consistent\":" << (in.softProgress == in.hardProgress ? "true" : "false")
                    << ",\"journalOffset\":" << in.journalOffset << ",\"journalLength\":" << in.journalLength
                    << ",\"journalMaxLength\":" << in.journalMaxLength
                    << ",\"newKeySectionOffset\":" << in.extraKeySectionOffset << "}";
               } else {
                  o << ",\"conversion\":null";
               }
            } else if (!v.encryption && v.present) {
               o << ",\"stored\":{";
               for (size_t p = 0; p < v.stored.size(); p++) {
                  o << (p ? "," : "") << JsonString(v.stored[p].first) << ":" << JsonString(v.stored[p].second);
               }
               o << "}";
            }
            o << "}";
         }
         o << "]}";
      }
      o << "]}\n";
      fputs(o.str().c_str(), stdout);
   } else {
      printf("image: %s\n", image.c_str());
      printf("size: %s (%lu bytes), %s allocated\n", HumanBytes(size).c_str(), static_cast<unsigned long>(size),
             HumanBytes(allocated).c_str());
      printf("descriptor: %s\n", DescriptorPath(path).c_str());
      if (descriptor.filters.empty()) printf("filters: none\n");
      for (size_t i = 0; i < descriptor.filters.size(); i++) {
         const auto &f = descriptor.filters[i];
         printf("filter %s\n", f.name.c_str());
         for (const auto &[n, v] : f.props) printf("  property %s=%s\n", n.c_str(), v.c_str());
         for (const auto &v : views[i]) {
            printf("  sidecar %s: ", v.path.c_str());
            if (!v.present) {
               printf("%s\n", v.encryption ? "missing" : "none (no stored properties)");
               continue;
            }
            printf("%lu bytes", static_cast<unsigned long>(v.size));
            if (!v.encryption) {
               printf("\n");
               for (const auto &[n, val] : v.stored) printf("    stored %s=%s\n", n.c_str(), val.c_str());
               continue;
            }
            const auto &in = v.info;
            if (!in.valid) {
               printf(", CORRUPT: %s\n", in.problem.c_str());
               continue;
            }
            printf(", version %u, cipher %s, flags 0x%lx (AllowCleartextFilters=%s), key section at %lu\n", in.version,
                   in.cipherName.c_str(), static_cast<unsigned long>(in.flags), (in.flags & 1) ? "True" : "False",
                   static_cast<unsigned long>(in.keySectionOffset));
            if (in.version == 2) {
               printf("  conversion: %s, hard progress %lu (%lu%%), soft progress %lu%s, journal %lu of %lu bytes\n",
                      OperationText(in.operation), static_cast<unsigned long>(in.hardProgress),
                      static_cast<unsigned long>(size ? in.hardProgress * 100 / size : 100),
                      static_cast<unsigned long>(in.softProgress),
                      in.softProgress == in.hardProgress ? "" : " (a chunk is half-written; the next open repairs it)",
                      static_cast<unsigned long>(in.journalLength), static_cast<unsigned long>(in.journalMaxLength));
            } else {
               printf("  conversion: none\n");
            }
         }
      }
   }
   if (corrupt) return Fail(cmd, image + ": filter " + kEncryptionFilter + ": the sidecar is missing or corrupt");
   return kExitOk;
}

}  // namespace tarvo::tools
