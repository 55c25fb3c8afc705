/*
 * Turns a status code, and the reason record that may come with it, into a sentence a person can
 * act on. Two constant tables hold the wording with placeholders in braces, and helpers build the
 * few sentences that depend on the facts. FailureSentence asks ReasonWords first and falls back to
 * StatusWords when that returns an empty string; CreateFailureWords examines the target directory
 * before it falls back the same way. The only shared state is the detail flag, read while a
 * sentence is being built, so it has to be set before the text is asked for.
 */
#include "tools/messages.h"

#include "tools/sidecar_info.h"
#include "tools/stack.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

namespace tarvo::tools {
namespace {

// One switch for the whole process; atomic, so one thread may set it while others build sentences.
std::atomic<bool> gDetail{false};

// A status in words. "{image}" stands for the disk as the user named it.
struct StatusRow {
   TARVO_Status status;
   const char *words;
};
// StatusWords fills only {image} in these texts; another placeholder put here would reach the user
// unreplaced.
constexpr StatusRow kStatusWords[] = {
    {TARVO_FAILURE,
     "the framework or a filter reported a failure; run the command again with -v to see their "
     "own account"},
    {TARVO_NO_MEMORY, "not enough memory; try again when the host has more free"},
    {TARVO_BAD_PARAM,
     "the filter does not take the request as given; run the command again with -v to see why"},
    {TARVO_NOT_SUPPORTED, "the filter does not support this"},
    {TARVO_READ_ONLY, "the disk is read-only here; run the command where the image can be written"},
    {TARVO_REFUSED,
     "refused in the disk's present state; 'tarvo inspect {image}' shows that state"},
    {TARVO_NOT_FOUND, "a file the disk needs is missing; 'tarvo check {image}' names it"},
    {TARVO_ABORTED, "stopped before its end; run the same command again"},
    {TARVO_NOT_ALIGNED, "the request is not a whole number of 512-byte blocks"},
    {TARVO_RETRY, "the disk is busy for a moment; run the same command again"},
};

// A reason in words. "{image}", "{sidecar}", "{op}", "{pending}", "{a_pending}" (with its
// article), "{percent}", "{bytes}" and "{filter}" stand for the facts.
struct ReasonRow {
   TARVO_Reason reason;
   const char *name;
   // nullptr marks a sentence that ReasonWords builds itself. Such a row needs its own branch
   // there, because a std::string must not be constructed from a null pointer.
   const char *words;
};
constexpr ReasonRow kReasonWords[] = {
    {TARVO_Reason::none, "none", ""},
    {TARVO_Reason::openedWithoutIO, "openedWithoutIO",
     "the disk is open read-only here and a conversion writes to it; run it where the image can "
     "be written"},
    {TARVO_Reason::noCompletion, "noCompletion",
     "the request came without a way to report its end (a fault of the program that asked; "
     "please report it)"},
    {TARVO_Reason::stunned, "stunned",
     "the disk is stunned for a snapshot or a migration; run the same command again once that "
     "is over"},
    {TARVO_Reason::sizeNotBlockMultiple, "sizeNotBlockMultiple",
     "the image's size of {bytes} bytes is not a multiple of 512, so no conversion can finish on "
     "it"},
    {TARVO_Reason::sidecarBusy, "sidecarBusy",
     "another change of the key sidecar is under way; 'tarvo status {image}' shows it, run the "
     "same command again once it is over"},
    {TARVO_Reason::operationPending, "operationPending", nullptr},  // see PendingWords
    {TARVO_Reason::sidecarDamaged, "sidecarDamaged", nullptr},      // DamagedSidecarText
    {TARVO_Reason::sidecarMissing, "sidecarMissing",
     "the sidecar {sidecar}, which holds the disk's key, is missing, and without it the data "
     "cannot be read: restore it from a backup with 'tarvo restore {image} BACKUP'"},
    {TARVO_Reason::sidecarUnreadable, "sidecarUnreadable",
     "the sidecar {sidecar}, which holds the disk's key, cannot be read; 'tarvo check {image}' "
     "says what is wrong with it, and a damaged one is restored from a backup with 'tarvo "
     "restore {image} BACKUP'"},
    {TARVO_Reason::runHalted, "runHalted", nullptr},  // see HaltWords
    {TARVO_Reason::runHaltedForClose, "runHaltedForClose",
     "the {op} stopped at {percent}% because the disk was closed; run the same command to "
     "resume it"},
    {TARVO_Reason::conversionInTheWay, "conversionInTheWay",
     "a conversion of the disk is under way or pending; 'tarvo status {image}' shows it, run the "
     "same command again once it has ended"},
};

// Returns a pointer into the constant table, or nullptr for a reason without a row, so callers
// must test it before use.
const ReasonRow *
RowOf(TARVO_Reason reason)
{
   for (const ReasonRow &row : kReasonWords) {
      if (row.reason == reason) return &row;
   }
   return nullptr;
}

void
Replace(std::string *text, std::string_view name, const std::string &value)
{
   // The search resumes after the inserted value, so a value that contains the placeholder itself,
   // such as an image named "{image}", is not expanded again and cannot loop for ever.
   for (size_t at = text->find(name); at != std::string::npos;
        at = text->find(name, at + value.size()))
      text->replace(at, name.size(), value);
}

std::string
Article(const std::string &word)
{
   // Looks at the first letter only, in lower case: "encrypt" gives "an ", "decrypt" gives "a ".
   // An empty word gives "a " without reading word[0].
   return (!word.empty() && std::string_view("aeiou").find(word[0]) != std::string_view::npos)
              ? "an "
              : "a ";
}

// The pending operation and its command: a decrypt is finished by detach, the others by convert.
std::string
PendingWords(const TARVO_ReasonFacts &facts)
{
   // How far it got is in the facts; 'tarvo status' shows it, the sentence stays short.
   std::string words = "{a_pending} is pending";
   if (facts.pendingOperation == quorvelBIPEOperationDecrypt)
      return words + ": run 'tarvo detach {image} {filter}'";
   // The operation's text doubles as the command's argument here, so it has to be a word that
   // 'tarvo convert' accepts.
   return words + ": run 'tarvo convert {image} {pending}'";
}

std::string
HaltWords(const TARVO_ReasonFacts &facts)
{
   // Both statuses count as a stop on request; any other is told as a failed read or write,
   // together with whether the disk was left consistent.
   if (facts.status == TARVO_ABORTED || facts.status == TARVO_SUCCESS)
      return "the {op} stopped at {percent}% as asked; run the same command to resume it";
   return std::string("the {op} stopped at {percent}% in ") +
          (facts.consistent ? "a consistent" : "an inconsistent") +
          " state after a failed write or read; 'tarvo check {image}' looks the disk over, and the "
          "same command resumes the run";
}

std::string
WithDetail(std::string text, TARVO_Status status)
{
   if (MessageDetail()) text += " [" + StatusText(status) + "]";
   return text;
}

}  // namespace

void
SetMessageDetail(bool on)
{
   gDetail.store(on);
}

bool
MessageDetail()
{
   return gDetail.load();
}

const char *
ReasonName(TARVO_Reason reason)
{
   const ReasonRow *row = RowOf(reason);
   return row != nullptr ? row->name : "unknown";
}

std::string
StatusWords(const std::string &image, TARVO_Status status)
{
   // The fallback for a status without a row: it keeps the number, so the failure can still be
   // identified. A matching row below overwrites it.
   std::string words = "failed with status " + std::to_string(static_cast<uint32_t>(status)) +
                       "; run the command again with -v to see the framework's account";
   for (const StatusRow &row : kStatusWords) {
      if (row.status == status) words = row.words;
   }
   Replace(&words, "{image}", image);
   return WithDetail(words, status);
}

std::string
ReasonWords(const std::string &image, const std::string &path, const ReasonRecord &reason)
{
   const TARVO_ReasonFacts &f = reason.facts;
   const ReasonRow *row = RowOf(f.reason);
   if (row == nullptr || f.reason == TARVO_Reason::none) return "";
   // The three reasons whose table words are nullptr are picked out before the last branch, which
   // reads row->words.
   std::string words = f.reason == TARVO_Reason::operationPending ? PendingWords(f)
                       : f.reason == TARVO_Reason::runHalted      ? HaltWords(f)
                       : f.reason == TARVO_Reason::sidecarDamaged
                           ? DamagedSidecarText(image, path.empty() ? image : path)
                           : std::string(row->words);
   // A record that names no filter is taken as the encryption filter's, so a sidecar name can
   // still be formed below.
   std::string filter = reason.filter.empty() ? std::string(kEncryptionFilter) : reason.filter;
   std::string pending = OperationText(f.pendingOperation);
   // For this reason the field is shown as a bare number instead of being translated into an
   // operation's name.
   if (f.reason == TARVO_Reason::sidecarDamaged) pending = std::to_string(f.pendingOperation);
   // The sidecar's name comes from the real path, while suggested commands keep the name the user
   // typed; without a path the image name serves for both.
   Replace(&words, "{sidecar}",
           SidecarName(path.empty() ? image : path, filter, kEncryptionSidecarKey));
   Replace(&words, "{a_pending}", Article(pending) + pending);
   Replace(&words, "{pending}", pending);
   Replace(&words, "{op}", OperationText(f.operation));
   Replace(&words, "{percent}", std::to_string(f.percent));
   Replace(&words, "{bytes}", std::to_string(f.bytes));
   Replace(&words, "{filter}", filter);
   // Filled after the other placeholders, so braces in the name inserted here are not taken for
   // one of them.
   Replace(&words, "{image}", image);
   if (MessageDetail()) words += std::string(" [reason ") + row->name + "]";
   return words;
}

std::string
FailureSentence(const std::string &image, const std::string &filter, const std::string &what,
                TARVO_Status status, const ReasonRecord &reason, const std::string &path)
{
   std::string text = image + ": ";
   if (!filter.empty()) text += "filter " + filter + ": ";
   std::string why = ReasonWords(image, path, reason);
   // With detail on, the reason's name is already inside the parentheses and the status follows
   // them: "WHAT (WORDS [reason stunned]) [STATUS]".
   if (!why.empty()) return WithDetail(text + what + " (" + why + ")", status);
   // StatusWords adds the status detail itself; wrapping this in WithDetail would print it twice.
   return text + what + ": " + StatusWords(image, status);
}

std::string
CreateFailureWords(const std::string &image, TARVO_Status status)
{
   size_t slash = image.rfind('/');
   // "disk.img" gives ".", "/disk.img" gives "/" and "/a/disk.img" gives "/a". Without the case
   // for slash 0, an image in the root would yield an empty directory name.
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : image.substr(0, slash);
   struct stat st;
   // Only these two errors show that the path is not there. Other stat failures, such as a parent
   // that may not be searched, go on to the access check.
   if (stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
      return WithDetail("the directory " + dir +
                            " does not exist; create it first or name an image in a directory "
                            "that exists",
                        status);
   if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return WithDetail(dir + " is not a directory; name an image in a directory", status);
   // Making a file in a directory takes both write and search permission on it.
   if (access(dir.c_str(), W_OK | X_OK) != 0)
      return WithDetail("this user cannot create files in " + dir +
                            "; choose a directory this user can write, or run as its owner",
                        status);
   // Reached only once the directory exists and access() grants it, so a general failure is put
   // down to the file system and the size.
   if (status == TARVO_FAILURE)
      return WithDetail(
          "the file system refused a file of that size there; choose a smaller "
          "size or another file system (-v shows the framework's account)",
          status);
   return StatusWords(image, status);
}

}  // namespace tarvo::tools
