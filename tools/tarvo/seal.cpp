// Keys at rest: `seal`, `unseal`, `key create`, and `attach ... --key-provider`.
//
// The framework does the work (tarvo_host.h: SealImage, RewrapImage, UnsealImage; the record
// "IMAGE.tarvo-seal" and the crash protocols are its own), so a disk sealed here opens
// transparently in every other command, the server and any host on the driver API. The tool only
// takes the image's lock, checks what it can before anything is written, asks before unsealing,
// and says what happened. PINs and passphrases come from a pin-source file named in the URI, from
// --passphrase-file (a file, never an argument or the environment) or from the terminal.
#include "tools/tarvo/tool.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace tarvo::tools {

namespace {

// For crash tests: end the process at the N-th write of a seal, unseal or rewrap.
void
ArmCrashForTests()
{
   if (const char *at = getenv("TARVO_TEST_CRASH_AT_WRITE"))
      CrashAtWrite(CrashTarget::AnyWrite, strtoull(at, nullptr, 10));
}

// Locks the image by its real path and refuses one this user cannot write. An RBD disk's lock is
// the image's exclusive lock, which the framework's seal operation takes for itself (and refuses
// with the holder named while another host holds it); nothing is held here meanwhile.
bool
LockImage(const char *cmd, const std::string &image, std::string *real, ImageLock *lock, int *rc)
{
   std::string error;
   if (IsRbdLocator(image)) {
      *real = image;
      return true;
   }
   if (!CheckImage(image, &error) || !ResolveImage(image, real, &error) ||
       !lock->Acquire(*real, &error)) {
      *rc = Fail(cmd, error);
      return false;
   }
   std::string why = NotWritableReason(image, *real);
   if (!why.empty()) {
      *rc = Fail(cmd, why + ": nothing was changed");
      return false;
   }
   return true;
}

}  // namespace

int
CmdSeal(const std::vector<std::string> &args)
{
   const char *cmd = "seal";
   ParsedArgs a;
   std::string error, real;
   ImageLock lock;
   SealState state;
   int rc = kExitOk;
   if (!ParseArgs(args, {}, {"--rewrap", "--passphrase-file", "--new-passphrase-file"}, &a,
                  &error))
      return Usage(cmd, error);
   bool rewrap = a.Has("--rewrap");
   if (a.positional.size() != (rewrap ? 1u : 2u))
      return Usage(cmd, rewrap ? "expects IMAGE and --rewrap URI" : "expects IMAGE and URI");
   const std::string &image = a.positional[0];
   std::string uri = rewrap ? a.Get("--rewrap") : a.positional[1];
   if (a.Has("--passphrase-file")) ToolKeyAccess().passphraseFile = a.Get("--passphrase-file");
   if (!LockImage(cmd, image, &real, &lock, &rc)) return rc;
   if (ReadSealState(real, &state, &error) != TARVO_SUCCESS) return Fail(cmd, image + ": " + error);
   ArmCrashForTests();
   if (rewrap) {
      KeyAccess fresh = ToolKeyAccess();
      // The new provider's passphrase: its own file, or asked anew on the terminal.
      fresh.passphraseFile = a.Get("--new-passphrase-file");
      if (RewrapImage(real, uri, ToolKeyAccess(), fresh, &error) != TARVO_SUCCESS) {
         DropFrameworkLines();
         return Fail(cmd, image + ": " + error);
      }
      Say("%s: its sealing key is now wrapped by %s (was %s); no sidecar byte changed\n",
          image.c_str(), uri.c_str(), state.providerUri.c_str());
      return kExitOk;
   }
   if (SealImage(real, uri, ToolKeyAccess(), &error) != TARVO_SUCCESS) {
      DropFrameworkLines();
      return Fail(cmd, image + ": " + error);
   }
   Say("%s: its sidecars are sealed under a new key wrapped by %s (record %s)\n", image.c_str(),
       uri.c_str(), SealRecordPath(real).c_str());
   return kExitOk;
}

