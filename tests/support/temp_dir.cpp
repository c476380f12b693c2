/*
 * Creates a uniquely named directory for a test, deletes it when its owner goes out of scope, and
 * reads back what a test left on disk. The constructor stores the chosen name in path_, on which
 * write and the destructor build. The free functions work on plain paths and share no state;
 * snapshot_tree relies on read_file for the contents it records.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace quilvo::testing {

TempDir::TempDir(std::string_view label, const std::filesystem::path& parent) {
  std::string pattern = (parent / (std::string(label) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy; pattern
  // stays as it was for the error text.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view content) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Without this flush, a full disk could go unnoticed until the stream's destructor, which
  // reports nothing.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> part_files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // symlink_status looks at the link itself, so a dangling link counts as present and the iterator
  // below throws.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir))) return out;  // a folder gone holds none
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path());
  return out;
}

std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    // The change time is recorded too, since a program can set the modification time back but not
    // this one.
    if (::lstat(entry.path().c_str(), &st) != 0) throw std::runtime_error("cannot stat " + entry.path().string());
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + read_file(entry.path());
    if (S_ISLNK(st.st_mode)) line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    tree[entry.path().string()] = std::move(line);
  }
  return tree;
}

}  // namespace quilvo::testing
