// `tarvo mv`: renames an image together with its descriptor and every sidecar beside it.
//
// Crash-safe order: every file first gets its new name as a hard link (link(2) never replaces an
// existing name and never follows a symbolic link), the new directory is synced, and only then are
// the old names removed. A crash before that point leaves the old image whole (plus stray new
// names); a crash after it leaves the new image whole. The image's lock is held throughout, so no
// server or conversion can have it open meanwhile.
#include "tools/tarvo/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvo::tools {

namespace {

// The image part of "rbd:POOL[/NS]/IMAGE[:options]" and the rest before it.
bool
SplitRbd(const std::string &locator, std::string *place, std::string *name)
{
   size_t end = locator.find(':', 4);
   std::string path = locator.substr(4, end == std::string::npos ? std::string::npos : end - 4);
   size_t slash = path.rfind('/');
   if (slash == std::string::npos || slash + 1 >= path.size()) return false;
   *place = path.substr(0, slash);
   *name = path.substr(slash + 1);
   return true;
}

// An RBD image is renamed within its pool; its descriptor and sidecars are named by the image's
// id, which a rename keeps, so nothing else moves. The disk's lock is held meanwhile, so no
// server or command is using it.
int
MoveRbd(const char *cmd, const std::string &image, const std::string &target)
{
   std::string place, name, targetPlace, targetName, error;
   if (!IsRbdLocator(image) || !SplitRbd(image, &place, &name))
      return Fail(cmd, image + ": tarvo mv moves a file within its file system or renames an RBD "
                               "image within its pool; use 'tarvo copy' between datastores");
   if (IsRbdLocator(target)) {
      if (!SplitRbd(target, &targetPlace, &targetName))
         return Fail(cmd, image + ": " + target + " is not rbd:POOL/IMAGE");
      if (targetPlace != place) {
         return Fail(cmd, image + ": " + target + " is in another pool or namespace; an RBD image "
                                  "is renamed within its pool only (use 'tarvo copy')");
      }
   } else if (target.find('/') == std::string::npos && !target.empty()) {
      targetName = target;  // a bare new name
   } else {
      return Fail(cmd, image + ": " + target + " is a path; use 'tarvo copy' between datastores");
   }
   Stack stack;
   if (!LoadStack(image, &stack, &error, "*")) return Fail(cmd, error);
   if (RbdRenameImage(image, targetName, &error) != TARVO_SUCCESS)
      return Fail(cmd, image + ": " + error + "; nothing was moved");
   Say("renamed %s to rbd:%s/%s; its descriptor and sidecars follow it (they are named by the "
       "image's id)\n",
       image.c_str(), place.c_str(), targetName.c_str());
   return kExitOk;
}

}  // namespace

