// Counts a day's particles per type code, and how many of them the
// default validity limits keep, through the installed reading library.
//
//   count_types DAY.hyd      (the header file DAY.hd beside it)
#include <nimbo/dsd.h>
#include <nimbo/nimbo.h>
#include <nimbo/particle_stream.h>

#include <cstdio>
#include <map>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: count_types DAY.hyd\n");
    return 2;
  }
  nimbo::State st(nimbo::Revision::k32);
  std::string hd;
  if (!nimbo::derive_head_name(argv[1], &hd)) {
    std::fprintf(stderr, "count_types: no header file name for %s\n", argv[1]);
    return 1;
  }
  std::map<int, long> per_type;
  long drops = 0;
  try {
    nimbo::open_day(st, argv[1], hd);
    nimbo::BuildTimeList(st);
    nimbo::ParticleStream particles(st);
    while (const nimbo::Particle* p = particles.next()) {
      ++per_type[p->type];
      if (dsd::diameter_bin(p->eq_diameter) >= 0 && p->velocity > 0) ++drops;
    }
  } catch (const nimbo::Exit&) {
    // The library has printed why; what was read is counted.
  }
  std::printf("data format %d\n", st.data_format);
  for (const auto& [type, n] : per_type) std::printf("type %d: %ld\n", type, n);
  std::printf("drops of 0 to 10 mm: %ld\n", drops);
  return 0;
}
