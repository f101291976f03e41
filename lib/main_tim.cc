// MAIN_TIM: the list of main headers met so far, ordered by the line count
// of the day at which each header's time falls, and the lookup of the header
// that applies to a particle.
//
// The list is the doubly linked list of list_m_h nodes the records describe;
// beside it the state keeps the nodes' line values in a vector, so that both
// listing and lookup are a binary search (or, for the next particle of the
// same header, one comparison) instead of a walk from the head.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nimbo.h"

namespace nimbo {

uint32_t main_header_line(const main_head& m) {
  // Seconds since midnight (C's remainder: negative for times before 1970).
  double secs = static_cast<double>(m.main_time % 86400);
  return to_u32(secs * m.line_frequ);
}

namespace {

// The state whose list st reads: its own, or a read-ahead worker's shared one.
const State& holder(const State& st) { return st.list_of ? *st.list_of : st; }

}  // namespace

void main_tim(State& st) {
  uint32_t L = main_header_line(st.main_h);
  const State& h = holder(st);
  const auto& lines = h.mh_lines;
  // The first node whose line is at or after L is the only one that may be
  // this header listed already.
  auto it = std::lower_bound(lines.begin(), lines.end(), L);
  if (it != lines.end()) {
    const list_m_h& node = h.mh_nodes[static_cast<size_t>(it - lines.begin())];
    if (std::memcmp(&node.m_h, &st.main_h, sizeof(main_head)) == 0) {
      if (st.list_use) st.list_use->met(static_cast<int32_t>(it - lines.begin()));
      return;
    }
    say(st.out, "\n\n neg. time jump ?!?!?! \n");
    fatal();
  }
  if (st.list_of) throw State::NotListed{};
  list_main_header(st, st.main_h, L);
}

void list_main_header(State& st, const main_head& m, uint32_t L) {
  // The last node's range ends here now.
  st.mh_lo = 1;
  st.mh_hi = 0;
  list_m_h& n = st.mh_nodes.emplace_back();
  n.m_h = m;
  n.line = L;
  n.next = nullptr;
  n.pred = st.endptr;
  n.nr = st.endptr ? st.endptr->nr + 1 : 0;
  if (st.endptr)
    st.endptr->next = &n;
  else
    st.lmh_start = &n;
  st.endptr = &n;
  st.mh_lines.push_back(L);
}

namespace {

// The node that applies to tim, by the rule of the list walk: the first node
// p with p.line <= tim <= p.next.line, else the last node if tim >= its line.
// With k the last node whose line <= tim, that is node k - 1 when tim equals
// line k (a particle on a boundary belongs to the earlier header), else k.
// T is uint32_t, or double for format 4 (where a NaN matches no bound).
//
// In reference mode the list is walked from its head as it is linked, node
// by node, and nothing is remembered for the next particle.
template <typename T>
list_m_h* walk_list(State& st, T tim) {
  list_m_h* p = holder(st).lmh_start;
  for (; p->next != nullptr; p = p->next)
    if (static_cast<T>(p->line) <= tim && tim <= static_cast<T>(p->next->line)) return p;
  if (tim >= static_cast<T>(p->line)) return p;
  say(st.err, "gethyd 04: no corresponding main header ? \n");
  fatal();
}

template <typename T>
list_m_h* lookup(State& st, T tim) {
  const State& h = holder(st);
  // Nodes never change once listed; the const is the sharing's, not theirs.
  auto node = [&h](size_t i) { return const_cast<list_m_h*>(&h.mh_nodes[i]); };
  if (h.lmh_start == nullptr) {
    say(st.err, "gethyd 01: no main header in file ?!? \n");
    fatal();
  }
  const auto& lines = h.mh_lines;
  const size_t n = lines.size();
  if (n == 1) {
    if (!st.reference) {
      st.mh_lo = lines[0];
      st.mh_hi = HUGE_VAL;
      st.mh_node = node(0);
    }
    if (tim < static_cast<T>(lines[0])) {
      say(st.err, "pixh.tim=%lu, ptr->line=%lu \n",
          static_cast<unsigned long>(to_u32(static_cast<double>(tim))),
          static_cast<unsigned long>(lines[0]));
      say(st.err, "gethyd 02: no corresponding main header ? \n");
      fatal();
    }
    return node(0);
  }
  if (st.reference) return walk_list(st, tim);
  // Fast path: the node found last, when tim lies strictly inside its range.
  size_t c = st.mh_cursor;
  if (c < n && static_cast<T>(lines[c]) < tim &&
      (c + 1 == n || tim < static_cast<T>(lines[c + 1]))) {
    return node(c);
  }
  size_t k;  // number of nodes whose line <= tim
  if constexpr (std::is_same_v<T, double>) {
    k = static_cast<size_t>(std::upper_bound(lines.begin(), lines.end(), tim,
                                             [](double t, uint32_t l) { return t < static_cast<double>(l); }) -
                            lines.begin());
    if (tim != tim) k = 0;  // NaN: no bound holds
  } else {
    k = static_cast<size_t>(std::upper_bound(lines.begin(), lines.end(), tim) - lines.begin());
  }
  if (k == 0) {
    say(st.err, "gethyd 04: no corresponding main header ? \n");
    fatal();
  }
  size_t idx = k - 1;
  if (idx > 0 && static_cast<T>(lines[idx]) == tim) --idx;
  st.mh_cursor = idx;
  st.mh_lo = lines[idx];
  st.mh_hi = idx + 1 < n ? lines[idx + 1] : HUGE_VAL;
  st.mh_node = node(idx);
  return st.mh_node;
}

// A read-ahead worker notes how far into the list each lookup reached.
template <typename T>
list_m_h* noted_lookup(State& st, T tim) {
  list_m_h* p = lookup(st, tim);
  if (st.list_use) st.list_use->looked_up(p->nr + 1);
  return p;
}

}  // namespace

list_m_h* find_main_header(State& st, uint32_t tim) { return noted_lookup(st, tim); }
list_m_h* find_main_header(State& st, double tim) { return noted_lookup(st, tim); }

}  // namespace nimbo
