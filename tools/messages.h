// What the tool and the server say when something fails: one table of sentences chosen from the
// status, the reason a filter told (host/tarvo_reason.h) and what was asked, each naming the file
// and the next step. Internal names (status names, the filters' function names) appear only with
// detail on (-v); at the default level a person reads words.
#pragma once

#include "framework/tarvo_host.h"

#include <string>

namespace tarvo::tools {

// Detail on: sentences also give the framework's status name, e.g. "[TARVO_REFUSED (10)]".
void SetMessageDetail(bool on);
bool MessageDetail();

// The status in words, with what to do next: a clause that follows "WHAT failed: ". `image`
// names the disk in the suggested commands.
std::string StatusWords(const std::string &image, TARVO_Status status);

// What a filter's reason says, with the next step; "" when the record names no reason. `image`
// is the disk as the user named it (for commands), `path` its real path or locator (for sidecar
// names).
std::string ReasonWords(const std::string &image, const std::string &path,
                        const ReasonRecord &reason);

// "IMAGE: filter F: WHAT (REASON)" when the reason says something, else
// "IMAGE: filter F: WHAT: STATUS IN WORDS"; `filter` "" leaves the filter out.
std::string FailureSentence(const std::string &image, const std::string &filter,
                            const std::string &what, TARVO_Status status,
                            const ReasonRecord &reason = ReasonRecord(),
                            const std::string &path = std::string());

// Why a new image file could not be made at `image`, from the place itself: a missing directory,
// one this user cannot write, or the status in words.
std::string CreateFailureWords(const std::string &image, TARVO_Status status);

// The reason's name ("operationPending"), for JSON and for detail.
const char *ReasonName(TARVO_Reason reason);

}  // namespace tarvo::tools
