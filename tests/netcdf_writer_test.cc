// The netCDF writer puts the arrays along time into the file as chunks it
// compressed itself.  A file written from the same product with plain
// netCDF calls (the library compressing every chunk) must hold the same
// numbers, the same attributes and declare the same chunks and filters:
// every variable, read back through the datasets' own filters.
//
// The day: a few intervals with drops, a gap longer than a raw chunk (a
// chunk of zeros), more steps than a chunk of the per-interval arrays, and
// a last chunk of either cut short; with the per-particle variables.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "product.h"
#include "test_util.h"
#include "writers.h"

namespace {

// The result must agree with the element type of the array write_plainly picks for the same value
// type, because nc_put_vara converts nothing.
nc_type type_of(nimbo::ValueType t) {
  switch (t) {
    case nimbo::ValueType::kDouble: return NC_DOUBLE;
    case nimbo::ValueType::kFloat: return NC_FLOAT;
    case nimbo::ValueType::kInt: return NC_INT;
    case nimbo::ValueType::kShort: return NC_SHORT;
    case nimbo::ValueType::kUByte: return NC_UBYTE;
    case nimbo::ValueType::kString: return NC_STRING;
  }
  // Reached only by a value outside the enumerators above. NC_NAT is no type a variable can have,
  // so nc_def_var then fails its assertion.
  return NC_NAT;
}

// The product written by the netCDF library alone: every value with
// nc_put_vara, compressed by the library.
void write_plainly(const nimbo::Product& p, const std::string& path) {
  int id = -1;
  ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &id), NC_NOERR);
  std::map<std::string, int> dims;
  // netCDF numbers dimensions in the order they are defined, and contents() prints those numbers
  // beside each variable, so the order here is part of the comparison.
  for (const nimbo::Dimension& d : p.dimensions)
    ASSERT_EQ(nc_def_dim(id, d.name.c_str(), d.unlimited ? NC_UNLIMITED : d.length, &dims[d.name]), NC_NOERR);
  // vt is the type of the variable that carries the attribute; only the _FillValue branch looks at
  // it.
  auto put_att = [&](int var, const nimbo::Attribute& a, nc_type vt) {
    // The fill value is set through its own call, which takes a pointer to a value of the
    // variable's type. The attribute's own number is not used: the fill is NaN, four bytes for a
    // float variable and otherwise a double, so this branch suits only floating-point variables.
    // The argument 0 keeps filling switched on.
    if (a.name == "_FillValue") {
      const double dn = std::nan("");
      const float fn = std::nanf("");
      ASSERT_EQ(nc_def_var_fill(id, var, 0, vt == NC_FLOAT ? static_cast<const void*>(&fn) : &dn), NC_NOERR);
    } else if (a.type == nimbo::ValueType::kString) {
      // The length leaves out the terminating NUL, and the attribute is stored as characters, not
      // as NC_STRING.
      ASSERT_EQ(nc_put_att_text(id, var, a.name.c_str(), a.text.size(), a.text.data()), NC_NOERR);
    } else {
      // The numbers are passed as doubles; the library converts them to the attribute's declared
      // type.
      ASSERT_EQ(nc_put_att_double(id, var, a.name.c_str(), type_of(a.type), a.numbers.size(), a.numbers.data()),
                NC_NOERR);
    }
  };
  for (const nimbo::Attribute& a : p.globals) put_att(NC_GLOBAL, a, NC_NAT);
  std::vector<int> ids;
  for (const nimbo::Variable& v : p.variables) {
    std::vector<int> vd;
    std::vector<size_t> chunk;
    for (const std::string& d : v.dimensions) {
      vd.push_back(dims[d]);
      // A chunk length must be positive, so a dimension of length 0, as in a day without steps,
      // still gets 1. Otherwise one chunk spans the whole dimension.
      chunk.push_back(std::max<size_t>(1, p.length(d)));
    }
    int var = -1;
    ASSERT_EQ(nc_def_var(id, v.name.c_str(), type_of(v.type), static_cast<int>(vd.size()), vd.data(), &var), NC_NOERR);
    // A scalar has no dimensions to cut into chunks, and filters work on chunks, so it gets
    // neither.
    if (!vd.empty()) {
      // Time is the first dimension of such a variable. Only its chunk length is replaced; the
      // others keep their full extent.
      if (v.along_time()) chunk[0] = v.chunk_steps;
      ASSERT_EQ(nc_def_var_chunking(id, var, NC_CHUNKED, chunk.data()), NC_NOERR);
      // Shuffle on, deflate on, level 1. contents() prints all three, so the project's writer has
      // to declare the same.
      ASSERT_EQ(nc_def_var_deflate(id, var, 1, 1, 1), NC_NOERR);
    }
    for (const nimbo::Attribute& a : v.attributes) put_att(var, a, type_of(v.type));
    // Keeps ids[k] the id of p.variables[k], which the writing loop below relies on.
    ids.push_back(var);
  }
  ASSERT_EQ(nc_enddef(id), NC_NOERR);
  for (size_t k = 0; k < p.variables.size(); ++k) {
    const nimbo::Variable& v = p.variables[k];
    std::vector<size_t> start(v.dimensions.size(), 0), count;
    size_t n = 1;
    // n is the product of the lengths. A scalar has no factors, so n stays 1 and its single value
    // is written.
    for (const std::string& d : v.dimensions) count.push_back(p.length(d)), n *= p.length(d);
    // One zero length makes n 0: the variable stays defined but has no data to put.
    if (n == 0) continue;
    int status = NC_NOERR;
    // Tested before the type, since such a variable's values come from a callback rather than a
    // stored array. It is asked for all steps at once as 32-bit integers, and nc_put_vara_int
    // converts them to the declared type.
    if (v.fill_steps) {
      std::vector<int32_t> all(n);
      v.fill_steps(0, p.steps, all.data());
      status = nc_put_vara_int(id, ids[k], start.data(), count.data(), all.data());
    } else if (v.type == nimbo::ValueType::kString) {
      // Only one pointer is handed over, so a string variable must hold exactly one string.
      const char* s = v.text.c_str();
      status = nc_put_var_string(id, ids[k], &s);
    } else {
      // The last arm takes whatever is left, which after the branches above means unsigned bytes.
      const void* data = v.type == nimbo::ValueType::kDouble  ? static_cast<const void*>(v.f64.data())
                         : v.type == nimbo::ValueType::kFloat ? static_cast<const void*>(v.f32.data())
                         : v.type == nimbo::ValueType::kInt   ? static_cast<const void*>(v.i32.data())
                         : v.type == nimbo::ValueType::kShort ? static_cast<const void*>(v.i16.data())
                                                              : static_cast<const void*>(v.u8.data());
      status = nc_put_vara(id, ids[k], start.data(), count.data(), data);
    }
    ASSERT_EQ(status, NC_NOERR) << v.name;
  }
  // Closing writes out what the library still buffers, so it has to come before contents() opens
  // the file.
  ASSERT_EQ(nc_close(id), NC_NOERR);
}

