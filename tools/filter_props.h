// What the tool knows about each filter's properties: names, types, ranges and what they mean.
//
// The filters themselves accept almost anything (an unknown name is ignored, a value that is not a
// number reads as "unchanged", any text but "True" reads as false), so a typo would be stored and
// silently do nothing. The tool checks every NAME=VALUE against this table before anything is
// stored, and the same table writes the --help text, so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::tools {

enum class PropertyType { Integer, Boolean };

struct PropertyRule {
   const char *name;  // exact, case-sensitive, as the filter compares it
   PropertyType type;
   int64_t min, max;         // Integer: the inclusive range accepted
   const char *defaultText;  // what the filter does without it
   const char *meaning;      // one line for --help
};

struct FilterRules {
   const char *name;     // plug-in name
   const char *summary;  // what the filter is, for --help and listings
   std::vector<PropertyRule> properties;
};

// The filters the tool knows; others get no checks (a plug-in installed later).
const std::vector<FilterRules> &KnownFilters();
const FilterRules *FindFilterRules(const std::string &filter);

// Checks one property of `filter`. False with a message that names the property and lists the
// valid names or values when the name is unknown, the value malformed or out of range.
bool CheckProperty(const std::string &filter, const std::string &name, const std::string &value,
                   std::string *error);

// The longest NAME or VALUE a filter can keep: the I/O-control sidecar stores each in 128 bytes.
constexpr size_t kMaxPropertyText = 128;

// The one check of a NAME=VALUE given to the tool, on its command line or through a served disk's
// control socket: both parts short enough to store, no white space or control character (filters
// keep properties as "NAME = VALUE" text lines), a name that is not empty and holds no '=', then
// CheckProperty. False with a message that names the item.
bool CheckPropertyItem(const std::string &filter, const std::string &name, const std::string &value,
                       std::string *error);

// The properties section of `tarvo attach --help` and `tarvo props --help`.
std::string PropertiesHelp();

}  // namespace tarvo::tools
