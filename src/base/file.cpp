#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pointwell {
namespace {

Status write_synced(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // A file left over from an earlier attempt goes, with its permissions.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_error(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  if (::close(fd) != 0) return errno_error(errno);
  return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp, const std::string& text,
                    mode_t mode) {
  if (auto written = write_synced(tmp, text, mode); !written.ok()) {
    ::unlink(tmp.c_str());
    return std::move(written).context("writing " + tmp.string());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_error(err).context("renaming " + tmp.string() + " to " + target.string());
  }
  return {};
}

}  // namespace pointwell
