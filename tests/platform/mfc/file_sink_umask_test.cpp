// The file sink gives a new file the usual permissions of the process's file mask without
// ever changing that mask: it is shared by every thread, and a thread creating a file while
// the mask were cleared would make it readable and writable for everyone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "mfc/archive.h"
#include "support/file_util.h"
#include "support/test_env.h"

namespace {
std::atomic<int> g_maskChanges{0};
}

// Stands in for the C library's umask in this program, counting every call that would
// change the mask, and forwards to the kernel.
extern "C" mode_t umask(mode_t mask) {
  mode_t old = static_cast<mode_t>(syscall(SYS_umask, mask));
  if (old != mask) ++g_maskChanges;
  return old;
}

namespace {

TEST(ArchiveFileSinkMask, NewFileTakesTheMaskWithoutChangingIt) {
  testenv::TempDir dir;
  const mode_t masks[] = {022, 027, 077, 002};
  for (mode_t mask : masks) {
    SCOPED_TRACE(mask);
    mode_t saved = static_cast<mode_t>(syscall(SYS_umask, mask));
    g_maskChanges = 0;
    std::string path = dir.file("new" + std::to_string(mask) + ".bin");
    bool committed;
    {
      mfc::CFileSink sink(path);
      mfc::CArchive ar(sink);
      ar.WriteString("data");
      committed = sink.Commit();
    }
    EXPECT_EQ(g_maskChanges.load(), 0);
    EXPECT_EQ(static_cast<mode_t>(syscall(SYS_umask, saved)), mask);
    ASSERT_TRUE(committed);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(testenv::ReadFile(path), std::string("\x04"
                                                   "data"));
  }
}

}  // namespace
