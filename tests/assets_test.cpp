#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_config.h"
#include "context/assets.h"
#include "context/embedded_assets.h"

namespace kestrin::context {
namespace {

std::string read_text(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The page as the build writes it: ui/index.html with the configured hosts filled in.
std::string expected_page(const std::string& file) {
  std::string text = read_text(std::string(KESTRIN_TEST_SOURCE_DIR) + "/../ui/" + file);
  replace_all(text, "@KESTRIN_APP_HOST@", build::app_host);
  replace_all(text, "@KESTRIN_SITE_DOMAIN@", build::site_domain);
  return text;
}

std::string launcher_page() {
  static const std::string page = embedded_assets().load("/index.html")->bytes;
  return page;
}

TEST(EmbeddedAssets, EveryPageLoadsWithItsTypeAndTheTextOfUi) {
  struct Case {
    const char* path;
    const char* mime_type;
    const char* file;
  };
  const AssetStore store = embedded_assets();
  for (const Case& c : {Case{"/index.html", "text/html", "index.html"},
                        Case{"/mark.svg", "image/svg+xml", "mark.svg"}}) {
    SCOPED_TRACE(c.path);
    ASSERT_NE(store.find(c.path), nullptr);
    auto asset = store.load(c.path);
    ASSERT_TRUE(asset.ok()) << asset.error();
    EXPECT_EQ(asset->mime_type, c.mime_type);
    EXPECT_EQ(asset->bytes, expected_page(c.file));
    EXPECT_LT(store.find(c.path)->compressed.size(), asset->bytes.size());
    // Every load decompresses anew and gives the same bytes.
    EXPECT_EQ(store.load(c.path)->bytes, asset->bytes);
  }
}

TEST(EmbeddedAssets, LauncherPageCarriesTheConfiguredHosts) {
  const std::string page = launcher_page();
  EXPECT_NE(page.find("\"https://" + std::string(build::app_host) + "/\""), std::string::npos);
  EXPECT_NE(page.find("\"" + std::string(build::site_domain) + "\""), std::string::npos);
  EXPECT_EQ(page.find("@KESTRIN_"), std::string::npos);
}

TEST(EmbeddedAssets, UnknownPathIsAnError) {
  const AssetStore store = embedded_assets();
  for (const char* path : {"/x", "index.html", "", "/index.html/", "/INDEX.HTML", "/ui/mark.svg"}) {
    auto asset = store.load(path);
    ASSERT_FALSE(asset.ok()) << path;
    EXPECT_EQ(asset.error(), std::string("asset not found: ") + path);
  }
}

TEST(AssetStore, DamagedEntriesFailCleanly) {
  const std::span<const std::uint8_t> page = embedded_assets().find("/index.html")->compressed;
  const std::vector<std::uint8_t> whole(page.begin(), page.end());
  const std::vector<std::uint8_t> cut_short(page.begin(), page.begin() + page.size() / 2);
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> noise = {0xff, 0xff, 0xff, 0xff, 0x12, 0x34, 0x56, 0x78};
  // 4 MiB + 1 of "a": a tiny entry that would decompress past the cap.
  const std::vector<std::uint8_t> too_large = {0x9f, 0x00, 0x00, 0x40, 0xf8, 0x25, 0xc2,
                                               0xe2, 0xb1, 0x40, 0x40, 0xf7, 0xfe, 0x07};
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& bytes;
  };
  for (const Case& c :
       {Case{"empty", empty}, Case{"cut short", cut_short}, Case{"bytes after the end", trailing},
        Case{"noise", noise}, Case{"too large", too_large}}) {
    SCOPED_TRACE(c.name);
    const AssetStore store({{"/bad", AssetStore::Entry{"text/html", c.bytes}}});
    auto asset = store.load("/bad");
    ASSERT_FALSE(asset.ok());
    EXPECT_EQ(asset.error().rfind("asset /bad: ", 0), 0u) << asset.error();
  }
  const AssetStore store({{"/big", AssetStore::Entry{"text/html", too_large}}});
  EXPECT_EQ(store.load("/big").error(), "asset /big: larger than 4 MiB once decompressed");
}

TEST(AssetStore, EntryOfExactlyTheCapLoads) {
  // 4 MiB of "a".
  const std::vector<std::uint8_t> at_cap = {0x9f, 0xff, 0xff, 0x3f, 0xf8, 0x25, 0xc2,
                                            0xe2, 0xb1, 0x40, 0x20, 0xf7, 0xfe, 0x07};
  const AssetStore store({{"/cap", AssetStore::Entry{"text/plain", at_cap}}});
  auto asset = store.load("/cap");
  ASSERT_TRUE(asset.ok()) << asset.error();
  EXPECT_EQ(asset->bytes, std::string(AssetStore::kMaxDecompressedBytes, 'a'));
}

TEST(LauncherPage, HasTheLauncherTexts) {
  const std::string page = launcher_page();
  for (const char* text :
       {"<html lang=\"en\">", "<title>Kestrin</title>",
        "<img src=\"mark.svg\" alt=\"\">Kestrin</div>", ">Connecting...</div>",
        "\"Reconnecting...\"",
        "\"Can't reach Kestrin. Waiting for your connection (try \" + tries + \").\"",
        ">Try now</button>"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  const std::string mark = embedded_assets().load("/mark.svg")->bytes;
  EXPECT_NE(mark.find("viewBox=\"0 0 103.11 103.11\""), std::string::npos);
}

// Runs the launcher page's script in node with a stand-in document, fetch and timers, and
// walks it through the choice of target, failed probes, retries and the hand-over.
constexpr const char* kLauncherHarness = R"JS(
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");
const [pageFile, host, domain] = process.argv.slice(2);
const script = fs.readFileSync(pageFile, "utf8").match(/<script>([\s\S]*?)<\/script>/)[1];
const root = "https://" + host + "/";
const NOW = 1700000000000;

function element() {
  return { textContent: "", style: {}, listeners: {},
           addEventListener(type, f) { this.listeners[type] = f; } };
}

function launch(search) {
  const page = { timers: new Map(), probes: [], replaced: [], windowListeners: {},
                 elements: { message: element(), status: element(), retry: element() } };
  let timerId = 0;
  const sandbox = {
    URL, URLSearchParams, AbortController, Date: { now: () => NOW },
    location: { search, replace(url) { page.replaced.push(url); } },
    document: { getElementById: (id) => page.elements[id] },
    setTimeout(f, ms) { page.timers.set(++timerId, { f, ms }); return timerId; },
    clearTimeout(id) { page.timers.delete(id); },
    fetch(url, options) {
      return new Promise((resolve, reject) => {
        options.signal.addEventListener("abort", () => reject(new Error("aborted")));
        page.probes.push({ url, options, resolve, reject });
      });
    },
    addEventListener(type, f) { page.windowListeners[type] = f; },
  };
  sandbox.window = sandbox;
  vm.runInNewContext(script, sandbox);
  return page;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const delays = (page) => [...page.timers.values()].map((t) => t.ms).sort();
function fire(page, ms) {
  const [id, timer] = [...page.timers].find(([, t]) => t.ms === ms);
  page.timers.delete(id);
  timer.f();
}

async function handsOverTo(search) {
  const page = launch(search);
  assert.strictEqual(page.probes.length, 1);
  page.probes[0].resolve({ status: 404, type: "opaque" });
  await settle();
  assert.strictEqual(page.replaced.length, 1);
  return page.replaced[0];
}

async function targets() {
  const q = (url) => "?next=" + encodeURIComponent(url);
  const cases = [
    ["", root],
    ["?next=", root],
    [q(root + "channels/7?x=1#m"), root + "channels/7?x=1#m"],
    [q("https://" + domain + "/download"), "https://" + domain + "/download"],
    [q("https://media." + domain + "/a"), "https://media." + domain + "/a"],
    [q("https://" + host.toUpperCase() + "/Path"), root + "Path"],
    [q("http://" + host + "/"), root],
    [q("https://evil" + domain + "/"), root],
    [q("https://" + domain + ".evil.test/"), root],
    [q("https://" + host + "@evil.test/"), root],
    [q("//" + host + "/"), root],
    [q("/channels/7"), root],
    [q("javascript:alert(1)"), root],
    [q("not a url"), root],
  ];
  for (const [search, expected] of cases) {
    assert.strictEqual(await handsOverTo(search), expected, "next from " + search);
  }
}

async function probing() {
  const page = launch("");
  const { message, status, retry } = page.elements;
  assert.strictEqual(page.probes.length, 1);
  assert.strictEqual(page.probes[0].url, root + "favicon.ico?_=" + NOW);
  assert.strictEqual(page.probes[0].options.mode, "no-cors");
  assert.strictEqual(page.probes[0].options.cache, "no-store");
  assert.deepStrictEqual(delays(page), [6000]);

  // A click or "online" while the probe runs does nothing.
  retry.listeners.click();
  page.windowListeners.online();
  assert.strictEqual(page.probes.length, 1);

  page.probes[0].reject(new TypeError("network"));
  await settle();
  assert.strictEqual(message.textContent, "Reconnecting...");
  assert.strictEqual(status.textContent, "Can't reach Kestrin. Waiting for your connection (try 1).");
  assert.strictEqual(retry.style.display, "inline-block");
  assert.deepStrictEqual(delays(page), [3000]);

  // "Try now" probes at once and cancels the pending retry; the time-out counts as a failure.
  retry.listeners.click();
  assert.strictEqual(page.probes.length, 2);
  assert.deepStrictEqual(delays(page), [6000]);
  fire(page, 6000);
  await settle();
  assert.strictEqual(status.textContent, "Can't reach Kestrin. Waiting for your connection (try 2).");
  assert.deepStrictEqual(delays(page), [3000]);

  fire(page, 3000);
  assert.strictEqual(page.probes.length, 3);
  page.probes[2].reject(new TypeError("network"));
  await settle();
  assert.strictEqual(status.textContent, "Can't reach Kestrin. Waiting for your connection (try 3).");

  // "online" probes at once; an answer hands over without a history entry and ends probing.
  page.windowListeners.online();
  assert.strictEqual(page.probes.length, 4);
  assert.deepStrictEqual(delays(page), [6000]);
  page.probes[3].resolve({ status: 500, type: "opaque" });
  await settle();
  assert.deepStrictEqual(page.replaced, [root]);
  assert.deepStrictEqual(delays(page), []);
  retry.listeners.click();
  assert.strictEqual(page.probes.length, 4);
}

(async () => {
  await targets();
  await probing();
  console.log("launcher page: ok");
})().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
)JS";

TEST(LauncherPage, ScriptChoosesTargetProbesRetriesAndHandsOver) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string dir = ::testing::TempDir();
  const std::string page_file = dir + "kestrin_launcher_page.html";
  const std::string harness_file = dir + "kestrin_launcher_harness.js";
  std::ofstream(page_file, std::ios::binary) << launcher_page();
  std::ofstream(harness_file, std::ios::binary) << kLauncherHarness;

  // The hosts are build settings limited to host-name characters, safe on a command line.
  const std::string command = "node '" + harness_file + "' '" + page_file + "' " + build::app_host +
                              " " + build::site_domain + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "launcher page: ok\n");
  std::remove(page_file.c_str());
  std::remove(harness_file.c_str());
}

}  // namespace
}  // namespace kestrin::context
