// A real file system without hard links mounted over a test's folder: vfat
// through a loop device where the kernel has it, else exFAT through FUSE
// (exfat-fuse). Both need root; a test skips when neither can be mounted.
#pragma once

#include <string>

namespace kabtest {

class NoLinksMount {
public:
  // Mounts a fresh, empty file system of a few MB over folder (which must
  // exist); Mounted() tells whether that worked, Why() why not.
  explicit NoLinksMount(const std::string& folder);
  ~NoLinksMount();
  NoLinksMount(const NoLinksMount&) = delete;
  NoLinksMount& operator=(const NoLinksMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  // "vfat" or "exfat".
  const std::string& Kind() const { return kind_; }

private:
  std::string folder_, image_, loop_, why_, kind_;
  bool mounted_ = false;
};

} // namespace kabtest
