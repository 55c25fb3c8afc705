#!/usr/bin/env bash
# libtarvo.so.2.5 exports exactly the contract's operations, each under its node, the reason
# extension under ZENDREL_TARVO_REASON_2.5, plus the driver API under ZENDREL_TARVO_HOST_2.5;
# its SONAME is libtarvo.so.2.5.
#   check_exports.sh LIBRARY
set -euo pipefail
lib=$1
expected=$(cat <<'LIST'
TARVO_Init@@ZENDREL_TARVO_2.5
TARVO_QueryDiskFilter@@ZENDREL_TARVO_2.5
TARVO_Log@@ZENDREL_TARVO_LOG_2.5
TARVO_HeapAllocate@@ZENDREL_TARVO_HEAP_2.5
TARVO_HeapAllocateAligned@@ZENDREL_TARVO_HEAP_2.5
TARVO_HeapCreate@@ZENDREL_TARVO_HEAP_2.5
TARVO_HeapDestroy@@ZENDREL_TARVO_HEAP_2.5
TARVO_HeapEstimateRequiredSize@@ZENDREL_TARVO_HEAP_2.5
TARVO_HeapFree@@ZENDREL_TARVO_HEAP_2.5
TARVO_HeapGlobalCreate@@ZENDREL_TARVO_HEAP_2.5
TARVO_WorkGroupAlloc@@ZENDREL_TARVO_WORK_2.5
TARVO_WorkGroupFree@@ZENDREL_TARVO_WORK_2.5
TARVO_WorkGroupWait@@ZENDREL_TARVO_WORK_2.5
TARVO_WorkQueue@@ZENDREL_TARVO_WORK_2.5
TARVO_DiskExtentGetUsed@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskFilterPrivateDataGet@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskFilterPrivateDataSet@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskIOAbort@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskIOAlloc@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskIOComplete@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskIOCompletionCallbackSet@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskIOContinue@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskIOFree@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskIOSubmit@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskScanBegin@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskScanEnd@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarClose@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarCreate@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarDelete@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarGetSize@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarOpen@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarRead@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarSetSize@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskSidecarWrite@@ZENDREL_TARVO_DISK_2.5
TARVO_DiskReasonSet@@ZENDREL_TARVO_REASON_2.5
LIST
)
status=0
symbols=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}')
c_symbols=$(echo "$symbols" | grep -v '^_Z' | sort)
if ! diff <(echo "$expected" | sort) <(echo "$c_symbols"); then
  echo "check_exports: the C symbols differ from the contract (< expected, > exported)" >&2
  status=1
fi
# Every C++ symbol is the driver API's, under the host node.
stray=$(echo "$symbols" | grep '^_Z' | grep -v '@@ZENDREL_TARVO_HOST_2.5$' || true)
api=$(echo "$symbols" | grep '^_Z' | c++filt | grep -v '^tarvo::' || true)
if [ -n "$stray$api" ]; then
  echo "check_exports: unexpected C++ exports:" >&2
  echo "$stray" "$api" >&2
  status=1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
if [ "$soname" != "libtarvo.so.2.5" ]; then
  echo "check_exports: SONAME is '$soname'" >&2
  status=1
fi
[ $status -eq 0 ] && echo "1 passed, 0 failed"
exit $status
