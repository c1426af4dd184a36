// The path of a Unix socket in a folder of a test's own, short enough for a
// socket's address whatever the folder's path. A socket's path holds at most
// 107 bytes, which a long TMPDIR (the test command's run keeps its files
// under it) passes: the socket then still goes in the folder, named through
// this process's own handle on it (/proc/<pid>/fd/<n>/<name>), which every
// process of the same user can follow, a server it starts included, while
// the handle is open. Nothing is made outside the folder, so nothing of the
// socket outlives the folder's removal.
//
//   SocketPath socket(folder, "redis.sock");   // while it lives, socket.path() reaches the folder
#pragma once

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kestal::testing {

class SocketPath {
 public:
  SocketPath() = default;
  SocketPath(const std::string& folder, const std::string& name) : path_(folder + "/" + name) {
    if (path_.size() < sizeof(sockaddr_un::sun_path)) return;
    handle_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (handle_ < 0) {
      error_ = folder + ": " + std::strerror(errno);
      return;
    }
    path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(handle_) + "/" + name;
    if (path_.size() >= sizeof(sockaddr_un::sun_path)) error_ = "the socket's name is too long: " + name;
  }
  ~SocketPath() {
    if (handle_ >= 0) ::close(handle_);
  }
  SocketPath(SocketPath&& other) noexcept
      : path_(std::move(other.path_)), error_(std::move(other.error_)), handle_(std::exchange(other.handle_, -1)) {}
  SocketPath& operator=(SocketPath&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(error_, other.error_);
    std::swap(handle_, other.handle_);
    return *this;
  }

  const std::string& path() const { return path_; }
  // Empty when the path fits; else why it cannot be made to.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  int handle_ = -1;  // the folder's, while the socket is named through it
};

}  // namespace kestal::testing
