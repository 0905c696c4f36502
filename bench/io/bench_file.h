// A file of random bytes in the temp directory for the I/O benchmarks, written on first use and
// removed at exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace torvo::io::bench {

class BenchFile {
 public:
  BenchFile(const std::string& name, std::uint64_t size) {
    path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> chunk(8 << 20);
    std::mt19937_64 rng(42);
    for (auto& c : chunk) c = static_cast<char>(rng());
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        std::abort();
    }
    ::close(fd);
  }
  ~BenchFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace torvo::io::bench
