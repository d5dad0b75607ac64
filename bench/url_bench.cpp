/*
 * Times URL parsing, both absolute and against a base, turning a parsed URL back into text, and
 * creating and testing URL patterns. The href and pattern tests parse their inputs before the
 * loop.
 */
#include <benchmark/benchmark.h>

#include "base/url.h"
#include "base/url_pattern.h"

namespace {

using namespace kestrin;

void BM_ParseUrl(benchmark::State& state, const char* input) {
  for (auto _ : state) benchmark::DoNotOptimize(url::parse(input));
}
BENCHMARK_CAPTURE(BM_ParseUrl, typical, "https://app.example.com/channels/123?x=1#y");
// The c is written as \x63 because a hex escape takes in every hex digit that follows, so a plain
// c would become part of \xBC.
BENCHMARK_CAPTURE(BM_ParseUrl, idna_host, "https://b\xC3\xBC\x63her.example/wiki?q=1");
BENCHMARK_CAPTURE(BM_ParseUrl, ipv6_host, "http://[2001:db8:0:0:1:0:0:1]:8080/a/b");

void BM_ParseRelativeUrl(benchmark::State& state) {
  const url::Url base = *url::parse("https://app.example.com/channels/123/messages?x=1");
  // Exercises dot segments: the path resolves to /channels/456/pins.
  for (auto _ : state) benchmark::DoNotOptimize(url::parse("../456/./pins?sort=new#top", &base));
}
BENCHMARK(BM_ParseRelativeUrl);

void BM_Href(benchmark::State& state) {
  const url::Url page = *url::parse("https://app.example.com/channels/123?x=1#y");
  for (auto _ : state) benchmark::DoNotOptimize(page.href());
}
BENCHMARK(BM_Href);

void BM_PatternTest(benchmark::State& state, const char* page_text) {
  const url::UrlPattern pattern = *url::UrlPattern::create("https://app.example.com/*");
  const url::Url page = *url::parse(page_text);
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(page));
}
BENCHMARK_CAPTURE(BM_PatternTest, match, "https://app.example.com/channels/123?x=1#y");
// This host begins with the pattern's whole host, so a plain prefix comparison would wrongly match
// it.
BENCHMARK_CAPTURE(BM_PatternTest, other_host, "https://app.example.com.evil.com/channels/123");

void BM_PatternCreate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(url::UrlPattern::create("https://*.example.com/*"));
}
BENCHMARK(BM_PatternCreate);

}  // namespace