// Everything a reader sees of a file, as text: dimensions, attributes,
// every variable's type, chunks, filters and values (bytes in hex).
std::string contents(const std::string& path) {
  int id = -1;
  // The path is part of the message, so two files that both fail to open still compare as
  // different.
  if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) return "cannot open " + path;
  std::string out;
  auto hex = [](const unsigned char* b, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // High half first: byte 0x4a gives "4" and then "a". Comparing bytes also lets equal NaNs
    // match, which comparing them as numbers would not.
    for (size_t i = 0; i < n; ++i) s += d[b[i] >> 4], s += d[b[i] & 15];
    return s;
  };
  auto atts = [&](int var, int n) {
    for (int a = 0; a < n; ++a) {
      char name[NC_MAX_NAME + 1] = {};
      nc_type t;
      size_t len = 0, size = 0;
      nc_inq_attname(id, var, a, name);
      nc_inq_att(id, var, name, &t, &len);
      // The size of one element, times the count, gives the buffer that nc_get_att fills in the
      // attribute's own type.
      nc_inq_type(id, t, nullptr, &size);
      std::vector<unsigned char> b(len * size);
      nc_get_att(id, var, name, b.data());
      out += std::string("  :") + name + " " + std::to_string(t) + " " + hex(b.data(), b.size()) + "\n";
    }
  };
  int ndims = 0, nvars = 0, natts = 0, unlim = -1;
  nc_inq(id, &ndims, &nvars, &natts, &unlim);
  for (int d = 0; d < ndims; ++d) {
    char name[NC_MAX_NAME + 1] = {};
    size_t len = 0;
    nc_inq_dim(id, d, name, &len);
    out += std::string("dim ") + name + " " + std::to_string(len) + (d == unlim ? " unlimited" : "") + "\n";
  }
  atts(NC_GLOBAL, natts);
  for (int v = 0; v < nvars; ++v) {
    char name[NC_MAX_NAME + 1] = {};
    nc_type t;
    int vd = 0, dimids[NC_MAX_VAR_DIMS], vatts = 0;
    nc_inq_var(id, v, name, &t, &vd, dimids, &vatts);
    out += std::string("var ") + name + " " + std::to_string(t);
    size_t n = 1, size = 0;
    for (int k = 0; k < vd; ++k) {
      size_t len = 0;
      nc_inq_dimlen(id, dimids[k], &len);
      n *= len;
      out += " " + std::to_string(dimids[k]);
    }
    int storage = 0, shuffle = 0, deflate = 0, level = 0;
    std::vector<size_t> chunks(static_cast<size_t>(vd));
    // For a scalar this is skipped, so the storage printed is the initial 0 and the chunk list is
    // empty.
    if (vd) nc_inq_var_chunking(id, v, &storage, chunks.data());
    nc_inq_var_deflate(id, v, &shuffle, &deflate, &level);
    out += " storage " + std::to_string(storage) + " shuffle " + std::to_string(shuffle) + " deflate " +
           std::to_string(deflate) + " level " + std::to_string(level) + " chunks";
    for (size_t c : chunks) {
      out += " " + std::to_string(c);
    }
    out += "\n";
    atts(v, vatts);
    // A string is read as a pointer to memory the library allocates. Its text is compared, since
    // the pointer bytes would differ between reads, and the memory is given back to the library.
    if (t == NC_STRING) {
      char* s = nullptr;
      nc_get_var_string(id, v, &s);
      out += std::string("  = ") + (s ? s : "") + "\n";
      nc_free_string(1, &s);
      continue;
    }
    nc_inq_type(id, t, nullptr, &size);
    std::vector<unsigned char> b(n * size);
    if (n) {
      // Reading runs each stored chunk back through the declared filters, so one that does not
      // decode shows up here. EXPECT is used because ASSERT cannot return from a function with a
      // result.
      EXPECT_EQ(nc_get_var(id, v, b.data()), NC_NOERR) << name;
    }
    out += "  = " + hex(b.data(), b.size()) + "\n";
  }
  nc_close(id);
  return out;
}

