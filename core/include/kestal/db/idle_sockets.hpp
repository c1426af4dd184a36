// The sockets of a pool's idle connections, as a child of fork() must see
// them: a fork handler closes the child's copies of them as the child starts,
// so that the child does not keep its parent's sessions open until it exits.
// Closing a copy sends nothing, and the parent's connections go on. It is done
// at the fork because only then is each noted number sure to be that socket:
// later the child may have closed it and opened something else under it.
//
// Connections in use at the fork are not noted: the thread that held one is
// gone from the child, and its socket stays open there, unused, until the
// child exits.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace kestal::db {

class IdleSockets {
 public:
  // Room for `capacity` sockets; one beyond it stays open in a child.
  explicit IdleSockets(std::size_t capacity);
  ~IdleSockets();
  IdleSockets(const IdleSockets&) = delete;
  IdleSockets& operator=(const IdleSockets&) = delete;

  // Under the pool's lock: a connection joins the idle list, or leaves it
  // (before it is used or closed). -1 (no socket) is ignored.
  void add(int fd);
  void remove(int fd);

 private:
  friend struct IdleSocketsFork;
  // In the child: closes each socket noted and forgets it.
  void close_in_child();

  std::size_t capacity_;
  std::unique_ptr<std::atomic<int>[]> fds_;
};

}  // namespace kestal::db
