// One windowed QUOVINSvr_VTA per user. The first instance holds an exclusive lock on
// <dir>/QUOVINSvr_VTA.lock (released by the system when the process ends, however it ends) and
// listens on the Unix socket <dir>/QUOVINSvr_VTA.sock; <dir> is the COM runtime's directory,
// which only its owner may enter. A later start finds the lock held, hands its request over the
// socket ("show", or "open" with an absolute file name) and ends once the first instance has
// taken it.
//
// Wire: one line per connection, "show\n" or "open\t<path>\n" (at most kMaxLine bytes, no NUL,
// no control characters in the path), answered "ok\n". Anything else is answered "bad\n" and
// dropped.
#pragma once
#include <functional>
#include <string>
#include <thread>

namespace app {

struct InstanceRequest {
  bool open = false;  // open file; else only show the window
  std::string file;   // absolute path when open
};

class SingleInstance {
 public:
  static constexpr size_t kMaxLine = 4096;

  explicit SingleInstance(std::string dir);
  // Stops the listener (joins its thread), removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance &) = delete;
  SingleInstance &operator=(const SingleInstance &) = delete;

  // Takes the lock and starts listening. True: this process is the first instance. False with
  // *error empty: another process holds the lock; with *error set: the lock or the socket
  // could not be made.
  bool Acquire(std::string *error);

  // Starts the listener thread: every well-formed request is answered and then passed to
  // onRequest on that thread (no lock held). Call once, after Acquire succeeded.
  void Listen(std::function<void(const InstanceRequest &)> onRequest);
  // Ends the listener thread (a request being served is finished first); later starts then
  // get no answer and say so. The lock stays held.
  void StopListening();

  // The second start: hands request to the instance that holds the lock in dir, retrying the
  // connection for up to timeoutMs while it is still starting. True once it answered "ok".
  static bool HandOver(const std::string &dir, const InstanceRequest &request, int timeoutMs,
                       std::string *error);

  static std::string LockPath(const std::string &dir);
  static std::string SocketPath(const std::string &dir);
  // The request's line, and its parse (false for a malformed line).
  static std::string Encode(const InstanceRequest &request);
  static bool Decode(const std::string &line, InstanceRequest *out);

 private:
  void Serve();
  void ServeOne(int fd);

  const std::string m_dir;                              // [RO]
  int m_lockFd = -1;                                    // owner's thread
  int m_listenFd = -1;                                  // [RO] while the listener runs
  int m_wake[2] = {-1, -1};                             // [RO] written once to stop the listener
  std::function<void(const InstanceRequest &)> m_sink;  // [RO] while the listener runs
  std::thread m_thread;                                 // owner's thread
};

}  // namespace app
