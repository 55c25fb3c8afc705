// Watches what code linked into the test binary gives back to the framework's heaps: every block
// released through TARVO_HeapFree is scanned, just before it goes, for any watched secret (a key,
// or guest data that must be wiped). A binary that uses this links quorvel_heap_watch, whose
// link options route the three heap calls through the wrappers (-Wl,--wrap).
//
// A secret is matched by its first 16 and its last 16 bytes, so a block that holds part of it
// (a key section, a bounce buffer, a partly overwritten copy) is still seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorveltest {

// Starts watching `secrets` (each at least 16 bytes) and clears the count of hits. Blocks smaller
// than `minBlockBytes` are not scanned (for secrets that legitimately pass through small
// buffers freed without wiping, such as guest data in IO buffers).
void HeapWatch(std::vector<std::vector<uint8_t>> secrets, uint64_t minBlockBytes = 0);
// Stops watching; the hits so far stay readable.
void HeapUnwatch();
// Releases seen holding a watched secret since the last HeapWatch.
size_t HeapWatchHits();
// Releases scanned since the last HeapWatch (shows that the watched path released anything).
size_t HeapWatchReleases();

// For secrets not known yet (a key the code under test generates): while on, a copy of every
// released block is kept (turning it on drops the earlier copies); the copies are scanned later.
void HeapRecordReleases(bool on);
// Recorded releases that hold one of `secrets`, and how many releases were recorded.
size_t HeapRecordedHits(const std::vector<std::vector<uint8_t>> &secrets);
size_t HeapRecordedCount();

}  // namespace quorveltest
