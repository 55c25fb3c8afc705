// Registers a filter that is linked into the test program, given only its descriptor: the init
// and query pair a plug-in exports (init calls TARVO_Init, which has the host call the query, which
// hands out the descriptor), written once here instead of in every test filter.
#pragma once

#include "framework/tarvo_host.h"
#include "host/tarvo.h"

#include <mutex>

namespace tarvotest {

namespace register_detail {

// The descriptor the registration under way hands out; RegisterFilter runs the init (and so the
// query) before it returns, under the lock below.
inline const TARVO_DiskFilterDescriptor *&
Pending()
{
   static const TARVO_DiskFilterDescriptor *pending = nullptr;
   return pending;
}

inline TARVO_Status
Query(void *a, void *c)
{
   return TARVO_QueryDiskFilter(a, Pending(), c);
}

inline TARVO_Status
Init(void *a, void *b, void *c)
{
   return TARVO_Init(a, b, Query, c);
}

}  // namespace register_detail

// As tarvo::RegisterFilter with the filter's own init: registering the same descriptor again gives
// the same filter. `descriptor` must live as long as the process uses the filter.
inline TARVO_Status
RegisterDescriptor(const TARVO_DiskFilterDescriptor *descriptor, tarvo::Filter **out)
{
   static std::mutex mutex;
   std::lock_guard<std::mutex> lock(mutex);
   register_detail::Pending() = descriptor;
   TARVO_Status status = tarvo::RegisterFilter(register_detail::Init, out);
   register_detail::Pending() = nullptr;
   return status;
}

}  // namespace tarvotest
