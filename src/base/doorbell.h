// Doorbell: a wake-up that any thread can give an event loop without the interpreter, as
// a descriptor the loop watches (an eventfd on Linux, a pipe elsewhere).
//
// The waiter arms it before its last look for work; a ring while armed disarms it and
// makes the descriptor readable, a ring while not armed writes nothing, so a busy
// producer pays one atomic exchange per item and an idle waiter costs nothing. The
// waiter drains the descriptor whenever the loop reports it readable.
#pragma once

#include <atomic>
#include <memory>

namespace corvix {

class Doorbell {
 public:
  // Null where no descriptor can be made (or none that a loop could watch).
  static std::shared_ptr<Doorbell> open();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  int fd() const { return readFd_; }
  void arm() { armed_.store(true, std::memory_order_seq_cst); }
  void disarm() { armed_.store(false, std::memory_order_seq_cst); }
  void ring();
  void drain();

 private:
  Doorbell(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

  const int readFd_;
  const int writeFd_;
  std::atomic<bool> armed_{false};
};

}  // namespace corvix
