// One windowed program per user: the lock, the hand-over of a later start, and what the
// listener makes of requests that are not well formed (another program of the same user may
// connect to the socket).
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "support/test_env.h"

namespace {

TEST(SingleInstance, RequestLines) {
  struct Case {
    const char *line;
    bool ok, open;
    const char *file;
  } cases[] = {
      {"show", true, false, ""},
      {"open\t/srv/plant.tdb", true, true, "/srv/plant.tdb"},
      {"open\t/srv/with space.tdb", true, true, "/srv/with space.tdb"},
      {"open\tplant.tdb", false, false, ""},  // only absolute paths
      {"open\t", false, false, ""},
      {"open /srv/plant.tdb", false, false, ""},
      {"open\t/srv/a\tb.tdb", false, false, ""},  // control characters
      {"open\t/srv/a\rb.tdb", false, false, ""},
      {"SHOW", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case &c : cases) {
    app::InstanceRequest r;
    EXPECT_EQ(app::SingleInstance::Decode(c.line, &r), c.ok) << c.line;
    EXPECT_EQ(r.open, c.open) << c.line;
    EXPECT_EQ(r.file, c.file) << c.line;
  }
  app::InstanceRequest back;
  ASSERT_TRUE(app::SingleInstance::Decode(
      app::SingleInstance::Encode({true, "/a/b.tdb"}).substr(0, 13), &back));
  EXPECT_EQ(back.file, "/a/b.tdb");
}

// Sends raw bytes to the listener and returns its answer line.
std::string Exchange(const std::string &dir, const std::string &bytes, bool closeAfter) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = app::SingleInstance::SocketPath(dir);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return "no connection";
  }
  (void)!write(fd, bytes.data(), bytes.size());
  if (closeAfter) shutdown(fd, SHUT_WR);
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  close(fd);
  return answer;
}

TEST(SingleInstance, TheLockIsHeldOnceAndBadRequestsAreRefusedWithoutStoppingTheListener) {
  testenv::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<app::InstanceRequest> got;
  {
    app::SingleInstance first(dir.path());
    std::string error;
    ASSERT_TRUE(first.Acquire(&error)) << error;
    {
      app::SingleInstance second(dir.path());
      EXPECT_FALSE(second.Acquire(&error));
      EXPECT_EQ(error, "");  // held by another: no failure
    }
    first.Listen([&](const app::InstanceRequest &r) {
      std::lock_guard<std::mutex> g(mu);
      got.push_back(r);
      cv.notify_all();
    });
    EXPECT_EQ(Exchange(dir.path(), "open\trelative.tdb\n", false), "bad");
    EXPECT_EQ(Exchange(dir.path(), std::string(app::SingleInstance::kMaxLine + 100, 'x'), false),
              "bad");
    EXPECT_EQ(Exchange(dir.path(), "sho", true), "bad");  // ends before its line does
    EXPECT_TRUE(app::SingleInstance::HandOver(dir.path(), {true, "/x/y.tdb"}, 10000, &error))
        << error;
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !got.empty(); }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].open);
    EXPECT_EQ(got[0].file, "/x/y.tdb");
    l.unlock();
    // Stopped (the program is shutting down): a later start gets no answer, and nothing is
    // passed on any more.
    first.StopListening();
    EXPECT_FALSE(app::SingleInstance::HandOver(dir.path(), {}, 300, &error));
    EXPECT_EQ(got.size(), 1u);
  }
  // Released with its owner: the next one takes it.
  app::SingleInstance again(dir.path());
  std::string error;
  EXPECT_TRUE(again.Acquire(&error)) << error;
  // Nobody listens in a directory without an instance.
  testenv::TempDir empty;
  EXPECT_FALSE(app::SingleInstance::HandOver(empty.path(), {}, 100, &error));
  EXPECT_NE(error, "");
}

}  // namespace
