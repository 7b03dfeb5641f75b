/*
 * Maps repositories, revisions and files onto the cache folder and fills it. A write goes through
 * begin_blob, write, finish and store, in that order, and write_ref then makes a branch or tag
 * resolve to the commit. A read goes the other way: find turns the revision into a commit through
 * commit_of and tests the snapshot path. CacheRepo itself holds only the folder path, so separate
 * instances and processes share state through the disk alone, and replace_with lets them replace
 * the same link or ref without locking.
 */
#include "hub/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "fdio/fdio.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

errors::Status check_repo_part(std::string_view id, std::string_view part) {
  auto bad = [&](std::string_view why) {
    return errors::fail("invalid repository id \"{}\": {}", id, why);
  };
  if (part.empty()) return bad("the owner and the name must not be empty");
  if (part.size() > 96) return bad("a part is longer than 96 characters");
  for (char c : part) {
    if (!is_name_char(c)) return bad("only letters, digits, '-', '_' and '.' are allowed");
  }
  // The folder name joins the parts with "--", so an edge "-" would be ambiguous: "a-/b" and
  // "a/-b" would both become models--a---b.
  if (part.front() == '-' || part.front() == '.' || part.back() == '-' || part.back() == '.') {
    return bad("a part must not begin or end with '-' or '.'");
  }
  // An inner "--" would merge repositories too: "a--b/c" and "a/b--c" would share models--a--b--c.
  if (part.find("--") != std::string_view::npos || part.find("..") != std::string_view::npos) {
    return bad("'--' and '..' are not allowed");
  }
  return {};
}

errors::Status check_relative(std::string_view what, std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::fail("invalid {} \"{}\": {}", what, text, why);
  };
  if (text.empty()) return bad("it is empty");
  // System calls take C strings, so a NUL would silently cut the path short.
  if (text.find('\0') != std::string_view::npos) return bad("it holds a NUL character");
  if (text.find('\\') != std::string_view::npos) return bad("it holds a backslash");
  if (text.front() == '/') return bad("it begins with '/'");
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    // Without a further slash the count is npos and takes the rest of the text. "a//b" and "a/"
    // both produce an empty segment and are refused.
    std::string_view segment =
        text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty()) return bad("it has an empty segment");
    if (segment == "." || segment == "..")
      return bad(fmt::format("it has a '{}' segment", segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// A name the server sent that becomes one path segment (an entity tag).
bool is_safe_segment(std::string_view s) {
  // Refusing a leading "." rules out "." and ".." and keeps a tag from matching the ".download-"
  // names of begin_blob. 255 is the usual file system limit for one name.
  if (s.empty() || s.size() > 255 || s.front() == '.') return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

errors::Error os_error(const std::error_code& ec) { return errors::Error::from_errno(ec.value()); }

errors::Status make_dirs(const fs::path& dir) {
  // A folder that already exists is no error, so parallel downloads can both call this.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(os_error(ec).context(fmt::format("cannot create {}", dir.string())));
  return {};
}

std::string random_suffix() {
  // Each thread seeds its own generator, so no lock is needed.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}", gen());
}

// Replaces `target` atomically by a file that `make` creates at a fresh temporary name.
template <typename Make>
errors::Status replace_with(const fs::path& target, Make&& make) {
  // `make` must report file_exists instead of overwriting, since that is the one error answered
  // with a new name; any other ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = target;
    // The temporary file sits beside the target because rename is atomic only within one file
    // system.
    temp += fmt::format(".{}.tmp", random_suffix());
    std::error_code ec = make(temp);
    if (ec == std::errc::file_exists) continue;
    if (ec)
      return std::unexpected(os_error(ec).context(fmt::format("cannot create {}", temp.string())));
    // An existing target is replaced. If it is a link, the link itself goes and the blob it points
    // to is untouched.
    fs::rename(temp, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected(
          os_error(ec).context(fmt::format("cannot create {}", target.string())));
    }
    return {};
  }
  return errors::fail("cannot create {}: no free temporary name", target.string());
}

}  // namespace

errors::Result<RepoId> RepoId::parse(std::string_view id) {
  // Exactly one "/" is accepted: "a" and "a/b/c" fail here, while "/b" splits and is then refused
  // for its empty owner.
  std::size_t slash = id.find('/');
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) {
    return errors::fail("invalid repository id \"{}\": it must look like owner/name", id);
  }
  RepoId repo{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
  TRYV(check_repo_part(id, repo.owner));
  TRYV(check_repo_part(id, repo.name));
  return repo;
}

errors::Status check_file_name(std::string_view file) { return check_relative("file name", file); }

errors::Status check_revision(std::string_view revision) {
  return check_relative("revision", revision);
}

bool is_commit_hash(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), kept_(other.kept_) {
  // The moved-from writer must neither close the descriptor nor unlink the file, or the temporary
  // blob would vanish when begin_blob's result is moved out.
  other.fd_ = -1;
  other.kept_ = true;
}

BlobWriter::~BlobWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

errors::Status BlobWriter::write(std::string_view bytes) { return fdio::write_all(fd_, bytes); }

errors::Status BlobWriter::finish() {
  // If this fails, fd_ stays set and the destructor closes it.
  if (::fsync(fd_) != 0) return errors::last_os_error();
  int fd = fd_;
  // Cleared before closing because Linux releases the descriptor even when close reports an error;
  // a second close could hit one that another thread has just opened.
  fd_ = -1;
  if (::close(fd) != 0) return errors::last_os_error();
  return {};
}

CacheRepo::CacheRepo(fs::path cache_root, const RepoId& repo)
    : folder_(std::move(cache_root) / fmt::format("models--{}--{}", repo.owner, repo.name)) {}

std::optional<std::string> CacheRepo::commit_of(std::string_view revision) const {
  // A hash is returned without looking at the disk, so a result does not prove that the commit is
  // cached; find checks that.
  if (is_commit_hash(revision)) return std::string(revision);
  if (!check_revision(revision)) return std::nullopt;
  std::ifstream in(folder_ / "refs" / fs::path(revision));
  std::string commit;
  // Only the first line counts, and the loop below strips a carriage return or spaces. Anything
  // but a hash then reads as an unknown revision.
  if (!in || !std::getline(in, commit)) return std::nullopt;
  while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ')) commit.pop_back();
  if (!is_commit_hash(commit)) return std::nullopt;
  return commit;
}

std::optional<fs::path> CacheRepo::find(std::string_view revision, std::string_view file) const {
  if (!check_file_name(file)) return std::nullopt;
  auto commit = commit_of(revision);
  if (!commit) return std::nullopt;
  fs::path snapshot = folder_ / "snapshots" / *commit / fs::path(file);
  std::error_code ec;
  // A link whose blob is gone does not count.
  if (!fs::is_regular_file(snapshot, ec)) return std::nullopt;
  return snapshot;
}

errors::Result<BlobWriter> CacheRepo::begin_blob() const {
  fs::path blobs = folder_ / "blobs";
  TRYV(make_dirs(blobs));
  // mkostemps overwrites the X's in place, so the string must be writable, and it is told to skip
  // the 11 characters of ".incomplete". Creating the file in blobs/ keeps the later rename within
  // one folder.
  std::string name = (blobs / ".download-XXXXXX.incomplete").string();
  int fd =
      ::mkostemps(name.data(), static_cast<int>(std::string_view(".incomplete").size()), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        errors::Error::from_errno(errno).context(fmt::format("cannot create {}", name)));
  }
  // mkstemp makes the file 0600; cached files are as readable as any other the user creates.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return BlobWriter(fd, fs::path(name));
}

