// The one way the core picks vector code: which x86-64 instruction sets this CPU runs, a registry
// of the kernel sets of an area (the scalar reference plus one set per instruction set), and the
// vectors of the GCC and Clang vector extensions the kernels compute on.
//
// An area's vector sets are each built in a translation unit of its own, with that instruction
// set's flags, and are reached only through its registry, after the CPU has been checked. Every
// set gives the same results as the scalar one, or differs only as the area's header says; the
// set in use is the widest runnable one, chosen once per process, so every run on one machine
// takes the same kernels whatever the build, thread or batch.
//
// Element-wise loops that give the same bits at any width need no registry: wide_loops.hpp lets
// the compiler clone them per width.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace tolvane::simd {

// The x86-64 instruction sets kernels are built for, and whether this CPU (and its OS, which must
// save the wider registers) runs them. Every set answers no on other CPUs and in builds without
// vector kernels.
enum class InstructionSet { Sse2, Avx2, Avx512, Avx512Dq };
bool cpu_runs(InstructionSet set);

// The kernel sets of one area that this CPU runs: the scalar reference first, then each vector set
// whose instruction set the CPU runs, in the order given (narrowest to widest). An area keeps its
// registry in a function-local static.
template <class Set>
class Registry {
 public:
  struct Variant {
    InstructionSet needs;
    const Set* set;
  };

  Registry(const Set& scalar, std::initializer_list<Variant> variants) : sets_{&scalar} {
    for (const Variant& variant : variants)
      if (cpu_runs(variant.needs)) sets_.push_back(variant.set);
  }

  // The reference, and the fallback where no vector set runs.
  const Set& scalar() const { return *sets_.front(); }
  // Every set this CPU runs, the scalar one first and the widest last.
  std::span<const Set* const> runnable() const { return sets_; }
  // The widest runnable set: the one the process uses.
  const Set& active() const { return *sets_.back(); }

 private:
  std::vector<const Set*> sets_;
};

// A vector of N values of T (GCC and Clang vector extensions). The attribute is applied in a
// class template because an alias template drops it.
template <class T, std::size_t N>
struct VectorOf {
  typedef T type __attribute__((vector_size(N * sizeof(T))));
};
template <class T, std::size_t N>
using Vector = typename VectorOf<T, N>::type;
template <std::size_t N>
using Floats = Vector<float, N>;
template <std::size_t N>
using Doubles = Vector<double, N>;

}  // namespace tolvane::simd
