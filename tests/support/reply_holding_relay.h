// A relay between a client and a sound server of the pulse protocol that
// can hold back the server's answers while it passes its change events on:
// a server whose answers lag however long, but which still speaks.
//
// The protocol's frames are a descriptor of five big-endian 32-bit words
// (the payload's length, the channel, two of an offset, the flags) and a
// payload; on the control channel the payload is a tag structure whose
// first value, a 32-bit number tagged 'L', is the command, and its second
// the tag that an answer repeats. The relay reads only those. Descriptors
// passed beside the bytes (shared memory) are not relayed: the client must be
// configured without shared memory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/unix_socket.h"

class ReplyHoldingRelay {
 public:
  // Listens at `path` and relays each connection made there to the server
  // listening at `serverPath`.
  ReplyHoldingRelay(const std::string& path, const std::string& serverPath)
      : serverPath_(serverPath), listener_(boundSocket(path, true)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~ReplyHoldingRelay() {
    stopping_ = true;
    poke();
    thread_.join();
    for (const auto& link : links_) {
      close(link->client);
      close(link->server);
    }
    if (listener_ >= 0) close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  ReplyHoldingRelay(const ReplyHoldingRelay&) = delete;
  ReplyHoldingRelay& operator=(const ReplyHoldingRelay&) = delete;

  bool listening() const { return listener_ >= 0 && wake_[0] >= 0; }

  // From now on the server's answers (replies and errors) wait in the relay,
  // in order; everything else it sends passes.
  void holdAnswers() {
    holding_ = true;
    poke();
  }
  // The answers held are passed on, in order, and later ones pass at once.
  void passAnswers() {
    holding_ = false;
    poke();
  }

  // The answers held so far to requests of `command` (the protocol's
  // number: 27 asks for a client's information).
  std::size_t answersHeldTo(std::uint32_t command) {
    std::lock_guard lock(mutex_);
    return heldTo_[command];
  }
  static constexpr std::uint32_t kGetClientInfo = 27;

  // The server's messages that are no answers (its change events) passed
  // on so far.
  std::size_t eventsPassed() const { return eventsPassed_; }

 private:
  static constexpr std::size_t kDescriptorSize = 20;
  static constexpr std::uint32_t kControlChannel = 0xffffffff;
  static constexpr std::uint32_t kCommandError = 0;
  static constexpr std::uint32_t kCommandReply = 2;

  struct Link {
    int client;
    int server;
    std::string fromClient;  // passed on, not yet read as a whole frame
    std::map<std::uint32_t, std::uint32_t> requests;  // command by tag
    std::string fromServer;  // read, not yet a whole frame
    std::string toClient;    // frames passed, not yet written
    std::string held;        // answers held back, whole frames in order
  };

  static std::uint32_t word(const std::string& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return ntohl(value);
  }

  // The command and tag of a frame of the control channel, where it has
  // them.
  static bool commandAndTag(const std::string& frame, std::uint32_t& command,
                            std::uint32_t& tag) {
    if (word(frame, 4) != kControlChannel) return false;
    if (frame.size() < kDescriptorSize + 10 || frame[kDescriptorSize] != 'L' ||
        frame[kDescriptorSize + 5] != 'L') {
      return false;
    }
    command = word(frame, kDescriptorSize + 1);
    tag = word(frame, kDescriptorSize + 6);
    return true;
  }

  static bool isAnswer(const std::string& frame) {
    if (word(frame, 4) != kControlChannel) return false;
    if (frame.size() < kDescriptorSize + 5 || frame[kDescriptorSize] != 'L') {
      return false;
    }
    const std::uint32_t command = word(frame, kDescriptorSize + 1);
    return command == kCommandReply || command == kCommandError;
  }

  // Whole frames that the client sent: each request's command, by its tag.
  static void noteRequests(Link& link) {
    for (;;) {
      if (link.fromClient.size() < kDescriptorSize) return;
      const std::size_t size = kDescriptorSize + word(link.fromClient, 0);
      if (link.fromClient.size() < size) return;
      std::uint32_t command, tag;
      if (commandAndTag(link.fromClient.substr(0, size), command, tag)) {
        link.requests[tag] = command;
      }
      link.fromClient.erase(0, size);
    }
  }

  void poke() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
  }

  static int connectTo(const std::string& path) {
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (descriptor >= 0 &&
        connect(descriptor, reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
      close(descriptor);
      return -1;
    }
    return descriptor;
  }

  // Splits what came from the server into frames: answers are held while
  // holding_, the rest queued for the client.
  void sort(Link& link) {
    for (;;) {
      if (link.fromServer.size() < kDescriptorSize) return;
      const std::size_t size = kDescriptorSize + word(link.fromServer, 0);
      if (link.fromServer.size() < size) return;
      const std::string frame = link.fromServer.substr(0, size);
      link.fromServer.erase(0, size);
      const bool held = holding_ && isAnswer(frame);
      (held ? link.held : link.toClient) += frame;
      if (!held && !isAnswer(frame) && word(frame, 4) == kControlChannel) {
        ++eventsPassed_;
      }
      std::uint32_t command, tag;
      if (held && commandAndTag(frame, command, tag)) {
        std::lock_guard lock(mutex_);
        ++heldTo_[link.requests[tag]];
      }
    }
  }

  // Moves bytes from one descriptor into a buffer; false at the end.
  static bool readInto(int descriptor, std::string& buffer) {
    char bytes[65536];
    const ssize_t count = read(descriptor, bytes, sizeof bytes);
    if (count <= 0) return false;
    buffer.append(bytes, static_cast<std::size_t>(count));
    return true;
  }

  static bool writeFrom(int descriptor, std::string& buffer) {
    const ssize_t count =
        send(descriptor, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (count < 0) return false;
    buffer.erase(0, static_cast<std::size_t>(count));
    return true;
  }

  void run() {
    while (!stopping_) {
      std::vector<pollfd> polled = {{wake_[0], POLLIN, 0},
                                    {listener_, POLLIN, 0}};
      for (const auto& link : links_) {
        if (!holding_ && !link->held.empty()) {
          link->toClient += link->held;
          link->held.clear();
        }
        const short out = link->toClient.empty() ? 0 : POLLOUT;
        polled.push_back({link->client, static_cast<short>(POLLIN | out), 0});
        polled.push_back({link->server, POLLIN, 0});
      }
      if (poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) {
        char bytes[64];
        [[maybe_unused]] const ssize_t count =
            read(wake_[0], bytes, sizeof bytes);
      }
      // Links first: a link accepted now has no place in `polled` yet.
      serveLinks(polled);
      if (polled[1].revents != 0) accept();
    }
  }

  void accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = connectTo(serverPath_);
    if (server < 0) {
      close(client);
      return;
    }
    links_.push_back(
        std::make_unique<Link>(Link{client, server, {}, {}, {}, {}, {}}));
  }

  // What each link's ends polled for: what is readable is read, what is
  // due is written; a link whose either end has gone is closed.
  void serveLinks(const std::vector<pollfd>& polled) {
    std::size_t at = 2;
    for (auto link = links_.begin(); link != links_.end(); at += 2) {
      Link& each = **link;
      const short client = polled[at].revents;
      const short server = polled[at + 1].revents;
      bool open = true;
      if ((client & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::string toServer;
        open = readInto(each.client, toServer);
        each.fromClient += toServer;
        noteRequests(each);
        while (open && !toServer.empty()) {
          open = writeFrom(each.server, toServer);
        }
      }
      if (open && server != 0) {
        open = readInto(each.server, each.fromServer);
        sort(each);
      }
      if (open && (client & POLLOUT) != 0) {
        open = writeFrom(each.client, each.toClient);
      }
      if (open) {
        ++link;
        continue;
      }
      close(each.client);
      close(each.server);
      link = links_.erase(link);
    }
  }

  const std::string serverPath_;
  const int listener_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> holding_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> eventsPassed_{0};
  std::mutex mutex_;
  std::map<std::uint32_t, std::size_t> heldTo_;  // by the request's command
  std::vector<std::unique_ptr<Link>> links_;
  std::thread thread_;
};
