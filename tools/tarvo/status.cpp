// `tarvo status IMAGE [--json]`: who holds the image, the conversion that runs on it with its rate
// and ETA, and the filters' live figures. A served image is asked through its control socket;
// otherwise the lock holder comes from /proc/locks and the rest from the descriptor and sidecar.
#include "tools/tarvo/control_client.h"

#include "tools/printable.h"
#include "tools/sidecar_info.h"

#include <sys/stat.h>
#include <cstdio>

namespace tarvo::tools {

// `tarvo status IMAGE [--json]`: who holds the image, the conversion, the filters' live figures.
int
CmdStatus(const std::vector<std::string> &args)
{
   using namespace control;
   const char *cmd = "status";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   if (!ParseArgs(args, {"--json"}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   const std::string &image = a.positional[0];
   std::string real;  // the descriptor and sidecars lie beside the image itself
   if (!CheckImage(image, &error) || !ResolveImage(image, &real, &error)) return Fail(cmd, error);
   if (!ReadDescriptor(real, &descriptor, &error)) return Fail(cmd, error);
   bool json = a.Has("--json");
   Link link;
   Served served = FindServer(image, &link, &error);
   if (served == Served::Broken) return Fail(cmd, error);
   if (served == Served::Yes) {
      Json answer;
      if (!link.Call("query-status", Json::object(), &answer, &error)) return Fail(cmd, error);
      if (!answer.contains("return")) return Fail(cmd, ErrorDesc(link, answer));
      Json r = answer["return"];
      if (json) {
         r["served"] = true;
         r["socket"] = link.socket;
         // ASCII only: what the server sent stays valid JSON and carries no raw C1 control.
         printf("%s\n", r.dump(-1, ' ', true, Json::error_handler_t::replace).c_str());
      } else {
         printf("image: %s\n%s", image.c_str(), StatusLines(link, r).c_str());
      }
      return kExitOk;
   }
   // Not served: whoever holds the lock, and what the files say.
   // On RBD the holder is a client of the cluster, maybe on another host: named by its address.
   bool rbd = IsRbdLocator(real);
   std::vector<std::string> holders;
   if (rbd && RbdLockHolders(real, &holders, &error) != TARVO_SUCCESS) return Fail(cmd, error);
   pid_t holder = rbd ? (holders.empty() ? 0 : 1) : LockHolder(real);
   SidecarInfo info;
   bool converting =
       ReadValidEncryptionSidecar(real, &info) && info.version == quorvelSidecarVersionBIPE;
   uint64_t capacity = 0, allocated = 0;
   if (!ImageSpace(real, &capacity, &allocated, &error)) return Fail(cmd, error);
   std::string holderText;
   for (const auto &h : holders) holderText += (holderText.empty() ? "" : ", ") + h;
   if (json) {
      Json r = {{"image", image}, {"served", false}};
      r["holder"] = rbd ? (holders.empty() ? Json(nullptr) : Json{{"client", holderText}})
                    : holder > 0 ? Json{{"pid", holder}, {"command", CommandOf(holder)}}
                                 : Json(nullptr);
      r["conversion"] = converting ? Json{{"operation", OperationText(info.operation)},
                                          {"running", holder > 0},
                                          {"done_bytes", info.hardProgress},
                                          {"capacity", capacity}}
                                   : Json(nullptr);
      Json filters = Json::array();
      for (const auto &f : descriptor.filters) {
         Json p = Json::object();
         for (const auto &[n, v] : f.props) p[n] = v;
         filters.push_back({{"name", f.name}, {"properties", p}});
      }
      r["filters"] = filters;
      printf("%s\n", r.dump(-1, ' ', true, Json::error_handler_t::replace).c_str());
      return kExitOk;
   }
   printf("image: %s\n", image.c_str());
   if (rbd && holder > 0)
      printf("held by: %s\n", Printable(holderText).c_str());
   else if (holder > 0)
      printf("held by: pid %d (%s)\n", static_cast<int>(holder),
             Printable(CommandOf(holder)).c_str());
   else if (holder == 0)
      printf("held by: nobody (not served)\n");
   else
      printf("held by: a process that cannot be told\n");
   if (converting) {
      printf("conversion: %s %s, %lu%% (%s of %s)\n", OperationText(info.operation),
             holder > 0 ? "running in that process" : "pending",
             static_cast<unsigned long>(capacity ? info.hardProgress * 100 / capacity : 100),
             HumanBytes(info.hardProgress).c_str(), HumanBytes(capacity).c_str());
   } else {
      printf("conversion: none\n");
   }
   for (const auto &f : descriptor.filters) {
      printf("filter %s:", Printable(f.name).c_str());
      for (const auto &[n, v] : f.props)
         printf(" %s=%s", Printable(n).c_str(), Printable(v).c_str());
      printf("\n");
   }
   return kExitOk;
}

}  // namespace tarvo::tools