// Drops in intervals 1000, 1001, 1002, 1050 (past a raw chunk of zeros),
// and 1300 (past a chunk of the per-interval arrays, which its chunk
// leaves cut short).
void make_day(nimbo::Day* d) {
  d->data_format = 2;
  struct Fall {
    int64_t interval;
    float diameter, velocity;
    bool removed;
    unsigned type;
  };
  // Intervals 1000 to 1300 inclusive make 1300 - 1000 + 1 = 301 steps, the number the test
  // asserts. Two of the falls are marked removed.
  const Fall falls[] = {{1000, 0.35f, 1.4f, false, 1}, {1000, 1.1f, 4.3f, false, 1}, {1001, 2.5f, 7.4f, false, 2},
                        {1001, 0.5f, 12.0f, true, 1},  {1002, 9.9f, 9.1f, false, 3}, {1050, 0.1f, 0.5f, false, 1},
                        {1300, 4.0f, 8.8f, false, 1},  {1300, 0.0f, 0.0f, true, 6}};
  for (const Fall& f : falls) {
    // Each fall is entered twice, in its interval's sums and in the list of single drops, and the
    // two must agree. The drop's time is the interval times 60, so 1000 becomes 60000.
    d->interval(f.interval).add(f.diameter, f.velocity, f.removed, 0.0016, f.type);
    d->drops.push_back(nimbo::Drop{static_cast<double>(f.interval) * 60, f.diameter, f.velocity, 1.0f, 1600.0f,
                                   static_cast<uint16_t>(f.type), static_cast<uint8_t>(f.removed)});
  }
  // Counts all eight falls, the removed ones included.
  d->particles = sizeof falls / sizeof falls[0];
  d->warnings = "a warning";
}

TEST(NetcdfWriter, ChunksWrittenByTheProjectReadBackAsThePlainLibrarysFile) {
  nimbo::Day day;
  make_day(&day);
  // Four rounds: the per-particle variables left out or in, each with 0 and with 3 threads. The
  // expected contents do not depend on the thread count.
  for (bool drops : {false, true})
    for (int threads : {0, 3}) {
      SCOPED_TRACE(std::string(drops ? "with" : "without") + " drops, " + std::to_string(threads) + " threads");
      nimbo::ProductSettings s;
      s.drops = drops;
      nimbo::Station here;
      here.name = "Here", here.latitude = 47.5, here.longitude = 8.25, here.altitude = 410;
      s.station = here;
      // Both writers get this same product, so a difference between the files can only come from
      // the writing.
      const nimbo::Product p = nimbo::make_product(day, s, {"d.hyd", "hydnc test", "made by a test", "now"});
      ASSERT_EQ(p.steps, 301u);
      testutil::ScratchDir dir;
      std::string error;
      bool broken = false;
      ASSERT_TRUE(hydnc::write_netcdf(p, "chunked.nc", "chunked.nc", threads, &error, &broken)) << error;
      write_plainly(p, "plain.nc");
      const std::string chunked = contents("chunked.nc"), plain = contents("plain.nc");
      // The raw numbers hold the counts of every step, gap or not.
      EXPECT_NE(plain.find("var raw_drop_number"), std::string::npos);
      EXPECT_EQ(chunked, plain);
    }
}

// No interval is added, so this covers the zero lengths: write_plainly skips the puts, and
// contents() prints an empty value line for those arrays while still comparing types, chunks and
// filters.
TEST(NetcdfWriter, ADayWithoutStepsGivesEmptyArrays) {
  nimbo::Day day;
  day.data_format = 4;
  const nimbo::Product p = nimbo::make_product(day, nimbo::ProductSettings{}, {"e.hyd", "hydnc test", "h", "now"});
  testutil::ScratchDir dir;
  std::string error;
  bool broken = false;
  ASSERT_TRUE(hydnc::write_netcdf(p, "e.nc", "e.nc", 2, &error, &broken)) << error;
  write_plainly(p, "plain.nc");
  EXPECT_EQ(contents("e.nc"), contents("plain.nc"));
}

}  // namespace
