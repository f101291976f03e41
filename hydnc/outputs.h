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

  // A fresh, empty temporary file for path (its name carries this host
  // and process, and fits wherever path's name fits).  replace: whether
  // the commit may replace a file at path; otherwise one found there
  // then stops the commit.  False with *error.
  bool add(const std::string& path, bool replace, std::string* error);
  size_t size() const { return files_.size(); }
  // The temporary name of output k (in the order added).
  const std::string& temporary(size_t k) const { return files_[k]->tmp.path(); }
  // Puts each file's data on the disk, then each file onto its final name,
  // then the names on the disk.  A file that is not to be replaced and is
  // there by then (another run committed it meanwhile) ends the commit
  // with *exists naming it; the files not yet moved are removed.  False
  // with *error (or *exists).
  bool commit(std::string* error, std::string* exists);
  // Removes the temporary files now.
  void discard();

 private:
  struct File {
    std::string path;
    bool replace = false;
    nimbo::HeldTemporary tmp;
  };
  std::vector<std::unique_ptr<File>> files_;
};

}  // namespace hydnc
