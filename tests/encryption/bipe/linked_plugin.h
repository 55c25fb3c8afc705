// For test programs that link the encryption plug-in itself (quorvel_static_plugin): the host
// registers it from its init function instead of loading it from its file, once per process.
#pragma once

#include "framework/tarvo_host.h"

#include <gtest/gtest.h>

extern "C" TARVO_Status zendrelquorvel_TarvoInitDiskFilter(void *a, void *b, void *c);

namespace bipetest {

inline tarvo::Filter *
LinkedQuorvel()
{
   static tarvo::Filter *filter = [] {
      tarvo::Filter *f = nullptr;
      EXPECT_EQ(tarvo::RegisterFilter(zendrelquorvel_TarvoInitDiskFilter, &f), TARVO_SUCCESS);
      return f;
   }();
   return filter;
}

}  // namespace bipetest
