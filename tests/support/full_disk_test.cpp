// Full file systems: the filler takes the last byte, the small tmpfs goes with its object, and a
// file system of real size is never filled.
#include "tests/support/full_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/sandbox.hpp"

namespace testsupport {
namespace {

TEST(FullDisk, TheFillerTakesTheLastByteAndTheTmpfsGoesWithItsObject) {
  TempDir dir;
  {
    SmallTmpfs fs(dir.path(), "16k");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    EXPECT_EQ(fill_file_system(dir.path()), dir / "filler");
    struct statvfs st;
    ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.f_bavail, 0u);
    int fd = ::open((dir / "one-more").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::write(fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  EXPECT_NE(::access((dir / "filler").c_str(), F_OK), 0) << "the tmpfs is still mounted";
}

TEST(FullDiskDeathTest, AFileSystemOfRealSizeIsNotFilled) {
  TempDir dir;
  SmallTmpfs large(dir.path(), "128m");
  if (!large.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  EXPECT_DEATH(fill_file_system(dir.path()), "");
}

}  // namespace
}  // namespace testsupport
