// The property table the tool checks NAME=VALUE items against before anything is stored.
#include "tools/filter_props.h"

#include <gtest/gtest.h>

namespace tarvo::tools {
namespace {

// Checks the property table without running the tool or touching a disk. The first test sends
// filter, name and value through CheckProperty and compares both the verdict and the exact error
// text, which must be empty for an accepted item. The second walks KnownFilters and looks for each
// entry in the text of PropertiesHelp, so the table and its help cannot drift apart.
TEST(FilterPropsTest, ValuesAreCheckedByTypeAndRange)
{
   // The numeric cases sit on both sides of the limits: 2147483647 passes and 2147483648 does not.
   // A number too long for 64 bits must be called out of range, not "not a number", so overflow in
   // parsing has to be told apart from bad characters. A sign or leading zeros are accepted, and
   // names are case-sensitive.
   struct Case {
      const char *filter, *name, *value;
      bool ok;
      const char *error;
   } cases[] = {
       {"nalv", "limit", "0", true, ""},
       {"nalv", "limit", "2147483647", true, ""},
       {"nalv", "limit", "+5", true, ""},
       {"nalv", "shares", "007", true, ""},
       {"nalv", "limit", "2147483648", false,
        "property limit value 2147483648 is out of range (limit takes a whole number from 0 to "
        "2147483647)"},
       {"nalv", "reservation", "-1", false,
        "property reservation value -1 is out of range (reservation takes a whole number from 0 to "
        "2147483647)"},
       {"nalv", "limit", "99999999999999999999999", false,
        "property limit value 99999999999999999999999 is out of range (limit takes a whole number "
        "from 0 to "
        "2147483647)"},
       {"nalv", "limit", "", false,
        "property limit value '' is not a number (limit takes a whole number from 0 to "
        "2147483647)"},
       {"nalv", "limit", "-", false,
        "property limit value '-' is not a number (limit takes a whole number from 0 to "
        "2147483647)"},
       {"nalv", "limit", "1e3", false,
        "property limit value '1e3' is not a number (limit takes a whole number from 0 to "
        "2147483647)"},
       {"nalv", "Limit", "5", false,
        "unknown property 'Limit' (nalv takes limit, reservation and shares)"},
       {"zendrelquorvel", "AllowCleartextFilters", "True", true, ""},
       {"zendrelquorvel", "AllowCleartextFilters", "False", true, ""},
       {"zendrelquorvel", "AllowCleartextFilters", "1", false,
        "property AllowCleartextFilters value '1' is not valid (AllowCleartextFilters takes True "
        "or False)"},
       {"zendrelquorvel", "AllowCleartextFilter", "True", false,
        "unknown property 'AllowCleartextFilter' (zendrelquorvel takes AllowCleartextFilters)"},
       // A plug-in the tool does not know keeps its own rules.
       {"other", "anything", "at all", true, ""},
   };
   for (const auto &c : cases) {
      std::string error;
      EXPECT_EQ(CheckProperty(c.filter, c.name, c.value, &error), c.ok)
          << c.filter << " " << c.name << "=" << c.value;
      EXPECT_EQ(error, c.error) << c.name << "=" << c.value;
   }
}

TEST(FilterPropsTest, HelpNamesEveryProperty)
{
   // Filters are sought as two spaces, name and colon, properties as name and equals sign, so a
   // change of the help's layout must be made here too.
   std::string help = PropertiesHelp();
   for (const auto &f : KnownFilters()) {
      EXPECT_NE(help.find(std::string("  ") + f.name + ": "), std::string::npos) << f.name;
      for (const auto &p : f.properties)
         EXPECT_NE(help.find(std::string(p.name) + "="), std::string::npos) << p.name;
   }
}

}  // namespace
}  // namespace tarvo::tools
