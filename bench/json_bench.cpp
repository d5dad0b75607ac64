/*
 * Times three JSON paths: parsing a start request and reading its arguments, parsing the text of
 * the default settings, and writing a short item list. The inputs are built before the timed
 * loops, so the loops measure only the parsing or writing.
 */
#include <benchmark/benchmark.h>

#include "app/settings.h"
#include "base/json.h"
#include "capture/start_args.h"
#include "toast/item.h"

namespace {

using namespace kestrin;

void BM_ReadStartArgs(benchmark::State& state) {
  const std::string text =
      R"({"args":{"id":"window:12582919","tierH":1080,"fps":60,"bitrate":8000000,"audio":true},"onData":{"id":7}})";
  for (auto _ : state) {
    auto doc = json::Document::parse(text);
    // The literal above holds an "args" member, so the result of find is dereferenced without a
    // check.
    auto args = capture::read_start_args(*doc->root().find("args"));
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_ReadStartArgs);

void BM_ParseSettings(benchmark::State& state) {
  const std::string text = settings_file_text(default_settings());
  for (auto _ : state) benchmark::DoNotOptimize(parse_settings(text));
}
BENCHMARK(BM_ParseSettings);

void BM_WriteItemList(benchmark::State& state) {
  const toast::Item items[] = {{"dm:1", "Ada", "Hello there, this is a message", "https://x/a.png", "", 5},
                               {"dm:2", "Bo", "Another message", "", "#7c5cff", 0},
                               {"dm:3", "Cy", "Third", "", "", 10}};
  for (auto _ : state) benchmark::DoNotOptimize(toast::items_json(items));
}
BENCHMARK(BM_WriteItemList);

}  // namespace
