#include <benchmark/benchmark.h>

#include "context/embedded_assets.h"

namespace {

using kestrin::context::AssetStore;

// What the shell pays each time it serves a page: one Brotli decompression.
void BM_LoadAsset(benchmark::State& state, const char* path) {
  const AssetStore store = kestrin::context::embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto asset = store.load(path);
    if (!asset) {
      state.SkipWithError(asset.error().c_str());
      return;
    }
    bytes = asset->bytes.size();
    benchmark::DoNotOptimize(asset);
  }
  state.counters["stored"] = static_cast<double>(store.find(path)->compressed.size());
  state.counters["decompressed"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_LoadAsset, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_LoadAsset, mark_svg, "/mark.svg");

}  // namespace
