// The hold on POSIX systems: a write lock on a lock file that only the accounts that may write
// the directory can open; never a lock file that is not a plain file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/directory_hold.hpp"
#include "scratch_directory.hpp"

namespace keelpost::directory_hold {
namespace {

namespace fs = std::filesystem;

// Works in the scratch directory, the hold's current directory.
class HoldTest : public testing::ScratchDirectory {
 protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    ScratchDirectory::TearDown();
  }
  fs::path previous_;
};

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

TEST_F(HoldTest, OneHolderAtATimeAndNoFileAfterIt) {
  {
    const Hold first = Hold::take("keelpost.lock");
    ASSERT_EQ(first.outcome(), Outcome::Held) << first.reason();
    // The lock belongs to the open file, so even this process cannot take it twice.
    EXPECT_EQ(Hold::take("keelpost.lock").outcome(), Outcome::HeldByAnother);
    EXPECT_TRUE(fs::exists(dir_ / "keelpost.lock"));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(Hold::take("keelpost.lock").outcome(), Outcome::Held);
}

// A lock file that someone put under the name while the run held its own is not the run's to
// remove: it may be another run's hold.
TEST_F(HoldTest, TheReleaseRemovesOnlyItsOwnLockFile) {
  {
    const Hold hold = Hold::take("keelpost.lock");
    ASSERT_EQ(hold.outcome(), Outcome::Held) << hold.reason();
    fs::rename(dir_ / "keelpost.lock", dir_ / "moved");
    write("keelpost.lock", "another's");
  }
  EXPECT_EQ(content("keelpost.lock"), "another's");
}

// Whoever may open the lock file may hold it, even with a read lock: exactly the classes of
// accounts that may write the directory may.
TEST_F(HoldTest, TheLockFileOpensOnlyToThoseWhoMayWriteTheDirectory) {
  using fs::perms;
  const struct {
    perms directory;
    perms lock_file;
  } cases[] = {
      {perms(0755), perms(0600)},  {perms(0775), perms(0660)}, {perms(0777), perms(0666)},
      {perms(0333), perms(0666)},   // written and searched by all, read by none
      {perms(01703), perms(0606)},  // others may write, the group may not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.directory));
    fs::permissions(dir_, c.directory);
    const Hold hold = Hold::take("keelpost.lock");
    ASSERT_EQ(hold.outcome(), Outcome::Held) << hold.reason();
    EXPECT_EQ(mode_of(dir_ / "keelpost.lock"), c.lock_file);
  }
  fs::permissions(dir_, perms(0755));
}

TEST_F(HoldTest, ALeftoverThatOthersMayOpenIsReplacedNotObeyed) {
  // Left readable by all: another account could hold a read lock on it for as long as it likes.
  write("keelpost.lock", "");
  fs::permissions(dir_ / "keelpost.lock", fs::perms(0644));
  const int reader = ::open((dir_ / "keelpost.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &read_lock), 0);
  {
    const Hold hold = Hold::take("keelpost.lock");
    EXPECT_EQ(hold.outcome(), Outcome::Held) << hold.reason();
    EXPECT_EQ(mode_of(dir_ / "keelpost.lock"), fs::perms(0600));
  }
  ::close(reader);
  // Left by a killed run, as a run makes it: taken as it is.
  write("keelpost.lock", "");
  fs::permissions(dir_ / "keelpost.lock", fs::perms(0600));
  EXPECT_EQ(Hold::take("keelpost.lock").outcome(), Outcome::Held);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A leftover open to a group other than the directory's: that group's members may not write the
// directory, yet could hold a lock on it. It is replaced like any other, not obeyed.
TEST_F(HoldTest, ALeftoverOfAnotherGroupIsReplacedNotObeyed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another group needs root";
  fs::permissions(dir_, fs::perms(0770));
  struct stat directory {};
  ASSERT_EQ(::stat(dir_.c_str(), &directory), 0);
  const gid_t other = directory.st_gid == 65534 ? 65533 : 65534;
  write("keelpost.lock", "");
  const std::string lock = (dir_ / "keelpost.lock").string();
  ASSERT_EQ(::chown(lock.c_str(), static_cast<uid_t>(-1), other), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0660), 0);
  const int member = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(member, 0);
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  ASSERT_EQ(::fcntl(member, F_OFD_SETLK, &read_lock), 0);
  {
    const Hold hold = Hold::take("keelpost.lock");
    EXPECT_EQ(hold.outcome(), Outcome::Held) << hold.reason();
    struct stat taken {};
    ASSERT_EQ(::stat(lock.c_str(), &taken), 0);
    EXPECT_EQ(taken.st_gid, directory.st_gid);
  }
  ::close(member);
  fs::permissions(dir_, fs::perms(0755));
}

}  // namespace
}  // namespace keelpost::directory_hold