errors::Result<fs::path> CacheRepo::store(BlobWriter& blob, std::string_view commit,
                                          std::string_view file, std::string_view etag) const {
  if (!is_commit_hash(commit)) return errors::fail("the hub sent an invalid commit \"{}\"", commit);
  if (!is_safe_segment(etag))
    return errors::fail("the hub sent an invalid entity tag \"{}\"", etag);
  TRYV(check_file_name(file));

  fs::path blob_path = folder_ / "blobs" / std::string(etag);
  std::error_code ec;
  // A blob already stored under this tag is replaced, and links to it keep working because they
  // refer to the path.
  fs::rename(blob.path(), blob_path, ec);
  if (ec) {
    return std::unexpected(
        os_error(ec).context(fmt::format("cannot create {}", blob_path.string())));
  }
  // The temporary name is gone, so the destructor has nothing to unlink. If a later step fails,
  // the blob stays under its tag.
  blob.kept_ = true;

  fs::path relative(file);
  fs::path snapshot = folder_ / "snapshots" / std::string(commit) / relative;
  TRYV(make_dirs(snapshot.parent_path()));
  // The link climbs out of snapshots/<commit>/ and the file's own folders.
  fs::path target;
  // One ".." per path component, plus one more below. For "a/b.json" the target is
  // "../../../blobs/<etag>", which climbs from a/ through the commit and snapshots/ to the
  // repository folder. Being relative, it survives a move of the cache.
  for (auto it = relative.begin(); it != relative.end(); ++it) target /= "..";
  target = target / ".." / "blobs" / std::string(etag);
  TRYV(replace_with(snapshot, [&](const fs::path& temp) {
    std::error_code e;
    fs::create_symlink(target, temp, e);
    // file_exists goes back to replace_with, which picks another name.
    if (e && e != std::errc::file_exists) {
      // A file system without links gets a copy.
      e.clear();
      fs::copy_file(blob_path, temp, e);
    }
    return e;
  }));
  return snapshot;
}

errors::Status CacheRepo::write_ref(std::string_view revision, std::string_view commit) const {
  TRYV(check_revision(revision));
  if (!is_commit_hash(commit)) return errors::fail("the hub sent an invalid commit \"{}\"", commit);
  // A revision may contain slashes, so "refs/pr/1" is kept at refs/refs/pr/1 and needs its parent
  // folders.
  fs::path ref = folder_ / "refs" / fs::path(revision);
  TRYV(make_dirs(ref.parent_path()));
  return replace_with(ref, [&](const fs::path& temp) {
    // O_EXCL makes a taken name fail with EEXIST, which compares equal to the file_exists that
    // replace_with retries on.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    auto written = fdio::write_all(fd, commit);
    ::close(fd);
    if (written) return std::error_code();
    ::unlink(temp.c_str());
    // A write error without a system code becomes EIO, so the failure still carries an error
    // number.
    return std::error_code(written.error().os_code().value_or(EIO), std::generic_category());
  });
}

}  // namespace hub
