// The arrays of a product that grow along time -- the raw numbers
// (raw_drop_number: time x diameter bin x velocity bin, the largest) and
// the per-interval arrays (drop_counts, the concentrations, N, R and the
// other series) -- compressed chunk by chunk by this code and written as
// finished chunks into a netCDF-4 file that the netCDF library has defined
// and closed (HDF5's direct chunk write).
//
// Why: the netCDF library compresses each chunk in the calling thread with
// a fixed cost per call; written that way these arrays cost a day more than
// its whole reading (bench/RESULTS.md).  Here each chunk is shuffled and
// deflated as the dataset's filters would have done it, by several threads
// when the caller has processors to spare, and handed to HDF5 as it is.
//
// A chunk's bytes are what the dataset's filters read back: the shuffle
// filter's order (the first bytes of every number, then the second bytes,
// ...), deflated.  Nearly all of the raw numbers' bytes are zeros, and an
// encoder of zero runs (zero_runs.h) deflates them many times faster than
// zlib; the other arrays are deflated by zlib at the level the dataset
// declares.  A last chunk is padded with zeros past the end of the time
// axis, where it is never read.  The chunks are made and written a few at
// a time, so the memory is that of a few chunks, whatever the day's length.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "product.h"

namespace hydnc {

// The deflate level the datasets declare.
constexpr int kDeflateLevel = 1;

// Whether the netCDF writer leaves variable v to write_time_chunks: every
// variable along time but the time coordinate and its bounds, which the
// netCDF library writes so that it knows the time dimension's length.
bool written_as_chunks(const nimbo::Variable& v);

// Writes those variables of p into the closed netCDF-4 file at path, whose
// datasets are chunked along time by each variable's chunk_steps, with the
// shuffle and deflate filters.  threads: helpers that compress (0: the
// calling thread alone).  False with *error (what failed, without the
// file's name).
bool write_time_chunks(const nimbo::Product& p, const std::string& path, int threads, std::string* error);

// One chunk of numbers of number_bytes bytes each, shuffled and deflated
// into *out: by zlib, or by their zero runs (zero_runs), as the deflate
// filter reads it back.  False when zlib or memory failed.
bool compress_chunk(const unsigned char* numbers, size_t bytes, size_t number_bytes, bool zero_runs,
                    std::vector<unsigned char>* out);

}  // namespace hydnc