int
CmdUnseal(const std::vector<std::string> &args)
{
   const char *cmd = "unseal";
   ParsedArgs a;
   std::string error, real;
   ImageLock lock;
   SealState state;
   int rc = kExitOk;
   if (!ParseArgs(args, {"--yes"}, {"--passphrase-file"}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   const std::string &image = a.positional[0];
   if (a.Has("--passphrase-file")) ToolKeyAccess().passphraseFile = a.Get("--passphrase-file");
   if (!LockImage(cmd, image, &real, &lock, &rc)) return rc;
   if (ReadSealState(real, &state, &error) != TARVO_SUCCESS) return Fail(cmd, image + ": " + error);
   if (!state.sealed) return Fail(cmd, image + ": not sealed; nothing was changed");
   rc = Confirm(cmd, image,
                "unsealing stores its sidecars, and so the disk's key, in the clear beside the "
                "image, readable by whoever can read its directory",
                a.Has("--yes"));
   if (rc != kExitOk) return rc;
   ArmCrashForTests();
   if (UnsealImage(real, ToolKeyAccess(), &error) != TARVO_SUCCESS) {
      DropFrameworkLines();
      return Fail(cmd, image + ": " + error);
   }
   Say("%s: its sidecars are in the clear again (they were sealed by %s)\n", image.c_str(),
       state.providerUri.c_str());
   return kExitOk;
}

int
CmdKey(const std::vector<std::string> &args)
{
   const char *cmd = "key";
   ParsedArgs a;
   std::string error;
   if (!ParseArgs(args, {}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2 || a.positional[0] != "create")
      return Usage(cmd, "expects 'create' and a file: or pkcs11: URI");
   const std::string &uri = a.positional[1];
   if (CreateProviderKey(uri, ToolKeyAccess(), &error) != TARVO_SUCCESS) {
      DropFrameworkLines();
      return Fail(cmd, error);
   }
   Say("created the key-encryption key of %s\n", uri.c_str());
   return kExitOk;
}

int
CmdAttachSealed(const std::vector<std::string> &args)
{
   const char *cmd = "attach";
   std::vector<std::string> rest;
   std::string uri, error, real;
   bool withProvider = false;
   for (size_t i = 0; i < args.size(); i++) {
      const std::string &arg = args[i];
      if ((arg == "--key-provider" || arg == "--passphrase-file") && i + 1 < args.size()) {
         (arg == "--key-provider" ? uri : ToolKeyAccess().passphraseFile) = args[++i];
         withProvider |= arg == "--key-provider";
      } else if (arg.rfind("--key-provider=", 0) == 0) {
         uri = arg.substr(strlen("--key-provider="));
         withProvider = true;
      } else if (arg.rfind("--passphrase-file=", 0) == 0) {
         ToolKeyAccess().passphraseFile = arg.substr(strlen("--passphrase-file="));
      } else {
         rest.push_back(arg);
      }
   }
   if (!withProvider) return CmdAttach(rest);
   if (rest.size() < 2 || rest[1] != kEncryptionFilter)
      return Usage(cmd, std::string("--key-provider seals the key of the ") + kEncryptionFilter +
                            " filter; give IMAGE " + kEncryptionFilter + " first");
   const std::string &image = rest[0];
   bool sealedHere = false;
   {
      ImageLock lock;
      SealState state;
      int rc = kExitOk;
      if (!LockImage(cmd, image, &real, &lock, &rc)) return rc;
      if (ReadSealState(real, &state, &error) != TARVO_SUCCESS)
         return Fail(cmd, image + ": " + error);
      if (state.sealed && state.providerUri != uri)
         return Fail(cmd, image + ": sealed already by " + state.providerUri +
                              "; rewrap it with 'tarvo seal " + image + " --rewrap URI'");
      if (!state.sealed) {
         // The record first: the key the attach creates is sealed from its first write.
         if (SealImage(real, uri, ToolKeyAccess(), &error) != TARVO_SUCCESS) {
            DropFrameworkLines();
            return Fail(cmd, image + ": " + error + "; nothing was changed");
         }
         sealedHere = true;
      }
   }
   int rc = CmdAttach(rest);
   bool nothingSealed = IsRbdLocator(real) ? ExistingSidecars(real, kEncryptionFilter).empty()
                                           : SidecarsBeside(real).empty();
   if (rc != kExitOk && sealedHere && nothingSealed) {
      // The attach left nothing to seal: take the record back, so the disk is as it was.
      ImageLock lock;
      if ((IsRbdLocator(real) || lock.Acquire(real, &error)) &&
          UnsealImage(real, ToolKeyAccess(), &error) != TARVO_SUCCESS)
         fprintf(stderr, "tarvo %s: %s: %s\n", cmd, image.c_str(), error.c_str());
   } else if (rc == kExitOk && sealedHere) {
      Say("%s: its sidecars are sealed under a key wrapped by %s\n", image.c_str(), uri.c_str());
   }
   return rc;
}

std::string
SealedByText(const SealState &state)
{
   std::string line = "sealed by " + state.providerUri + " (" + state.kek + ")";
   if (state.state != "sealed") line += ", " + state.state + " interrupted";
   return line;
}

std::string
BindSealedForReading(const std::string &real, std::unique_ptr<Disk> *bound)
{
   SealState state;
   std::string error;
   if (ReadSealState(real, &state, &error) != TARVO_SUCCESS) return "seal record: " + error;
   if (!state.sealed) return "";
   std::string line = SealedByText(state);
   DiskOptions options;
   options.imagePath = real;
   options.readOnly = true;
   options.keys = ToolKeyAccess();
   std::string why;
   TARVO_Status status;
   {
      LogCapture capture;  // the reason is told in the line below
      status = Disk::Create(options, bound);
      for (const auto &l : capture.Lines()) {
         if (l.level > TARVO_LOG_ERROR || !why.empty()) continue;
         why = l.text;
         if (why.rfind("Disk::Create: ", 0) == 0) why = why.substr(14);
         while (!why.empty() && why.back() == '\n') why.pop_back();
      }
   }
   if (status != TARVO_SUCCESS) {
      // On RBD a read-only open is refused beside another host's writer, which names it.
      std::string reason = LastSealError();
      line += "; its sidecars cannot be read here: " + (reason.empty() ? why : reason);
   }
   return line;
}

}  // namespace tarvo::tools
