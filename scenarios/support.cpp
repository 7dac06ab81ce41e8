/*
 * File and formatting helpers behind the scenarios' steps and checks. The file functions return
 * errors as values, which callers pass through `step` to put a label on them, whereas the
 * temporary folder and `read_progress` stop the scenario themselves. The views and their stream
 * operators let `check_eq` compare records and print both sides.
 */
#include "scenarios/support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include "base/unique_fd.hpp"

namespace yav::scenarios {

TempDir::TempDir() {
  std::error_code ec;
  // mkdtemp replaces the six X characters in place, so after the call `pattern` holds the real
  // folder name. That is why it is a mutable string and is stored only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "yav-scenario-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    stop("tempdir: " + base::last_os_error("mkdtemp").text);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error-code overload keeps a failed removal from throwing out of the destructor, which also
  // runs while a stop is unwinding and would then end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::ostream& operator<<(std::ostream& out, const ProgressView& p) {
  return out << "(" << p.done << ", " << p.total << ", \"" << p.state << "\")";
}

ProgressView progress_view(const store::XferProgress& record) {
  return {record.bytes_done, record.bytes_total, record.state};
}

std::ostream& operator<<(std::ostream& out, const OutcomeView& o) {
  return out << xfer::outcome_text(o.value);
}

store::XferProgress read_progress(const std::string& label, const std::filesystem::path& folder,
                                  std::string_view xfer_id, bool receiving) {
  auto record = store::read_xfer_progress(folder, xfer_id, receiving);
  if (!record) stop(label + ": no readable progress record for " + std::string(xfer_id));
  return *record;
}

base::IoResult<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error(path.string()));
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    // Zero means end of file and is the only successful way out. If every read fills its block, a
    // 150,000-byte file arrives as 65,536, 65,536 and 18,928 bytes, then 0.
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error(path.string()));
    }
    bytes.insert(bytes.end(), block, block + n);
  }
}

base::IoResult<void> write_whole_file(const std::filesystem::path& path,
                                      const std::vector<std::uint8_t>& bytes) {
  // O_TRUNC drops earlier content, so a shorter file leaves no old tail. Empty `bytes` skip the
  // loop and give an empty file.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(base::last_os_error(path.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error(path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::IoResult<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  // Missing parents are made too, and a folder that already exists is no error, so repeating the
  // call is harmless.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(base::io_error_from_errno(ec.value(), path.string()));
  return {};
}

}  // namespace yav::scenarios
