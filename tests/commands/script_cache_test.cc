// The script cache: ids as EVALSHA and SCRIPT EXISTS read them, the bound
// that lets the least recently run scripts go, and what an engine that
// compiled a script sees once the cache let it go.
#include "commands/script_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "commands/script_engine.h"

namespace brindled {
namespace {

TEST(ScriptIdTest, ReadsFortyHexDigitsInEitherCase) {
  const ScriptId id = ScriptIdOf("return 1");
  const std::string lower(id.data(), id.size());
  EXPECT_EQ(lower, "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ScriptId read;
  ASSERT_TRUE(ReadScriptId(upper, &read));
  EXPECT_EQ(read, id);
  for (const std::string& bad :
       {std::string(""), lower.substr(1), lower + "0",
        std::string(39, 'a') + "g", std::string(39, 'a') + " "}) {
    EXPECT_FALSE(ReadScriptId(bad, &read)) << bad;
  }
}

std::string Text(int i) { return "return " + std::to_string(i); }

TEST(ScriptCacheTest, LetsTheLeastRecentlyRunGoPastItsBound) {
  ScriptCache cache(8, 1 << 20);
  for (int i = 0; i < 8; ++i) (void)cache.Add(ScriptIdOf(Text(i)), Text(i));
  // Script 0 runs again: the oldest is now 1.
  auto first = cache.Find(ScriptIdOf(Text(0)));
  ASSERT_NE(first, nullptr);
  auto second = cache.Find(ScriptIdOf(Text(1)));
  ASSERT_NE(second, nullptr);
  (void)cache.Add(ScriptIdOf(Text(2)), Text(2));  // known: nothing added
  EXPECT_EQ(cache.size(), 8u);
  (void)cache.Add(ScriptIdOf(Text(8)), Text(8));
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_TRUE(cache.Contains(ScriptIdOf(Text(0))));
  EXPECT_TRUE(cache.Contains(ScriptIdOf(Text(8))));
  EXPECT_FALSE(cache.Contains(ScriptIdOf(Text(3))));
  EXPECT_TRUE(cache.Find(ScriptIdOf(Text(3))) == nullptr);
  EXPECT_FALSE(first->evicted.load());
}

TEST(ScriptCacheTest, BoundsTheTextItKeeps) {
  ScriptCache cache(1000, 100);
  const std::string big(60, 'x');
  (void)cache.Add(ScriptIdOf("return '" + big + "'"), "return '" + big + "'");
  (void)cache.Add(ScriptIdOf("return 'b" + big + "'"), "return 'b" + big + "'");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ScriptCacheTest, AnEngineDropsWhatTheCacheLetGo) {
  ScriptCache cache(1, 1 << 20);
  ScriptEngine engine;
  auto entry = cache.Add(ScriptIdOf("return 7"), "return 7");
  RespArray request;
  request.AddBulk("EVAL");
  request.AddBulk("return 7");
  request.AddBulk("0");
  ScriptRun run;
  run.entry = entry;
  run.request = &request;
  run.firstKey = 3;
  std::string reply;
  engine.Run(run, cache.generation(), &reply);
  EXPECT_EQ(reply, ":7\r\n");
  EXPECT_EQ(engine.Known(entry->id, cache.generation()), entry);
  // Evicted by a newer script, then flushed: the engine knows neither.
  (void)cache.Add(ScriptIdOf("return 8"), "return 8");
  EXPECT_EQ(engine.Known(entry->id, cache.generation()), nullptr);
  auto again = cache.Add(entry->id, "return 7");
  engine.Run(ScriptRun{again, &request, 3, 0, 2, nullptr}, cache.generation(),
             &reply);
  EXPECT_EQ(engine.Known(entry->id, cache.generation()), again);
  cache.Flush();
  EXPECT_EQ(engine.Known(entry->id, cache.generation()), nullptr);
}

}  // namespace
}  // namespace brindled
