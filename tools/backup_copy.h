// What `tarvo backup` copies, gathered in one place for the tool (a disk it holds itself) and for
// the server of a served disk (which has the disk open): the same checks and the same bytes either
// way, so a backup taken through a server is the backup the tool takes offline.
//
// The bytes hold the disk's key (in the clear, or sealed): they live only in SecretBuffer memory.
#pragma once

#include "tools/sidecar_info.h"

#include <string>

namespace tarvo::tools {

enum class BackupForm {
   plain,        // the sidecar of an unsealed disk, the key in the clear
   sealedClear,  // a sealed disk's sidecar as its filter sees it (--clear), the key in the clear
   sealed,       // a sealed disk's sidecar as stored, with its seal record beside it
};

struct BackupCopy {
   BackupForm form = BackupForm::plain;
   SecretBuffer sidecar;     // the contents of FILE
   SecretBuffer record;      // the contents of FILE.tarvo-seal (form sealed only)
   std::string sidecarPath;  // where the sidecar lies, for messages
   std::string recordPath;   // where the seal record lies (form sealed)
   // Set when the copy failed only because the sidecar is not yet as the filter leaves it: a
   // conversion between two of its writes (a server retries once the run has moved on).
   bool notYetWhole = false;
};

// Reads and checks the copy of the encryption sidecar of `real` (a path or a locator; `image` is
// the name messages use). A sealed disk must be bound in this process (its sidecar is checked in
// the clear). The caller keeps the sidecar from changing meanwhile: it holds the image's lock, or
// it serves the disk with its conversion stunned. False with the whole message in *error.
bool CollectBackup(const std::string &image, const std::string &real, bool clear, BackupCopy *out,
                   std::string *error);

}  // namespace tarvo::tools
