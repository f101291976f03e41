// A day's output files, committed together: each is written under a
// temporary name beside its final one, and only when every one is whole
// are they moved onto their final names, the first one added (the netCDF
// file) last.  Whatever is not committed is removed, and a signal that
// ends the run removes it too (temporary_files.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "temporary_files.h"

namespace hydnc {

class Outputs {
 public:
  Outputs() = default;
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // A fresh, empty temporary file for path; false with *error.
  bool add(const std::string& path, std::string* error);
  // The temporary name of output k (in the order added).
  const std::string& temporary(size_t k) const { return files_[k]->tmp.path(); }
  const std::string& final_path(size_t k) const { return files_[k]->path; }
  // Puts each file's data on the disk, then each file onto its final name.
  // replace: whether existing files may be replaced; otherwise a file that
  // exists is kept and the commit fails (*exists set).  False with *error.
  bool commit(bool replace, std::string* error, bool* exists);
  // Removes the temporary files now.
  void discard();

 private:
  struct File {
    std::string path;
    nimbo::HeldTemporary tmp;
  };
  std::vector<std::unique_ptr<File>> files_;
};

}  // namespace hydnc
