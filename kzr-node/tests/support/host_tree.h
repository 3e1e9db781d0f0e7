// A fabricated system root (the procfs, sysfs and /etc files the system-information facility
// reads) in a temporary directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/chain_fixture.h"

namespace kzr::node::testing {

class HostTree {
 public:
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

  // Writes `text` to `relative`, creating its folders; replaces what was there.
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary | std::ios::trunc) << text;
  }
  void make_dir(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(root() / relative);
  }

  // A plain host: 16 GB of memory, 4 GB available, one processor sample, a two-processor
  // cpuinfo, the process's status, "/" alone mounted, no sensors, an os-release and a kernel.
  void write_plain_host() const {
    write("proc/meminfo",
          "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
          "MemAvailable:    4000000 kB\nHugePages_Total:       0\n");
    write_cpu_sample("cpu  100 0 100 700 100 0 0 0 0 0");
    write("proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\n\n"
          "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\n\n");
    write("proc/self/status", "Name:\tkzr_node\nVmPeak:\t  9000 kB\nVmRSS:\t    2048 kB\n");
    write("proc/self/mountinfo", "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n");
    write("etc/os-release",
          "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  }

  // Replaces proc/stat with one "cpu" line and a per-processor line.
  void write_cpu_sample(const std::string& cpu_line) const {
    write("proc/stat", cpu_line + "\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n");
  }

 private:
  TempDir dir_;
};

}  // namespace kzr::node::testing
