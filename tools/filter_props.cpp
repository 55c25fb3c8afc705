// The property table of the two filters and the checks made against it (see filter_props.h).
#include "tools/filter_props.h"

#include "tools/printable.h"
#include "tools/stack.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tarvo::tools {

namespace {

// Holds one table of filter properties and uses it both to judge NAME=VALUE items and to print
// their help. CheckPropertyItem applies the rules that hold for any filter, then hands over to
// CheckProperty, which looks the filter up and tests name, type and range. A filter without an
// entry passes that second stage unchecked. Error messages and help take their range wording from
// RangeText, so a changed bound shows up in both.
constexpr int64_t kInt32Max = 2147483647;

// Joins the names as a sentence would: with three properties, index 1 gets a comma and index 2,
// the last, gets " and ", giving "limit, reservation and shares". A single name gets no separator.
std::string
NameList(const FilterRules &rules)
{
   std::string names;
   for (size_t i = 0; i < rules.properties.size(); i++) {
      names += (i == 0 ? "" : i + 1 == rules.properties.size() ? " and " : ", ");
      names += rules.properties[i].name;
   }
   return names;
}

// The bounds of a Boolean are not looked at; they matter for integers only.
std::string
RangeText(const PropertyRule &p)
{
   if (p.type == PropertyType::Boolean) return "True or False";
   return "a whole number from " + std::to_string(p.min) + " to " + std::to_string(p.max);
}

}  // namespace

const std::vector<FilterRules> &
KnownFilters()
{
   // Built once, on the first call, and kept until the program ends, so the pointers
   // FindFilterRules returns into it stay good. Nothing may be added to it at run time.
   static const std::vector<FilterRules> filters = {
       {kEncryptionFilter,
        "encryption (XTS-AES-256, key in a sidecar beside the image)",
        {
            {"AllowCleartextFilters", PropertyType::Boolean, 0, 1, "False",
             "whether filters that see the cleartext may be stacked after this one"},
        }},
       {kIoControlFilter,
        "I/O control (paces guest IO to a number of operations per second)",
        {
            {"limit", PropertyType::Integer, 0, kInt32Max, "0 (no limit)",
             "IO operations per second allowed, with a one-second burst window; 0 means no limit"},
            {"reservation", PropertyType::Integer, 0, kInt32Max, "unset",
             "IO operations per second reserved for the disk; kept for the datastore, not enforced "
             "here"},
            {"shares", PropertyType::Integer, 0, kInt32Max, "unset",
             "the disk's relative share when disks compete; kept for the datastore, not enforced "
             "here"},
        }},
   };
   return filters;
}

// Compares exactly, case included, and returns null for a filter that has no entry.
const FilterRules *
FindFilterRules(const std::string &filter)
{
   for (const auto &f : KnownFilters()) {
      if (filter == f.name) return &f;
   }
   return nullptr;
}

bool
CheckProperty(const std::string &filter, const std::string &name, const std::string &value,
              std::string *error)
{
   const FilterRules *rules = FindFilterRules(filter);
   if (rules == nullptr) return true;
   const PropertyRule *p = nullptr;
   for (const auto &candidate : rules->properties) {
      if (name == candidate.name) p = &candidate;
   }
   if (p == nullptr) {
      *error = "unknown property '" + Printable(name) + "' (" + filter + " takes " +
               NameList(*rules) + ")";
      return false;
   }
   if (p->type == PropertyType::Boolean) {
      if (value == "True" || value == "False") return true;
      *error = "property " + name + " value '" + Printable(value) + "' is not valid (" + name +
               " takes True or False)";
      return false;
   }
   // Digits only, with an optional sign: the filter reads the value with "%d", which would take
   // "12abc" as 12 and " 5" as 5.
   bool digits = !value.empty();
   // A sign counts only in first place and with something after it: "-5" and "+5" pass this loop,
   // while "-", "5-" and "--5" do not. A negative number is then refused by the range check where
   // the minimum is 0.
   for (size_t i = 0; i < value.size(); i++) {
      char c = value[i];
      if (!((c >= '0' && c <= '9') || (i == 0 && (c == '-' || c == '+') && value.size() > 1)))
         digits = false;
   }
   if (!digits) {
      *error = "property " + name + " value '" + Printable(value) + "' is not a number (" + name +
               " takes " +
               RangeText(*p) + ")";
      return false;
   }
   // strtoll sets errno on overflow but never clears it, so an old ERANGE would refuse a good
   // value. 2147483648 fits a long long and fails against p->max; a value of twenty nines
   // overflows and is caught by ERANGE.
   errno = 0;
   long long v = strtoll(value.c_str(), nullptr, 10);
   if (errno == ERANGE || v < p->min || v > p->max) {
      *error = "property " + name + " value " + Printable(value) + " is out of range (" + name +
               " takes " +
               RangeText(*p) + ")";
      return false;
   }
   return true;
}

bool
CheckPropertyItem(const std::string &filter, const std::string &name, const std::string &value,
                  std::string *error)
{
   // The item as the user would write it, escaped: it is echoed in the message.
   std::string shown = Printable(name + "=" + value);
   if (name.empty() || name.find('=') != std::string::npos) {
      *error = "property '" + shown + "' is not NAME=VALUE";
      return false;
   }
   for (char c : name + value) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control
      // characters; as unsigned they are let through in a value. White space is tested first
      // because tab, newline and carriage return also lie below 0x20.
      unsigned char u = static_cast<unsigned char>(c);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
         *error = "property '" + shown + "' holds white space";
         return false;
      }
      if (u < 0x20 || u == 0x7F) {
         *error = "property '" + shown + "' holds a control character";
         return false;
      }
   }
   // Names are words, never paths or text a sidecar line could be confused by, whatever the filter.
   for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
         *error = "property name '" + Printable(name) +
                  "' is not valid (letters, digits, '_', '-' and '.' only)";
         return false;
      }
   }
   // The limit is inclusive and counts bytes: 128 pass, 129 do not. The message shows at most 32
   // bytes of the name, so an overlong item is not echoed whole.
   if (name.size() > kMaxPropertyText || value.size() > kMaxPropertyText) {
      *error = "property '" + Printable(name.substr(0, 32)) + "...' is too long (NAME and VALUE " +
               "take at most " + std::to_string(kMaxPropertyText) + " bytes each)";
      return false;
   }
   return CheckProperty(filter, name, value, error);
}

// Walks the table in its own order, so a property added there appears here without further work.
// For `limit` it prints "limit=N", the meaning, then "a whole number from 0 to 2147483647; default
// 0 (no limit)".
std::string
PropertiesHelp()
{
   std::string text = "\nproperties (NAME=VALUE, names are case-sensitive):\n";
   for (const auto &f : KnownFilters()) {
      text += "  " + std::string(f.name) + ": " + f.summary + "\n";
      for (const auto &p : f.properties) {
         text += "    " + std::string(p.name) + "=" +
                 (p.type == PropertyType::Boolean ? std::string("True|False") : std::string("N")) +
                 "\n        " + p.meaning + "\n        " + RangeText(p) + "; default " +
                 p.defaultText + "\n";
      }
   }
   return text;
}

}  // namespace tarvo::tools
