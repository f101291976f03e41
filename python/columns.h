// Memory for a table of numbers whose length is known only once it is
// filled: each column mapped for an upper bound of rows, its pages touched
// only as the rows reach them, and shrunk in place at the end.  Nothing is
// copied, and the columns go to numpy as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nimbo_py {

// Anonymous pages of one column; whoever holds it unmaps it (unmap).
struct Mapping {
  void* data = nullptr;
  size_t bytes = 0;  // mapped
};
void unmap(const Mapping& m);
// Fresh zero pages for `bytes` bytes (at least one page), touched only as
// they are written; throws std::bad_alloc.
Mapping map_pages(size_t bytes);

class Columns {
 public:
  // Columns of the given item sizes, room for `rows` rows each.  Throws
  // std::bad_alloc when the address space is not there.
  Columns(const std::vector<size_t>& item_bytes, size_t rows);
  ~Columns();
  Columns(const Columns&) = delete;
  Columns& operator=(const Columns&) = delete;

  template <typename T>
  T* column(size_t k) const {
    return static_cast<T*>(maps_[k].data);
  }
  size_t rows() const { return rows_; }

  // Rows [0, n) are filled.  Called now and then (every few thousand rows):
  // the helpers then map the pages some way beyond, so that the filling
  // seldom waits for the system to provide a page.
  void filled(size_t n);
  // Room for at least n rows; the columns may move.
  void grow(size_t n);
  // Every column cut to n rows, in place, and handed over.
  std::vector<Mapping> finish(size_t n);

 private:
  void stop_helpers();

  std::vector<size_t> item_bytes_;
  std::vector<Mapping> maps_;
  size_t rows_ = 0;
  struct Helpers;
  std::unique_ptr<Helpers> helpers_;
};

}  // namespace nimbo_py
