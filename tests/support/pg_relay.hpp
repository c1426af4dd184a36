// A relay between PostgreSQL clients and their server, for the tests of a
// connection cut at a chosen point of what the client sends: it passes the
// bytes on both ways until it is armed, and then, as its cut says, it either
// drops the server's answer to the client's n-th COMMIT (the COMMIT reaches
// the server, which commits; the client never hears of it), or ends the
// connection before the first client bytes that carry a word go on.
//
//   PgRelay relay(server_url);
//   auto c = PostgresConnection::connect(relay.url(), std::chrono::seconds(10));
//   relay.arm(PgRelay::Cut::answer_of_commit(1));
//
// It serves one client at a time (a pool through it holds one connection).
// Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "loopback_server.hpp"

namespace kestal::testing {

class PgRelay {
 public:
  struct Cut {
    int commits = 0;   // drop the answer of the client's commits-th COMMIT after arming; 0 for none
    std::string word;  // end the connection before client bytes that carry it; "" for none
    static Cut answer_of_commit(int n) { return {n, {}}; }
    static Cut before(std::string word) { return {0, std::move(word)}; }
  };

  // `server_url` a postgresql:// URL whose authority ends in ":<port>".
  explicit PgRelay(const std::string& server_url)
      : server_url_(server_url),
        at_(server_url_.rfind(':')),
        slash_(at_ == std::string::npos ? std::string::npos : server_url_.find('/', at_)),
        server_port_(slash_ == std::string::npos
                         ? 0
                         : static_cast<std::uint16_t>(std::stoi(server_url_.substr(at_ + 1, slash_ - at_ - 1)))),
        relay_([this](int client, LoopbackServer&) { serve(client); }) {}
  ~PgRelay() {
    done_ = true;
    relay_.stop();
  }
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  bool ok() const { return server_port_ != 0; }
  // The server's URL with the relay's port.
  std::string url() const {
    return server_url_.substr(0, at_ + 1) + std::to_string(relay_.port()) + server_url_.substr(slash_);
  }
  // From now on, cut as `cut` says.
  void arm(Cut cut) {
    std::lock_guard lock(mu_);
    cut_ = std::move(cut);
    commits_ = 0;
    armed_ = true;
  }
  // Whether a connection was cut.
  bool cut() const { return cut_done_.load(); }

 private:
  void serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      return;
    }
    bool drop_answer = false;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done_.load() && std::chrono::steady_clock::now() < until) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        if (cuts_before(chunk)) {
          cut_done_ = true;
          break;
        }
        if (chunk.find("COMMIT") != std::string_view::npos && counts_commit()) drop_answer = true;
        if (::write(server, buf, static_cast<std::size_t>(n)) != n) break;
      }
      if (p[1].revents) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        if (drop_answer) {
          cut_done_ = true;
          break;
        }
        if (::write(client, buf, static_cast<std::size_t>(n)) != n) break;
      }
    }
    ::close(server);
  }
  bool cuts_before(std::string_view chunk) {
    std::lock_guard lock(mu_);
    return armed_ && !cut_.word.empty() && chunk.find(cut_.word) != std::string_view::npos;
  }
  // Counts a COMMIT sent since arming: true for the one whose answer goes.
  bool counts_commit() {
    std::lock_guard lock(mu_);
    return armed_ && cut_.commits > 0 && ++commits_ == cut_.commits;
  }

  const std::string server_url_;
  const std::size_t at_;
  const std::size_t slash_;
  const std::uint16_t server_port_;
  std::mutex mu_;  // guards cut_, commits_ and armed_
  Cut cut_;
  int commits_ = 0;
  bool armed_ = false;
  std::atomic<bool> done_{false};
  std::atomic<bool> cut_done_{false};
  LoopbackServer relay_;  // last: its thread starts once the members above exist
};

}  // namespace kestal::testing