int
CmdMv(const std::vector<std::string> &args)
{
   const char *cmd = "mv";
   ParsedArgs a;
   std::string error;
   ImageLock lock;
   struct stat st {
   }, dirSt{};
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and NEW");
   const std::string &image = a.positional[0];
   const std::string &target = a.positional[1];
   if (IsRbdLocator(image) || IsRbdLocator(target)) return MoveRbd(cmd, image, target);
   if (lstat(image.c_str(), &st) != 0) {
      return Fail(cmd, image + (errno == ENOENT
                                    ? ": no such image file"
                                    : ": cannot stat the image: " + std::string(strerror(errno))));
   }
   if (S_ISLNK(st.st_mode))
      return Fail(cmd, image + ": is a symbolic link; give the image's real path");
   if (!S_ISREG(st.st_mode)) return Fail(cmd, image + ": not a regular file");
   if (!target.empty() && target.back() == '/')
      return Fail(cmd, image + ": " + target + " names a directory; give the new file name");
   if (stat(DirOf(target).c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) {
      return Fail(cmd, image + ": the directory of " + target + " does not exist");
   }
   if (dirSt.st_dev != st.st_dev) {
      return Fail(cmd, image + ": " + target +
                           " is on another file system; tarvo mv moves an image within one file "
                           "system only (copy the image, its descriptor and sidecars instead)");
   }
   if (!lock.Acquire(image, &error)) return Fail(cmd, error);
   // Every old name derives from the real path of the file now locked.
   const std::string source = lock.Path();

   // What moves: the descriptor (when there is one) and every sidecar, then the image itself last.
   std::vector<std::pair<std::string, std::string>> moves;
   struct stat fst {};
   bool described = lstat(DescriptorPath(source).c_str(), &fst) == 0;
   if (described) {
      if (!S_ISREG(fst.st_mode))
         return Fail(
             cmd, image + ": the descriptor " + DescriptorPath(source) + " is not a regular file");
      moves.emplace_back(DescriptorPath(source), DescriptorPath(target));
   }
   {
      // A second name of a disk whose stack is recorded for another name moves without it: refuse.
      Descriptor descriptor;
      std::string ignored;
      if (!ReadDescriptor(source, &descriptor, &ignored)) descriptor = Descriptor{};
      if (!CheckDiskIdentity(image, source, lock.Fd(), described, &descriptor, "", &error))
         return Fail(cmd, error);
   }
   // A sealed disk's wrapped sealing key goes with its sidecars, or they could not be read.
   if (lstat(SealRecordPath(image).c_str(), &fst) == 0) {
      if (!S_ISREG(fst.st_mode))
         return Fail(cmd, image + ": the seal record " + SealRecordPath(image) +
                              " is not a regular file");
      moves.emplace_back(SealRecordPath(image), SealRecordPath(target));
   }
   size_t sidecars = 0;
   for (const auto &s : SidecarsBeside(source)) {
      if (lstat(s.path.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
         return Fail(cmd, image + ": the sidecar " + s.path + " is not a regular file");
      }
      moves.emplace_back(s.path, SidecarPath(target, s.filter, s.key));
      sidecars++;
   }
   moves.emplace_back(source, target);
   for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      if (lstat(it->second.c_str(), &fst) == 0 || errno != ENOENT) {
         return Fail(cmd, image + ": " + it->second + " exists already; nothing was moved");
      }
   }

   size_t linked = 0;
   for (; linked < moves.size(); linked++) {
      if (linkat(AT_FDCWD, moves[linked].first.c_str(), AT_FDCWD, moves[linked].second.c_str(),
                 0) != 0) {
         int saved = errno;
         for (size_t i = 0; i < linked; i++) unlink(moves[i].second.c_str());
         if (saved == EXDEV) {
            return Fail(cmd,
                        image + ": " + target + " is on another file system; nothing was moved");
         }
         return Fail(cmd, image + ": cannot create " + moves[linked].second + ": " +
                              strerror(saved) + "; nothing was moved");
      }
   }
   // The new names are durable before any old one goes.
   if (!SyncDirectory(DirOf(target))) {
      for (const auto &m : moves) unlink(m.second.c_str());
      return Fail(cmd, image + ": cannot sync the directory of " + target + "; nothing was moved");
   }
   // The disk's tag names where its descriptor now lies, before the old names go.
   DiskTag tag;
   bool tagged = false, recorded = true;
   char *real = realpath(target.c_str(), nullptr);
   if (real == nullptr) {
      error = strerror(errno);
      recorded = false;
   } else if (ReadDiskTag(lock.Fd(), &tag, &tagged, &error) && tagged) {
      tag.image = real;
      recorded = WriteDiskTag(lock.Fd(), tag, &error);
   }
   free(real);
   if (!recorded) {
      for (const auto &m : moves) unlink(m.second.c_str());
      return Fail(cmd, image + ": cannot record the new name in the image: " + error +
                           "; nothing was moved");
   }
   for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      if (unlink(it->first.c_str()) != 0) {
         return Fail(cmd, image + ": moved to " + target + ", but the old name " + it->first +
                              " could not be removed: " + strerror(errno));
      }
   }
   SyncDirectory(DirOf(source));
   Say("moved %s to %s with its descriptor and %zu sidecar%s\n", image.c_str(), target.c_str(),
       sidecars, sidecars == 1 ? "" : "s");
   return kExitOk;
}

}  // namespace tarvo::tools
