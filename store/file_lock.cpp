#include "store/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace yav::store {

base::IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(base::last_os_error("open " + path.string()));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(base::last_os_error("lock " + path.string()));
  }
  return FileLock(std::move(fd));
}

}  // namespace yav::store
