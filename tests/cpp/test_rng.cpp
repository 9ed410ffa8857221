// Generators, draw sources, stream seeds and the ziggurat normal sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "rng/normal_fill.hpp"
#include "rng/source.hpp"

namespace tolvane::rng {
namespace {

constexpr std::uint64_t kGolden = FixtureDraws::kGolden;

std::vector<float> uniforms(DrawSource source, std::size_t n) {
  std::vector<float> out(n);
  source.fill_uniform(out);
  return out;
}

std::vector<float> normals(DrawSource source, std::size_t n) {
  std::vector<float> out(n);
  source.fill_normal(out);
  return out;
}

// Sets or removes TOLVANE_FIXTURE_RNG for one scope and restores what was there before.
class FixtureVariable {
 public:
  explicit FixtureVariable(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~FixtureVariable() {
    if (saved_) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "TOLVANE_FIXTURE_RNG";
  std::optional<std::string> saved_;
};

bool is_fixture(const DrawSource& source) {
  return std::holds_alternative<FixtureDraws>(source.generator());
}

TEST(Pcg, SeedExpansionAndFirstOutputs) {
  Pcg g = Pcg::seed(0);
  EXPECT_EQ(g.state(), 0xFC470875CCE5F8BEULL);
  EXPECT_EQ(g.increment(), 0xAD6CAD067346F087ULL);
  EXPECT_EQ(g.next_output(), 0x11CDD903u);
  EXPECT_EQ(g.next_output(), 0xFC843FD7u);
  // Output first, then one LCG step.
  EXPECT_EQ(
      g.state(),
      (Pcg::seed(0).state() * Pcg::kMultiplier + g.increment()) * Pcg::kMultiplier + g.increment());
}

TEST(Pcg, WordIsTwoOutputsLowFirst) {
  for (std::uint64_t seed : {0ULL, 1ULL, 0xDEADBEEFCAFEF00DULL}) {
    Pcg words = Pcg::seed(seed);
    Pcg outputs = Pcg::seed(seed);
    for (int k = 0; k < 100; ++k) {
      const std::uint64_t low = outputs.next_output();
      const std::uint64_t high = outputs.next_output();
      ASSERT_EQ(words.next_word(), low | high << 32) << seed << " word " << k;
      ASSERT_EQ(words.state(), outputs.state());
    }
  }
}

TEST(FixtureDraws, SeedAndFirstWords) {
  FixtureDraws g = FixtureDraws::seed(0);
  EXPECT_EQ(g.state(), kGolden);
  EXPECT_EQ(g.next_word(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next_word(), 0x06C45D188009454FULL);
  // High half of the first word: 0x6E789E6A >> 8 = 7239838.
  EXPECT_EQ(FixtureDraws::seed(0).uniform(), 7239838 * 0x1p-24f);
  EXPECT_EQ(FixtureDraws::seed(-1).state(), 0x61C8864680B583EAULL);
}

TEST(FixtureDraws, RespawnKeepsTheLowThirtyTwoBitsAsASignedSeed) {
  const FixtureDraws any = FixtureDraws::seed(12345);
  const std::pair<std::uint64_t, std::int32_t> cases[] = {
      {0, 0},
      {1ULL << 32, 0},
      {0xFFFFFFFF00000000ULL, 0},
      {0xFFFFFFFFULL, -1},
      {0x123456780000002AULL, 42},
      {0x80000000ULL, INT32_MIN},
      {0x7FFFFFFFULL, INT32_MAX},
  };
  for (auto [seed, irand] : cases) {
    FixtureDraws respawned = any.respawn(seed);
    FixtureDraws direct = FixtureDraws::seed(irand);
    EXPECT_EQ(respawned.state(), direct.state()) << seed;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(respawned.next_word(), direct.next_word()) << seed;
  }
}

TEST(StreamSeeds, KnownValuesAndDependence) {
  EXPECT_EQ(mix64(0), 0u);
  EXPECT_EQ(substream_seed(0, 0, 0), 0u);
  EXPECT_EQ(ray_stream_seed(0, 0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(ray_stream_seed(0, 0), mix64(kGolden));
  EXPECT_EQ(substream_seed(5, 2, 7), mix64(mix64(5 ^ (2 * kGolden)) ^ 7));
  EXPECT_EQ(ray_stream_seed(99, 3), mix64(99 ^ (4 * kGolden)));
  // Every input changes the seed; segment and subfault are not interchangeable.
  const std::uint64_t base = substream_seed(1, 1, 2);
  EXPECT_NE(substream_seed(2, 1, 2), base);
  EXPECT_NE(substream_seed(1, 2, 1), base);
  EXPECT_NE(substream_seed(1ULL << 40, 0, 0), substream_seed(0, 0, 0));
  EXPECT_NE(ray_stream_seed(base, 1), ray_stream_seed(base, 0));
}

TEST(DrawSource, ForStationHonoursTheEnvironment) {
  constexpr std::uint64_t kSeed = 0x1234567800000009ULL;
  {
    FixtureVariable unset(nullptr);
    const DrawSource source = DrawSource::for_station(kSeed);
    ASSERT_FALSE(is_fixture(source));
    EXPECT_EQ(std::get<Pcg>(source.generator()).state(), Pcg::seed(kSeed).state());
  }
  for (const char* value : {"", "0", "1", "\xff\xfe"}) {
    FixtureVariable set(value);
    const DrawSource source = DrawSource::for_station(kSeed);
    ASSERT_TRUE(is_fixture(source)) << '"' << value << '"';
    EXPECT_EQ(std::get<FixtureDraws>(source.generator()).state(), FixtureDraws::seed(9).state());
  }
  FixtureVariable set("");
  EXPECT_EQ(std::get<FixtureDraws>(DrawSource::for_station(0xFFFFFFFF).generator()).state(),
            0x61C8864680B583EAULL);
  // Seeds that agree in the low 32 bits give the same fixture stream.
  EXPECT_EQ(uniforms(DrawSource::for_station(1ULL << 32), 50),
            uniforms(DrawSource::for_station(0), 50));
}

TEST(DrawSource, RespawnKeepsTheKindAndIgnoresThePastOfTheParent) {
  for (DrawSource parent : {DrawSource(Pcg::seed(7)), DrawSource(FixtureDraws::seed(7))}) {
    const DrawSource untouched = parent;
    const DrawSource first = parent.respawn(0xABCDEF);
    EXPECT_EQ(is_fixture(first), is_fixture(parent));
    EXPECT_EQ(uniforms(parent, 4), uniforms(untouched, 4)) << "respawn changed the parent";

    std::vector<float> scratch(37);
    parent.fill_normal(scratch);
    parent.uniform();
    const DrawSource second = parent.respawn(0xABCDEF);
    EXPECT_EQ(normals(first, 500), normals(second, 500));
    EXPECT_EQ(uniforms(first, 500), uniforms(second, 500));
    EXPECT_NE(uniforms(parent.respawn(0xABCDEE), 8), uniforms(first, 8));
  }
}

TEST(DrawSource, FillersEqualLoopsOfSingleDraws) {
  for (const DrawSource start : {DrawSource(Pcg::seed(3)), DrawSource(FixtureDraws::seed(3))}) {
    // Pcg fills blocks of 8 lanes: lengths below, at and around whole blocks.
    for (std::size_t n : {0, 1, 2, 7, 8, 9, 320, 999}) {
      DrawSource filled = start;
      DrawSource single = start;
      std::vector<float> u(n), z(n);
      filled.fill_uniform(u);
      filled.fill_normal(z);
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(u[k], single.uniform()) << n << " " << k;
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(z[k], single.normal()) << n << " " << k;
      // Both end in the same state.
      EXPECT_EQ(filled.uniform(), single.uniform());

      // Groups stored by position: row j holds draw j of every group (Pcg fills groups of up to
      // 8 on lanes, larger ones draw by draw).
      for (const std::size_t group : {5, 9}) {
        std::vector<float> rows(group * n);
        filled.fill_uniform_grouped(rows, group);
        for (std::size_t r = 0; r < n; ++r) {
          for (std::size_t j = 0; j < group; ++j) {
            ASSERT_EQ(rows[j * n + r], single.uniform()) << n << " " << r << " " << j;
          }
        }
        EXPECT_EQ(filled.uniform(), single.uniform());
      }
    }
  }
}

TEST(Uniform, MapsTheTopTwentyFourBitsOntoTheUnitInterval) {
  const std::pair<std::uint32_t, float> cases[] = {
      {0, 0.0f},
      {0xFF, 0.0f},
      {0x100, 0x1p-24f},
      {0x80000000u, 0.5f},
      {0xFFFFFFFFu, 1.0f - 0x1p-24f},
  };
  for (auto [word, expected] : cases) EXPECT_EQ(unit_interval_from(word), expected) << word;
  EXPECT_LT(unit_interval_from(0xFFFFFFFFu), 1.0f);

  // Pcg uses its 32-bit output, FixtureDraws the high half of its word.
  Pcg pcg = Pcg::seed(11);
  Pcg pcg_copy = pcg;
  FixtureDraws fixture = FixtureDraws::seed(11);
  FixtureDraws fixture_copy = fixture;
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(pcg.uniform(), unit_interval_from(pcg_copy.next_output()));
    EXPECT_EQ(fixture.uniform(),
              unit_interval_from(static_cast<std::uint32_t>(fixture_copy.next_word() >> 32)));
  }
}

// A word source that replays a script and counts what was taken.
struct ScriptedWords {
  std::vector<std::uint64_t> words;
  std::size_t taken = 0;
  std::uint64_t next_word() { return words.at(taken++); }
};

constexpr std::uint64_t word_for(std::uint64_t layer, bool negative, std::uint64_t magnitude) {
  return magnitude << ziggurat::kMagnitudeShift | std::uint64_t{negative} << ziggurat::kSignBit |
         layer;
}

TEST(Ziggurat, WordsTakenOnEachPath) {
  using namespace ziggurat;
  constexpr std::uint64_t kMaxMagnitude = (1ULL << 53) - 1;
  const double r = kTailStart;
  const double x255 = kLayerTable[255].width * 0x1p53;
  {  // Fast path: one word; bits 11-63 scale the layer width, bit 8 is the sign.
    ScriptedWords s{{word_for(3, true, 1ULL << 52)}};
    EXPECT_EQ(standard_normal(s), -0.5 * kLayerTable[3].width * 0x1p53);
    EXPECT_EQ(s.taken, 1u);
  }
  {  // Base layer beyond r: the tail, two words (u1, u2) per try, r - log(u1) / r.
    ScriptedWords s{{word_for(0, false, kMaxMagnitude), kMaxMagnitude << 11, 0}};
    EXPECT_EQ(standard_normal(s), r);  // u1 = 1
    EXPECT_EQ(s.taken, 3u);
  }
  {  // A rejected tail try (u1 = 2^-53, u2 = 1) draws two more words.
    ScriptedWords s{
        {word_for(0, true, kMaxMagnitude), 0, kMaxMagnitude << 11, kMaxMagnitude << 11, 0}};
    EXPECT_EQ(standard_normal(s), -r);
    EXPECT_EQ(s.taken, 5u);
  }
  {  // Top layer (no fast path): the wedge takes a height word; height f(x_255) is accepted.
    ScriptedWords s{{word_for(255, false, 1ULL << 52), 0}};
    EXPECT_EQ(standard_normal(s), 0.5 * x255);
    EXPECT_EQ(s.taken, 2u);
  }
  {  // A point above the curve is rejected and a new attempt starts with the next word.
    ScriptedWords s{
        {word_for(255, false, kMaxMagnitude), kMaxMagnitude << 11, word_for(7, false, 0)}};
    EXPECT_EQ(standard_normal(s), 0.0);
    EXPECT_EQ(s.taken, 3u);
  }
}

TEST(Ziggurat, TablesDescribeLayersOfEqualArea) {
  using namespace ziggurat;
  const auto f = [](double x) { return std::exp(-0.5 * x * x); };
  const auto edge = [](std::size_t i) { return i < kLayers ? kLayerTable[i].width * 0x1p53 : 0.0; };
  const double r = kTailStart;
  const double tail = std::sqrt(std::numbers::pi / 2) * std::erfc(r / std::sqrt(2.0));
  const double area = r * f(r) + tail;
  EXPECT_EQ(edge(1), r);
  EXPECT_NEAR(edge(0) * f(r), area, 1e-15);
  for (std::size_t i = 0; i < kLayers; ++i) {
    EXPECT_GT(edge(i), edge(i + 1)) << i;
    EXPECT_NEAR(kDensityAtEdge[i], f(edge(i)), 1e-15) << i;
    if (i > 0) {
      EXPECT_NEAR(edge(i) * (kDensityAtEdge[i + 1] - kDensityAtEdge[i]), area, 1e-14) << i;
    }
    const double bound = edge(i + 1) / edge(i) * 0x1p53;
    EXPECT_NEAR(static_cast<double>(kLayerTable[i].fast_bound), bound, 4.0) << i;
  }
  EXPECT_EQ(kDensityAtEdge[kLayers], 1.0);
}

TEST(Ziggurat, LogarithmMatchesTheLibrary) {
  std::vector<double> points = {
      1.0,    0.5, 0x1p-53, 0x1.6a09e667f3bccp-1, 0x1.6a09e667f3bcdp-1, 0.999999999,
      1e-300, 3.0, 1e10};
  for (double u = 1e-6; u < 1.0; u *= 1.37) points.push_back(u);
  for (double u : points) {
    EXPECT_NEAR(ziggurat::log_positive(u), std::log(u),
                4e-16 * std::max(1.0, std::abs(std::log(u))))
        << u;
  }
}

// Words from Pcg with the layer bits forced, so that every attempt of the sampler falls in one
// layer. A sampler that never accepts in the top layer would loop for ever: the budget ends it.
struct OneLayerWords {
  Pcg pcg;
  std::uint64_t layer;
  std::size_t budget;
  std::uint64_t next_word() {
    if (budget-- == 0) throw std::runtime_error("the sampler keeps rejecting");
    return (pcg.next_word() & ~ziggurat::kLayerMask) | layer;
  }
};

// Each layer, sampled alone, must put the right share of its deviates beyond `m`: beyond r for
// the base layer (the tail), in the wedge [x_{i+1}, x_i] for the others, and beyond x_255 / 2 for
// the top layer, which is all wedge. These shares are a few per cent or less of the layer, so a
// fault in the wedge or tail steps, invisible in the overall shape of a million deviates, shows
// here. Chi-square over the 256 layers: mean 256, standard deviation 23.
TEST(Ziggurat, EveryLayerPutsItsShareInTheWedgeOrTail) {
  using namespace ziggurat;
  constexpr int kPerLayer = 4096;
  const auto f = [](double x) { return std::exp(-0.5 * x * x); };
  const auto integral = [](double a, double b) {  // of f over [a, b]
    return std::sqrt(std::numbers::pi / 2) *
           (std::erfc(a / std::sqrt(2.0)) - std::erfc(b / std::sqrt(2.0)));
  };
  const auto edge = [](std::size_t i) { return i < kLayers ? kLayerTable[i].width * 0x1p53 : 0.0; };
  double chi_square = 0;
  for (std::size_t i = 0; i < kLayers; ++i) {
    const double outer = edge(i), inner = edge(i + 1);
    double m, share;
    if (i == 0) {
      m = kTailStart;
      const double tail = integral(m, INFINITY);
      share = tail / (m * f(m) + tail);
    } else {
      // The part of the layer under the curve beyond m, over all of the part under the curve.
      const auto under_curve_beyond = [&](double a) {
        return integral(a, outer) - (outer - a) * f(outer);
      };
      m = i + 1 < kLayers ? inner : outer / 2;
      share = under_curve_beyond(m) / (inner * (f(inner) - f(outer)) + under_curve_beyond(inner));
    }
    OneLayerWords words{Pcg::seed(i), i, 100 * kPerLayer};
    int beyond = 0;
    for (int k = 0; k < kPerLayer; ++k) beyond += std::abs(standard_normal(words)) >= m;
    const double expected = kPerLayer * share;
    chi_square += (beyond - expected) * (beyond - expected) / (expected * (1 - share));
  }
  EXPECT_LT(chi_square, 256 + 7 * 23);
}

// The tail sampler alone against the normal distribution beyond r (Kolmogorov-Smirnov; the
// threshold 2.5 is exceeded by a correct sampler with probability 1e-5).
TEST(Ziggurat, TailFollowsTheNormalBeyondItsStart) {
  constexpr std::size_t kCount = 1 << 16;
  Pcg words = Pcg::seed(99);
  std::vector<double> x(kCount);
  for (double& v : x) v = ziggurat::tail(words);
  std::sort(x.begin(), x.end());
  const auto beyond = [](double t) { return std::erfc(t / std::sqrt(2.0)); };
  const double total = beyond(ziggurat::kTailStart);
  double distance = 0;
  for (std::size_t k = 0; k < kCount; ++k) {
    const double cdf = 1 - beyond(x[k]) / total;
    distance = std::max(
        {distance, std::abs(cdf - double(k) / kCount), std::abs(cdf - double(k + 1) / kCount)});
  }
  EXPECT_GE(x.front(), ziggurat::kTailStart);
  EXPECT_LT(distance * std::sqrt(double(kCount)), 2.5);
}

// The deviates of a stream enter every simulated record: a change to the tables, to the use of
// the word bits or to the order of draws changes results everywhere and must be deliberate. The
// first values were checked against an independent evaluation of the fast path.
// Every fill this CPU runs against the loop over Pcg::normal(): the same deviates and the same
// state after the fill, for every length up to a few blocks of every width and beyond, and over a
// long run whose fills cross block and chunk boundaries at every offset. Misses of the fast path
// (about one attempt in a hundred) land on every position there; the long run takes each path of
// the chunked fills thousands of times: ties of the top bits of the bound, wedges decided by the
// lines and by the exact test, the tail, a wedge on a chunk's last word, and slow paths that run
// past the chunk's end.
TEST(NormalFill, EveryFillEqualsTheLoopOfSingleDraws) {
  const auto loop = [](std::uint64_t& state, std::uint64_t increment, std::vector<float>& out) {
    normal_fills().scalar().fill(state, increment, out.data(), out.size());
  };
  for (const NormalFill* fill : normal_fills().runnable()) {
    SCOPED_TRACE(fill->name);
    for (std::size_t n = 0; n <= 3000; ++n) {
      const Pcg start = Pcg::seed(n);
      std::uint64_t reference_state = start.state(), state = start.state();
      std::vector<float> expected(n), got(n);
      loop(reference_state, start.increment(), expected);
      fill->fill(state, start.increment(), got.data(), got.size());
      ASSERT_EQ(got, expected) << n;
      ASSERT_EQ(state, reference_state) << n;
    }
    // 2 * 10^7 deviates from one stream in fills of 1 ... 4999.
    const Pcg start = Pcg::seed(77);
    std::uint64_t reference_state = start.state(), state = start.state();
    std::size_t drawn = 0, misses = 0;
    for (std::size_t n = 1; drawn < 20'000'000; n = n % 4999 + 1, drawn += n) {
      std::vector<float> expected(n), got(n);
      loop(reference_state, start.increment(), expected);
      fill->fill(state, start.increment(), got.data(), got.size());
      ASSERT_EQ(got, expected) << drawn;
      ASSERT_EQ(state, reference_state) << drawn;
      for (float z : got) misses += std::abs(z) > ziggurat::kTailStart;
    }
    EXPECT_GT(misses, 1000u);  // the tail's slow path was taken many times
  }
}

TEST(NormalFill, ThePcgStreamUsesTheWidestFill) {
  EXPECT_EQ(&normal_fills().active(), normal_fills().runnable().back());
  EXPECT_EQ(normal_fills().runnable().front(), &normal_fills().scalar());
  Pcg filled = Pcg::seed(9), single = Pcg::seed(9);
  std::vector<float> z(1001);
  filled.fill_normal(z);
  for (float v : z) ASSERT_EQ(v, single.normal());
  EXPECT_EQ(filled.state(), single.state());
}

// The wedge test decided by the bounding lines gives the exact test's answer wherever it decides:
// over a grid of points in every layer's wedge, and over points within a few millionths of the
// curve. It decides most points of the wedges (the exact test stays for a thin band around the
// curve and the layer around the inflection).
TEST(Ziggurat, QuickWedgeDecisionsAgreeWithTheExactTest) {
  std::size_t decided = 0, total = 0;
  for (std::size_t i = 1; i < ziggurat::kLayers; ++i) {
    const double outer = ziggurat::kLayerTable[i].width * 0x1p53;
    const double inner =
        i + 1 < ziggurat::kLayers ? ziggurat::kLayerTable[i + 1].width * 0x1p53 : 0;
    const double below = ziggurat::kDensityAtEdge[i], above = ziggurat::kDensityAtEdge[i + 1];
    for (int a = 0; a <= 64; ++a) {
      const double x = inner + (outer - inner) * a / 64.0;
      const double curve = std::exp(-0.5 * x * x);
      std::vector<double> heights;
      for (int b = 0; b <= 64; ++b) heights.push_back(below + (above - below) * b / 64.0);
      for (double offset : {-1e-6, -1e-8, -1e-10, 0.0, 1e-10, 1e-8, 1e-6}) {
        heights.push_back(curve * (1.0 + offset));
      }
      for (const double h : heights) {
        const int quick = ziggurat::quick_wedge_decision(ziggurat::kWedgeLines[i], x, h);
        ++total;
        if (quick == 0) continue;
        ++decided;
        ASSERT_EQ(quick > 0, ziggurat::under_curve(x, h)) << i << " " << x << " " << h;
      }
    }
  }
  EXPECT_GT(decided, total * 85 / 100);  // a tenth of the points lie within 1e-6 of the curve
}

TEST(Ziggurat, DeviatesOfASeededStreamArePinned) {
  const std::tuple<DrawSource, std::array<float, 3>, std::uint64_t> cases[] = {
      {DrawSource(Pcg::seed(1)),
       {-0x1.7e7b5ep-2f, -0x1.098dc8p-3f, 0x1.5511bcp-2f},
       0xDDC173A9ADE738D0ULL},
      {DrawSource(FixtureDraws::seed(1)),
       {0x1.dff356p-1f, -0x1.46165ep-3f, 0x1.a03694p-2f},
       0xC7CA4D28A997B9BCULL},
  };
  for (const auto& [source, first, checksum] : cases) {
    const std::vector<float> z = normals(source, 1 << 16);
    EXPECT_EQ(std::vector<float>(z.begin(), z.begin() + 3),
              std::vector<float>(first.begin(), first.end()));
    std::uint64_t h = 0;
    for (float v : z) h = mix64(h ^ std::bit_cast<std::uint32_t>(v));
    EXPECT_EQ(h, checksum);
  }
}

// Moments, tails and the shape of a million deviates from each generator. With fixed seeds the
// outcome is deterministic; the thresholds sit at five or more standard errors of a correct
// sampler, so only a real fault can cross them.
TEST(Ziggurat, DistributionOfAMillionDeviates) {
  constexpr std::size_t kCount = 1 << 20;
  constexpr std::size_t kBins = 1024;
  const double n = kCount;
  for (DrawSource source : {DrawSource(Pcg::seed(2024)), DrawSource(FixtureDraws::seed(2024))}) {
    std::vector<float> z(kCount);
    source.fill_normal(z);
    double sum = 0, sum_sq = 0;
    std::size_t beyond_3_5 = 0, beyond_r = 0, negative = 0;
    std::vector<double> bins(kBins, 0.0);
    for (float v : z) {
      const double x = v;
      sum += x;
      sum_sq += x * x;
      beyond_3_5 += std::abs(x) > 3.5;
      beyond_r += std::abs(x) > ziggurat::kTailStart;
      negative += x < 0;
      const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
      bins[std::min<std::size_t>(static_cast<std::size_t>(cdf * kBins), kBins - 1)] += 1;
    }
    const double mean = sum / n;
    const double variance = sum_sq / n - mean * mean;
    EXPECT_LT(std::abs(mean), 5 / std::sqrt(n));
    EXPECT_LT(std::abs(variance - 1), 5 * std::sqrt(2 / n));
    EXPECT_LT(std::abs(negative - n / 2), 5 * std::sqrt(n / 4));

    // Two-sided tails beyond 3.5 and beyond r; the latter come only from the tail sampler.
    for (auto [count, t] :
         {std::pair{beyond_3_5, 3.5}, std::pair{beyond_r, ziggurat::kTailStart}}) {
      const double p = std::erfc(t / std::sqrt(2.0));
      EXPECT_LT(std::abs(count - n * p), 5 * std::sqrt(n * p)) << t << ": " << count;
    }
    const auto [lowest, highest] = std::minmax_element(z.begin(), z.end());
    EXPECT_LT(*lowest, -ziggurat::kTailStart);
    EXPECT_GT(*highest, ziggurat::kTailStart);

    // Chi-square over 1024 equiprobable bins, 1023 degrees of freedom: mean 1023, standard
    // deviation 45; the threshold is about seven standard deviations above the mean.
    double chi_square = 0;
    for (double observed : bins) {
      const double expected = n / kBins;
      chi_square += (observed - expected) * (observed - expected) / expected;
    }
    EXPECT_LT(chi_square, 1340.0);
  }
}

}  // namespace
}  // namespace tolvane::rng
