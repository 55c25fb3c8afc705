// `tarvo status IMAGE [--json]`: who holds the image, the conversion that runs on it with its rate
// and ETA, and the filters' live figures. A served image is asked through its control socket;
// otherwise the lock holder comes from /proc/locks and the rest from the descriptor and sidecar.
#include "tools/tarvo/control_client.h"

#include "tools/printable.h"
#include "tools/holder.h"
#include "tools/progress.h"
#include "tools/sidecar_info.h"

#include <sys/stat.h>
#include <cmath>
#include <cstdio>

namespace tarvo::tools {

namespace {

using control::Json;

// A property value as the tool's JSON shows it: a whole number as a number (see JsonValue).
Json
PropertyValue(const std::string &value)
{
   std::string text = JsonValue(value);
   return text[0] == '"' ? Json(value) : Json(std::stoll(text));
}

// The server's answer as this command's JSON: whole-number properties as numbers, rates rounded
// to one decimal (more digits than that are noise in a per-second figure).
void
TidyServedStatus(Json *r)
{
   auto round1 = [](Json &v) {
      if (v.is_number_float()) v = static_cast<double>(std::llround(v.get<double>() * 10)) / 10;
   };
   if (r->contains("guest") && (*r)["guest"].is_object() && (*r)["guest"].contains("iops"))
      round1((*r)["guest"]["iops"]);
   if (r->contains("uptime")) round1((*r)["uptime"]);
   if (r->contains("conversion") && (*r)["conversion"].is_object() &&
       (*r)["conversion"].contains("elapsed"))
      round1((*r)["conversion"]["elapsed"]);
   if (!r->contains("filters") || !(*r)["filters"].is_array()) return;
   for (auto &f : (*r)["filters"]) {
      if (!f.is_object()) continue;
      if (f.contains("admitted_iops")) round1(f["admitted_iops"]);
      if (f.contains("properties") && f["properties"].is_object()) {
         for (auto it = f["properties"].begin(); it != f["properties"].end(); ++it) {
            if (it->is_string()) *it = PropertyValue(it->get<std::string>());
         }
      }
   }
}

}  // namespace

// `tarvo status IMAGE [--json]`: who holds the image, the conversion, the filters' live figures.
int
CmdStatus(const std::vector<std::string> &args)
{
   using namespace control;
   const char *cmd = "status";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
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
         TidyServedStatus(&r);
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
   Holder held = rbd ? Holder{} : FindHolder(real);
   pid_t holder = rbd ? (holders.empty() ? 0 : 1) : held.pid;
   uint64_t capacity = 0, allocated = 0;
   if (!ImageSpace(real, &capacity, &allocated, &error)) return Fail(cmd, error);
   // The one record inspect shows too; a conversion another process runs is watched for a second.
   ConversionProgress progress = LiveProgress(image, real, capacity, descriptor, 1.0);
   std::string holderText;
   for (const auto &h : holders) holderText += (holderText.empty() ? "" : ", ") + h;
   if (json) {
      Json r = {{"image", image}, {"served", false}};
      r["holder"] = rbd ? (holders.empty() ? Json(nullptr) : Json{{"client", holderText}})
                    : holder > 0 ? Json{{"pid", holder}, {"command", held.command}}
                                 : Json(nullptr);
      r["conversion"] = ProgressJson(progress);
      Json filters = Json::array();
      for (const auto &f : descriptor.filters) {
         Json p = Json::object();
         for (const auto &[n, v] : f.props) p[n] = PropertyValue(v);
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
      printf("held by: pid %d (%s)\n", static_cast<int>(holder), Printable(held.command).c_str());
   else if (holder == 0)
      printf("held by: nobody (not served)\n");
   else
      printf("held by: a process that cannot be told\n");
   printf("conversion: %s\n", Printable(ProgressLine(progress)).c_str());
   for (const auto &f : descriptor.filters) {
      printf("filter %s:", Printable(f.name).c_str());
      for (const auto &[n, v] : f.props)
         printf(" %s=%s", Printable(n).c_str(), Printable(v).c_str());
      printf("%s\n", f.props.empty() ? " no properties set" : "");
   }
   return kExitOk;
}

}  // namespace tarvo::tools
