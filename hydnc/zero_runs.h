// A zlib stream (RFC 1950 around RFC 1951 deflate) of data that is mostly
// zero bytes, made in one pass.
//
// Why: the raw numbers of a product are shuffled 32-bit counts, and of a
// day of minutes some 98 % of their bytes are zero.  zlib at its fastest
// level took about 1.2 ms for each 640 kB chunk, some 30 ms of a day's
// processor time: a third of a day's work when days are processed side by
// side.  This encoder only looks for runs of zeros, which it writes as
// copies of the byte before (distance 1); every other byte is a literal.
// It uses deflate's fixed Huffman codes, one block, so there is no table
// to build.  Any inflater reads the stream, the HDF5 deflate filter among
// them; the stream is only somewhat larger than zlib's for such data.
#pragma once

#include <cstddef>
#include <vector>

namespace hydnc {

// Replaces *out with the zlib stream of data[0, n).
void deflate_zero_runs(const unsigned char* data, size_t n, std::vector<unsigned char>* out);

}  // namespace hydnc
