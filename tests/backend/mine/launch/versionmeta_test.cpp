#include "backend/mine/versionmeta.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace kx::mine {
namespace {

vmeta::VersionMeta parse(std::string_view text) {
  vmeta::VersionMeta m;
  auto st = json::Unmarshal(text, m);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return m;
}

std::vector<std::string> names(const std::vector<vmeta::Library>& libs) {
  std::vector<std::string> out;
  for (const auto& l : libs) out.push_back(l.name);
  return out;
}

std::vector<std::string> flat(const std::vector<vmeta::ArgumentEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    for (const auto& v : e.value) out.push_back(v);
  return out;
}

TEST(LaunchRules, Table) {
  struct Case {
    const char* what;
    const char* rules;
    bool allowed;
  };
  const Case cases[] = {
      {"no rules", "[]", true},
      {"allow", R"([{"action":"allow"}])", true},
      {"allow then disallow elsewhere", R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", true},
      {"allow elsewhere only", R"([{"action":"allow","os":{"name":"windows"}}])", false},
      {"linux in capitals but x86", R"([{"action":"allow","os":{"name":"LINUX","arch":"x86"}}])", false},
      {"linux with another arch", R"([{"action":"allow","os":{"name":" Linux ","arch":"x86_64"}}])", true},
      {"one feature set", R"([{"action":"allow","features":{"is_demo_user":true,"x":false}}])", false},
      {"every feature false", R"([{"action":"allow","features":{"is_demo_user":false}}])", true},
      {"action in capitals", R"([{"action":"ALLOW"}])", true},
      {"action with a leading blank", R"([{"action":" allow"}])", false},
      {"last matching rule decides", R"([{"action":"disallow"},{"action":"allow","os":{"name":"linux"}}])", true},
      {"disallow here", R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", false},
  };
  for (const auto& c : cases) {
    std::vector<vmeta::Rule> rules;
    ASSERT_TRUE(json::Unmarshal(c.rules, rules)) << c.what;
    EXPECT_EQ(allowedByRules(rules), c.allowed) << c.what;
  }
  // The rule check itself never looks at the action.
  EXPECT_TRUE(ruleMatches("disallow", std::nullopt, {}));
  EXPECT_FALSE(ruleMatches("allow", vmeta::RuleOS{.name = "osx"}, {}));
}

TEST(LaunchMerge, Table) {
  const char* parent = R"({
    "id":"1.20.1","mainClass":"net.minecraft.client.main.Main","assets":"5",
    "assetIndex":{"id":"5","sha1":"p-sha","size":10,"totalSize":20,"url":"https://p/5.json"},
    "javaVersion":{"component":"java-runtime-gamma","majorVersion":17},
    "downloads":{"client":{"sha1":"c","size":1,"url":"https://p/client.jar"}},
    "libraries":[
      {"name":"org.ow2.asm:asm:9.3"},
      {"name":"org.lwjgl:lwjgl:3.3.1:natives-linux"},
      {"name":"nokey"},
      {"name":"com.mojang:brigadier:1.0.18"}],
    "arguments":{"game":["--username","${auth_player_name}"],
                 "jvm":["-Xss1M",{"rules":[{"action":"allow","os":{"name":"osx"}}],"value":["-XstartOnFirstThread"]}]},
    "minecraftArguments":"--parent ${x}"})";
  struct Case {
    const char* what;
    const char* child;
    std::function<void(const vmeta::VersionMeta&)> check;
  };
  const Case cases[] = {
      {"blank mainClass takes the parent's", R"({"id":"c","mainClass":"   "})",
       [](const vmeta::VersionMeta& m) { EXPECT_EQ(m.mainClass, "net.minecraft.client.main.Main"); }},
      {"child fields stay the child's", R"({"id":"c","inheritsFrom":"1.20.1","type":"release"})",
       [](const vmeta::VersionMeta& m) {
         EXPECT_EQ(m.id, "c");
         EXPECT_EQ(m.inheritsFrom, "1.20.1");
         EXPECT_EQ(m.assets, "5");
         EXPECT_EQ(m.downloads.count("client"), 1u);
         EXPECT_EQ(m.minecraftArguments, "--parent ${x}");
       }},
      {"assetIndex with only sha1 takes the parent's whole block", R"({"id":"c","assetIndex":{"sha1":"own"}})",
       [](const vmeta::VersionMeta& m) {
         EXPECT_EQ(m.assetIndex.sha1, "p-sha");
         EXPECT_EQ(m.assetIndex.url, "https://p/5.json");
       }},
      {"assetIndex with an id is filled field by field", R"({"id":"c","assetIndex":{"id":"own","size":3}})",
       [](const vmeta::VersionMeta& m) {
         EXPECT_EQ(m.assetIndex.id, "own");
         EXPECT_EQ(m.assetIndex.size, 3);
         EXPECT_EQ(m.assetIndex.totalSize, 20);
         EXPECT_EQ(m.assetIndex.sha1, "p-sha");
       }},
      {"own javaVersion kept", R"({"id":"c","javaVersion":{"component":"x","majorVersion":21}})",
       [](const vmeta::VersionMeta& m) { EXPECT_EQ(m.javaVersion->majorVersion, 21); }},
      {"library override by group:artifact drops the natives classifier too",
       R"({"id":"c","libraries":[{"name":"org.ow2.asm:asm:9.6"},{"name":"org.lwjgl:lwjgl:3.3.3"},{"name":"org.ow2.asm:asm:9.6"}]})",
       [](const vmeta::VersionMeta& m) {
         EXPECT_EQ(names(m.libraries), (std::vector<std::string>{"org.ow2.asm:asm:9.6", "org.lwjgl:lwjgl:3.3.3",
                                                                  "org.ow2.asm:asm:9.6", "nokey",
                                                                  "com.mojang:brigadier:1.0.18"}));
       }},
      {"repeated jvm entries collapse when both have entries",
       R"({"id":"c","arguments":{"game":["--username","--demo"],"jvm":["-Dx=1","-Xss1M","-Dx=1"]}})",
       [](const vmeta::VersionMeta& m) {
         EXPECT_EQ(flat(m.arguments->jvm), (std::vector<std::string>{"-Xss1M", "-XstartOnFirstThread", "-Dx=1"}));
         EXPECT_EQ(flat(m.arguments->game),
                   (std::vector<std::string>{"--username", "${auth_player_name}", "--demo"}));
       }},
  };
  auto p = parse(parent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = parse(c.child);
    auto before = child;
    c.check(mergeVersionMeta(p, child));
    EXPECT_EQ(child, before);
  }
}

TEST(LaunchMerge, ArgumentEntriesOfOneSideStayAsTheyAre) {
  auto child = parse(R"({"id":"c","arguments":{"game":[],"jvm":["-Dx=1","-Dx=1"]}})");
  auto parent = parse(R"({"id":"p"})");
  auto m = mergeVersionMeta(parent, child);
  EXPECT_EQ(flat(m.arguments->jvm), (std::vector<std::string>{"-Dx=1", "-Dx=1"}));
  // An entry and a plain string with the same value are one key; rules set
  // them apart.
  vmeta::ArgumentEntry plain{{}, {"-a"}}, ruled{{vmeta::Rule{.action = "allow"}}, {"-a"}};
  EXPECT_EQ(argumentEntryKey(plain), R"({"value":["-a"]})");
  EXPECT_NE(argumentEntryKey(plain), argumentEntryKey(ruled));
  EXPECT_EQ(mergeArgumentEntries({plain}, {ruled, plain}).size(), 2u);
}

TEST(LaunchMerge, LibGA) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" org.lwjgl:lwjgl:3.3.1:natives-linux ", "org.lwjgl:lwjgl"},
      {"a : b :1@zip", "a:b"},
      {"a:b@x@jar", "a:b@x"},  // only the last "@" ends the coordinate
      {"a", std::nullopt},
      {" :b:1", std::nullopt},
      {"a: :1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(libGA(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kx::mine
