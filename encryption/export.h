// Marks the functions the plug-in exports. Plug-in code is compiled with -fvisibility=hidden, and a
// hidden symbol cannot be exported by the version script (exports.map), so every function that
// script lists carries QUORVEL_EXPORT on its declaration in its header; everything else stays
// internal.
#pragma once

#define QUORVEL_EXPORT __attribute__((visibility("default")))
