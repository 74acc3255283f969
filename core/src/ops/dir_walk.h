#pragma once
// Link-free access to resolved paths. A resolved path has no link left in it, so every folder
// on the way is opened name by name from "/" without following a link: a link swapped in after
// the checks is met as a failure, never followed out of the granted folders. The file
// operations then work relative to the folder they opened.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "state/op_error.h"

namespace hand {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

template <class T>
using FsResult = std::variant<T, std::error_code>;

std::error_code errno_error(int e);

// The folder and the last name of an absolute path; the name is empty for "/".
struct ParentAndName {
  std::filesystem::path parent;
  std::string name;
};
ParentAndName split_last(const std::filesystem::path& abs);

// Opens the folder at an absolute, link-free path (O_PATH: needs no read permission).
// With `create` the missing folders are made on the way, top down; one made by someone else
// at the same moment is fine, and a file standing where a folder is needed is "already exists".
// A link met on the way fails with ELOOP.
FsResult<UniqueFd> open_dir_nofollow(const std::filesystem::path& abs, bool create);

// The same folder opened for reading its entries.
FsResult<UniqueFd> open_dir_for_listing(const std::filesystem::path& abs);

// What the operations tell of a file or folder.
struct Facts {
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // Unix milliseconds, 0 before 1970

  bool is_dir() const { return S_ISDIR(mode); }
  bool is_link() const { return S_ISLNK(mode); }
  bool is_regular() const { return S_ISREG(mode); }
  bool readonly() const { return (mode & 0222) == 0; }
};
Facts facts_of(const struct stat& st);

// The facts of `name` in an opened folder, of the link itself when it is one.
FsResult<Facts> facts_at(int dir_fd, const std::string& name);

// The facts of a resolved path itself (never through a link at any place of it).
FsResult<Facts> own_facts(const std::filesystem::path& abs);

// A new temporary file beside a target in an opened folder, named ".{target}.tembrel-{ms}-{n}.tmp"
// (a long target name shortened, `hidden_name_beside`): the number keeps two writes of one
// millisecond apart, and a name taken by someone else is skipped. Created exclusively, never
// through a link.
struct TempFile {
  UniqueFd fd;
  std::string name;
};
FsResult<TempFile> create_temp_beside(int dir_fd, const std::string& target_name, mode_t mode);

// The refusal of a FIFO, socket or device: opening one could hang or touch hardware.
OpError not_a_regular_file(const std::filesystem::path& path);

// Writes every byte; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace hand
