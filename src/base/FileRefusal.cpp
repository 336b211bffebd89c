#include "base/FileRefusal.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/OpenFileLimit.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"

namespace {

// The folder path lies in, absolute where it exists.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char buf[PATH_MAX];
  return realpath(folder.c_str(), buf) ? std::string(buf) : folder;
}

// What the user may still write in folder, for the text: "0 kB free", or
// "64 kB free and no room for another file" where its files are all used.
std::string freeSpace(const std::string& folder) {
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) != 0) return "an unknown amount free";
  std::string text = std::to_string((unsigned long long)fs.f_bavail * fs.f_frsize / 1024) + " kB free";
  if (fs.f_files > 0 && fs.f_favail == 0) text += " and no room for another file";
  return text;
}

// The way to more room for path, beside freeing some where it is.
const char* otherFolder(const std::string& path) {
  return OutputFiles::run().isTemporaryPlace(path)
             ? "give the run's temporary files a folder with more room with --temp_dir"
             : "write the outputs to a folder with more room";
}

}  // namespace

bool isFileLimit(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG || isTooManyOpenFiles(err); }

std::string fileRefusalText(const std::string& path, int err) {
  if (isTooManyOpenFiles(err)) return tooManyOpenFilesText(path, err);
  const std::string folder = folderOf(path);
  struct stat st;
  if (err == ENOSPC && stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
    return formatError("No space left on device: the run could not write %s, a device that takes no more. Write the "
                       "outputs to a file in a folder with room",
                       path.c_str());
  if (err == ENOSPC)
    return formatError("No space left on device: the run could not write %s; the file system of %s has %s. Free "
                       "space there, or %s",
                       path.c_str(), folder.c_str(), freeSpace(folder).c_str(), otherFolder(path));
  if (err == EDQUOT)
    return formatError("Disk quota exceeded: the run could not write %s; this user's quota on the file system of "
                       "%s is used up. Free space of this user's there, have the quota raised, or %s",
                       path.c_str(), folder.c_str(), otherFolder(path));
  rlimit size;
  if (getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY) {
    // How large the file would grow is not known: no limit, else the most
    // the hard limit allows, else an administrator's raise of that.
    const bool underHard = size.rlim_max != RLIM_INFINITY && size.rlim_cur < size.rlim_max;
    char raise[256];
    limitWayText(raise, sizeof raise, RLIMIT_FSIZE, "-f", underHard ? long(size.rlim_max / 1024) : -1, 1024, true);
    return formatError("File too large: the run could not write %s past %llu kB, the largest file the process may "
                       "write (ulimit -f). %s%s",
                       path.c_str(), (unsigned long long)size.rlim_cur / 1024, raise,
                       underHard ? ", the hard limit (which an administrator can raise)" : "");
  }
  return formatError("File too large: the run could not write %s; the file system of %s takes no larger file. %s",
                     path.c_str(), folder.c_str(),
                     OutputFiles::run().isTemporaryPlace(path)
                         ? "Give the run's temporary files a folder of another file system with --temp_dir"
                         : "Write the outputs to a folder of another file system");
}

FileRefused::FileRefused(const std::string& path, int err)
    : std::runtime_error(fileRefusalText(path, err)), path_(path), error_(err) {}

void refuseFileLimit(const std::string& path, int err) {
  if (isFileLimit(err)) throw FileRefused(path, err);
}
