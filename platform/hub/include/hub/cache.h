// The hub's standard cache layout, so that a cache a user already has is reused:
//
//   <cache>/models--<owner>--<name>/blobs/<etag>                 the file contents
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<file>    a link to the blob
//   <cache>/models--<owner>--<name>/refs/<revision>              the commit a branch or tag names
//
// Every name that reaches the file system is checked first: file names and revisions from the
// caller, and commits and entity tags from the server. Files appear under their final names only
// by rename, so a concurrent reader never sees a partial file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace hub {

// A model repository identifier, "owner/name".
struct RepoId {
  std::string owner;
  std::string name;

  // Splits "owner/name" at its "/"; each part must be a plain hub name (letters, digits, "-",
  // "_" and ".", not beginning or ending with "-" or ".", without "--" or "..").
  static errors::Result<RepoId> parse(std::string_view id);
  std::string id() const { return owner + "/" + name; }
};

// A path inside a repository: "/"-separated segments, none empty, "." or "..", no leading "/",
// no backslash, no NUL.
errors::Status check_file_name(std::string_view file);
// A branch, tag or commit: the same rules as a file name ("refs/pr/1" is fine).
errors::Status check_revision(std::string_view revision);
// 40 lower-case hexadecimal digits.
bool is_commit_hash(std::string_view text);

// A file being written under blobs/ with a unique temporary name; removed unless committed.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&& other) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  ~BlobWriter();

  errors::Status write(std::string_view bytes);
  // Flushes to disk and closes; the file stays under its temporary name until stored.
  errors::Status finish();
  const std::filesystem::path& path() const { return path_; }

 private:
  friend class CacheRepo;
  BlobWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool kept_ = false;
};

class CacheRepo {
 public:
  CacheRepo(std::filesystem::path cache_root, const RepoId& repo);

  const std::filesystem::path& folder() const { return folder_; }

  // The commit a revision stands for: the revision itself when it is a commit hash, else the
  // content of refs/<revision> when that names one.
  std::optional<std::string> commit_of(std::string_view revision) const;
  // The path of a file of that revision when the cache holds it complete.
  std::optional<std::filesystem::path> find(std::string_view revision, std::string_view file) const;

  // Starts a new blob under a unique temporary name.
  errors::Result<BlobWriter> begin_blob() const;
  // Moves a finished blob to blobs/<etag> and links snapshots/<commit>/<file> to it; returns the
  // snapshot path.
  errors::Result<std::filesystem::path> store(BlobWriter& blob, std::string_view commit,
                                              std::string_view file, std::string_view etag) const;
  // Records that a branch or tag names a commit.
  errors::Status write_ref(std::string_view revision, std::string_view commit) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace hub
