// Request id injection throughput by response shape: with an id, without one (the text goes out
// as the host wrote it: the copy the callers make), and the document-based reference next to the
// injector on smaller versions of each shape.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "relay/RequestId.h"
#include "support/ReferenceInjection.h"

namespace {

// {"k0":0,"k1":1,...}
std::string WideObject(size_t members) {
  std::string text = "{";
  for (size_t i = 0; i < members; ++i) {
    if (i != 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// The wide object whose last member repeats the first key: the member keeps its place and takes
// the last value, which sends the injector through its second, exact pass.
std::string RepeatedKey(size_t members) {
  std::string text = WideObject(members);
  text.pop_back();
  return text + ",\"k0\":-1}";
}

// {"items":[{"i":0,"s":"v"},...]}
std::string ArrayOfObjects(size_t count) {
  std::string text = "{\"items\":[";
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += "{\"i\":" + std::to_string(i) + ",\"s\":\"v\"}";
  }
  return text + "]}";
}

// {"s":"..."}: printable ASCII with some UTF-8, no escapes.
std::string LongString(size_t bytes) {
  std::string text = "{\"s\":\"";
  const std::string piece = "Assets/Textures/Stone_01.png \xC3\xA9\xE2\x82\xAC ";
  while (text.size() < bytes) text += piece;
  return text + "\"}";
}

// {"a":{"a":...{"a":1}...}}
std::string DeepNesting(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
  return text + "1" + std::string(levels, '}');
}

// {"s":"..."}: every kind of escape, over and over.
std::string Escapes(size_t bytes) {
  std::string text = "{\"s\":\"";
  const std::string piece = R"(line\n\ttab \"q\" \\ \/ \u00e9\u20AC\ud83d\ude00\u0001 )";
  while (text.size() < bytes) text += piece;
  return text + "\"}";
}

// {"f":[...]}: doubles written with 17 significant digits, like most serializers do.
std::string Floats(size_t count) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-1000.0, 1000.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::string text = "{\"f\":[";
  char buffer[40];
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    const double value = mantissa(random) * std::pow(10.0, exponent(random));
    text.append(buffer, static_cast<size_t>(std::snprintf(buffer, sizeof buffer, "%.17g", value)));
  }
  return text + "]}";
}

struct Shape {
  const char* name;
  std::string (*build)(size_t);
  size_t full;   // the size the goals are about
  size_t small;  // small enough for the reference
};

const Shape kShapes[] = {
    {"wide_object", WideObject, 2000000, 10000},
    {"array_of_objects", ArrayOfObjects, 200000, 20000},
    {"long_string", LongString, size_t{32} << 20, size_t{1} << 20},
    {"deep_nesting", DeepNesting, 1000000, 2000},
    {"escapes", Escapes, size_t{8} << 20, size_t{1} << 20},
    {"floats", Floats, 500000, 50000},
    {"repeated_key", RepeatedKey, 2000000, 10000},
};

const std::string kId = "abc";

void WithId(benchmark::State& state, const std::string* payload) {
  bool injected = true;
  for (auto _ : state) {
    std::string out;
    injected = quorvane::TryInjectRequestId(*payload, kId, out) && injected;
    benchmark::DoNotOptimize(out.data());
  }
  if (!injected) state.SkipWithError("the payload was not injected");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload->size()));
}

void WithoutId(benchmark::State& state, const std::string* payload) {
  for (auto _ : state) {
    std::string out = quorvane::InjectRequestId(*payload, "");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload->size()));
}

void Reference(benchmark::State& state, const std::string* payload) {
  for (auto _ : state) {
    std::string out = quorvane::testing::ReferenceInjectRequestId(*payload, kId);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload->size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Built once and kept for the whole run; the benchmarks hold pointers to them.
  std::vector<std::string> payloads;
  payloads.reserve(2 * std::size(kShapes));
  for (const Shape& shape : kShapes) {
    const std::string* full = &payloads.emplace_back(shape.build(shape.full));
    const std::string* small = &payloads.emplace_back(shape.build(shape.small));
    const std::string name = shape.name;
    // Real time: the reference handles deep payloads on a thread of its own.
    benchmark::RegisterBenchmark(("with_id/" + name).c_str(), WithId, full)->UseRealTime();
    benchmark::RegisterBenchmark(("without_id/" + name).c_str(), WithoutId, full)->UseRealTime();
    benchmark::RegisterBenchmark(("with_id/" + name + "_small").c_str(), WithId, small)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("reference/" + name + "_small").c_str(), Reference, small)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
