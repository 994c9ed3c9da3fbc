// What the VNC benchmarks share: the updates a client received, with the
// rectangles each covered, and a minimal RFB client (Tight and raw
// encodings) that records them. x11vnc and wayvnc are driven through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pointwell::bench_vnc_common {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The stream both sides are asked for: 20 frames a second, JPEG quality 70
// (our tiles' quality).
inline constexpr int kFps = 20;
inline constexpr int kQuality = 70;

// What ends a benchmark run, with its reason.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The area is half-open: x and y are inside, x + w and y + h are not. {0,0,10,10} and {10,0,5,5}
// only share an edge, so meets() is false for them, since 10 < 10 fails.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool meets(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

struct Update {
  // Taken once the last rectangle has been read in full, not when the message began.
  Clock::time_point at;
  std::vector<Rect> rects;
  size_t bytes = 0;
};

// Hands updates from the client's reader thread to whichever thread measures. One mutex guards the
// history and the totals, and each add wakes the waiters.
class Received {
 public:
  void add(Update u) {
    std::lock_guard lock(mutex_);
    ++count_;
    bytes_ += u.bytes;
    // Bounds the history by dropping the oldest 128 at once: 257 entries become 129, then the new
    // one makes 130. The totals are kept apart, so trimming doesn't change them.
    if (recent_.size() > 256) recent_.erase(recent_.begin(), recent_.begin() + 128);
    recent_.push_back(std::move(u));
    cv_.notify_all();
  }
  std::pair<uint64_t, uint64_t> totals() {
    std::lock_guard lock(mutex_);
    return {count_, bytes_};
  }
  // When the first update after `since` that covers `box` was complete.
  std::optional<Clock::time_point> wait_cover(Clock::time_point since, Rect box, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + limit;
    while (true) {
      // Scans what has already arrived before waiting, so an update that came in before the call
      // still counts. Entries are in arrival order, so the first match is the earliest still held.
      // Overlapping the box in part is enough.
      for (const auto& u : recent_)
        if (u.at >= since)
          for (const auto& r : u.rects)
            if (r.meets(box)) return u.at;
      // The deadline is absolute, so wakeups for other updates or spurious ones rescan without
      // extending the limit.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Update> recent_;
  uint64_t count_ = 0, bytes_ = 0;
};

// Connects and shakes hands in the constructor, then leaves the socket to one reader thread, which
// requests updates, parses them just far enough to find their ends, and records them in received.
class VncClient {
 public:
  VncClient(uint16_t port, std::string peer) : peer_(std::move(peer)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A peer may take a moment before it listens.
    for (int attempt = 0;; ++attempt) {
      // Each attempt takes a new socket, because one whose connect failed can't be portably
      // reused.
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      if (fd_ >= 0) ::close(fd_);
      // Gives up on the 101st failure, after 100 pauses of 50 ms, so about five seconds when
      // connections are refused at once.
      if (attempt >= 100) throw Failure("connecting to " + peer_ + ": " + std::string(std::strerror(e)));
      std::this_thread::sleep_for(50ms);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Runs on the caller's thread, so a failed handshake is thrown from the constructor. It must
    // finish before the reader starts, as both read the same stream.
    handshake();
    reader_ = std::thread([this] {
      try {
        loop();
      } catch (const Failure& f) {
        // A Failure that left the thread function would terminate the process, so it is kept as
        // text for error().
        std::lock_guard lock(error_mutex_);
        error_ = f.what();
      }
    });
  }
  ~VncClient() {
    // The flag is set first, then the shutdown wakes a reader blocked in recv. The descriptor is
    // closed only after the join, so the reader can't touch a reused number.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  // Empty until the reader thread has ended with a Failure.
  std::string error() {
    std::lock_guard lock(error_mutex_);
    return error_;
  }

  Received received;

 private:
  const std::string peer_;
  void read_exact(void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      // An orderly close (0) and a socket error both end here, so callers never see a short read.
      if (got <= 0) throw Failure(peer_ + " closed the connection");
      p += got;
      n -= size_t(got);
      bytes_ += size_t(got);
    }
  }
  void skip(size_t n) {
    uint8_t buf[65536];
    while (n > 0) {
      size_t k = std::min(n, sizeof buf);
      read_exact(buf, k);
      n -= k;
    }
  }
  uint8_t u8() {
    uint8_t v;
    read_exact(&v, 1);
    return v;
  }
  uint16_t u16() {
    uint8_t b[2];
    read_exact(b, 2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t u32() {
    uint8_t b[4];
    read_exact(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  void write_all(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Failure("writing to " + peer_);
      off += size_t(n);
    }
  }
  static void be16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  static void be32(std::vector<uint8_t>& b, uint32_t v) {
    be16(b, uint16_t(v >> 16));
    be16(b, uint16_t(v));
  }

  void handshake() {
    char version[12];
    read_exact(version, 12);
    if (std::memcmp(version, "RFB 003.", 8) != 0) throw Failure("not an RFB server");
    write_all({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'});
    const uint8_t n = u8();
    if (n == 0) throw Failure(peer_ + " refused the connection");
    std::vector<uint8_t> types(n);
    read_exact(types.data(), n);
    // Security type 1 is "None", the only one this client can answer.
    if (std::find(types.begin(), types.end(), 1) == types.end()) throw Failure(peer_ + " wants a password");
    write_all({1});
    if (u32() != 0) throw Failure(peer_ + "'s security handshake failed");
    write_all({1});  // shared
    width_ = u16();
    height_ = u16();
    skip(16);  // its pixel format; ours follows
    // The desktop name, preceded by its length.
    skip(u32());
    // 32 bits per pixel, depth 24, little-endian true colour, 8 bits each.
    std::vector<uint8_t> fmt{0, 0, 0, 0, 32, 24, 0, 1};
    be16(fmt, 255);
    be16(fmt, 255);
    be16(fmt, 255);
    // Shifts for red, green and blue, then three bytes of padding. With this format a raw pixel
    // takes 4 bytes, but Tight sends only 3.
    fmt.insert(fmt.end(), {16, 8, 0, 0, 0, 0});
    write_all(fmt);
    // Tight; JPEG quality level 7 and, where understood, the fine quality 70
    // and 4:2:0 subsampling (as our tiles).
    const int32_t encodings[] = {7, -32 + 7, -512 + kQuality, -768 + 1};
    std::vector<uint8_t> enc{2, 0};
    be16(enc, uint16_t(std::size(encodings)));
    // Negative numbers go out as two's complement: -32 + 7 = -25 becomes 0xFFFFFFE7.
    for (int32_t e : encodings) be32(enc, uint32_t(e));
    write_all(enc);
  }

  void request(bool incremental) {
    std::vector<uint8_t> r{3, uint8_t(incremental ? 1 : 0)};
    be16(r, 0);
    be16(r, 0);
    be16(r, width_);
    be16(r, height_);
    write_all(r);
    requested_at_ = Clock::now();
  }

  // A compact length: 7 bits a byte, low first, up to three bytes.
  size_t compact_length() {
    size_t len = 0;
    for (int i = 0; i < 3; ++i) {
      const uint8_t b = u8();
      // The first two bytes give 7 bits each and a continuation flag; the third gives all 8. For
      // 0x90 0x4E: 16 + (78 << 7) = 10000.
      len |= size_t(i == 2 ? b : b & 0x7f) << (7 * i);
      if (i < 2 && !(b & 0x80)) break;
    }
    return len;
  }

  // Reads a Tight rectangle to its end (nothing is decompressed).
  void tight(int w, int h) {
    const uint8_t control = u8();
    const int kind = control >> 4;
    if (kind == 8) return skip(3);                 // fill: one 24-bit pixel
    if (kind == 9) return skip(compact_length());  // JPEG
    if (kind > 9) throw Failure("unknown Tight subencoding " + std::to_string(kind));
    int filter = 0;  // copy
    size_t bits_per_pixel = 24;
    // Bit 0x40 announces a filter byte. The low four bits reset zlib streams, which doesn't matter
    // here as nothing is inflated.
    if (control & 0x40) filter = u8();
    if (filter == 1) {  // palette
      const int colours = u8() + 1;
      skip(size_t(colours) * 3);
      // Two colours pack into one bit a pixel, with each row padded to a whole byte; larger
      // palettes use a byte for each index.
      bits_per_pixel = colours == 2 ? 1 : 8;
    } else if (filter != 0 && filter != 2) {
      throw Failure("unknown Tight filter " + std::to_string(filter));
    }
    const size_t raw = bits_per_pixel == 1 ? size_t((w + 7) / 8) * h : size_t(w) * h * bits_per_pixel / 8;
    // Data under 12 bytes is sent uncompressed and without a length. A two-colour 9x5 rectangle
    // has 2 * 5 = 10 bytes, so reading a length here would lose the stream's place.
    if (raw < 12) return skip(raw);
    skip(compact_length());
  }

  void loop() {
    request(false);
    while (!stopping_) {
      const uint8_t type = u8();
      if (type == 0) {
        const size_t start = bytes_;
        skip(1);
        const uint16_t rects = u16();
        Update u;
        for (uint16_t i = 0; i < rects; ++i) {
          // Declarators are evaluated left to right, which keeps these reads in wire order.
          const int x = u16(), y = u16(), w = u16(), h = u16();
          const int32_t enc = int32_t(u32());
          // Widening w first keeps the product of two 16-bit sizes from overflowing int.
          if (enc == 0) skip(size_t(w) * h * 4);
          else if (enc == 7) tight(w, h);
          else if (enc == 1) skip(4);
          else throw Failure("unexpected encoding " + std::to_string(enc));
          u.rects.push_back({x, y, w, h});
        }
        // Stamped before the pacing sleep, so the delay doesn't count towards the update's time.
        u.at = Clock::now();
        u.bytes = bytes_ - start;
        received.add(std::move(u));
        // The next request 50 ms after the last one at the earliest.
        std::this_thread::sleep_until(requested_at_ + std::chrono::microseconds(1000000 / kFps));
        // Sent only after the previous update was fully read, so one request is outstanding at a
        // time.
        request(true);
      } else if (type == 1) {
        skip(3);
        // Colour map entries: three 16-bit values each.
        skip(size_t(u16()) * 6);
      } else if (type == 2) {
      } else if (type == 3) {
        skip(3);
        skip(u32());
      } else {
        throw Failure("unexpected server message " + std::to_string(type));
      }
    }
  }

  int fd_ = -1;
  uint16_t width_ = 0, height_ = 0;
  size_t bytes_ = 0;
  Clock::time_point requested_at_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::mutex error_mutex_;
  std::string error_;
};

}  // namespace pointwell::bench_vnc_common
