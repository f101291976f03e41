// The read-ahead against the reader on its own, over the same days as
// fuzz_reader16, for both revisions (the 32-bit one in the data format its
// header-file walk decides): the particles, the messages and the failure
// must be the same, whatever the segment length.  A difference aborts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "read_ahead.h"

namespace {

struct Seen {
  std::string particles, out, err;
  int status = -1;
};

template <typename T>
void put(std::string& s, const T& v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

Seen read(const fuzzh::Day& d, nimbo::Revision rev, int64_t segment) {
  Seen s;
  char *ob = nullptr, *eb = nullptr;
  size_t ol = 0, el = 0;
  FILE* out = open_memstream(&ob, &ol);
  FILE* err = open_memstream(&eb, &el);
  {
    nimbo::State st(rev);
    fuzzh::open_day(st, d, out, err, 50, 450);
    const bool rev32 = rev == nimbo::Revision::k32;
    try {
      nimbo::TimeList* tl = nullptr;
      if (rev32)
        nimbo::BuildTimeList(st);
      else
        nimbo::BuildTimeList16(st, &tl);
      int e = 0;
      st.hyd_fil.seek(0, &e);
      // Each particle as the read-ahead hands it on.
      auto take = [&](const nimbo::Particle& p) {
        if (s.particles.size() > 200 * d.hyd.size() + 200) fuzzh::no_progress("read_ahead");
        for (float f : {p.eq_diameter, p.velocity, p.obl, p.x_scale_a, p.x_scale_b}) put(s.particles, f);
        for (int16_t v : {p.min_a, p.max_a, p.min_b, p.max_b, p.gate1, p.gate2}) put(s.particles, v);
        put(s.particles, p.succ);
        put(s.particles, p.type);
        for (int32_t v : {p.main_time, p.hour, p.min, p.sec, p.msec}) put(s.particles, v);
      };
      if (segment == 0) {
        nimbo::hyd_header h;
        nimbo::TimeDate td;
        while ((rev32 ? nimbo::GetHydOfFormat(st, &h) : nimbo::GetHyd16(st, &h, nimbo::kUnpackRuns)) == 0) {
          nimbo::GetDayTime(st, h.lin_day, &td);
          take(nimbo::particle_of(h, td));
          nimbo::set_position(st, h.succ, &e);
        }
      } else {
        nimbo::ReadAhead ahead(st, nimbo::kUnpackRuns, {2, segment});
        while (const nimbo::Particle* p = ahead.next()) {
          take(*p);
          nimbo::set_position(st, p->succ, &e);
        }
      }
    } catch (const nimbo::Exit& x) {
      s.status = x.status;
    }
  }
  std::fclose(out);
  std::fclose(err);
  s.out.assign(ob, ol);
  s.err.assign(eb, el);
  std::free(ob);
  std::free(eb);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzh::Day d = fuzzh::split_day(data, size);
  for (nimbo::Revision rev : {nimbo::Revision::k16, nimbo::Revision::k32}) {
    const Seen alone = read(d, rev, 0);
    // Segments from a few bytes to several records.
    const Seen ahead = read(d, rev, 1 + static_cast<int>(size % 7) * 37);
    if (alone.particles != ahead.particles || alone.out != ahead.out || alone.err != ahead.err ||
        alone.status != ahead.status)
      std::abort();
  }
  return 0;
}
