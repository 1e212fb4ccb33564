/*
 * Table-driven checks that each of the five event names parses with its id and frame count, and
 * that malformed, incomplete, extra-keyed, wrongly typed or out-of-range lines are refused with a
 * stated reason.
 */
#include "client/events.h"

#include <gtest/gtest.h>

namespace announcement_resident {
namespace {

TEST(EventsTest, ParsesEveryEvent) {
  struct Case {
    const char* line;
    EventType type;
    std::uint32_t id;
    std::uint64_t frames;
  };
  for (Case c : {
           // 4294967295 is the largest 32-bit id, the edge the range check must still accept.
           Case{R"({"event":"ready","id":0,"frames":0})", EventType::kReady, 0,
                0},
           Case{R"({"event":"loaded","id":7,"frames":24000})",
                EventType::kLoaded, 7, 24000},
           Case{R"({"event":"busy","id":3,"frames":0})", EventType::kBusy, 3,
                0},
           Case{R"({"event":"invalid","id":4294967295,"frames":0})",
                EventType::kInvalid, 4294967295u, 0},
           Case{R"({"event":"completed","id":9,"frames":0})",
                EventType::kCompleted, 9, 0},
           // Still the same object: order and spacing are JSON's business.
           Case{R"( {"frames":16777216, "id":1, "event":"loaded"} )",
                EventType::kLoaded, 1, 16777216},
       }) {
    std::string why;
    std::optional<Event> e = ParseEventLine(c.line, &why);
    // ASSERT rather than EXPECT, because reading e's fields after a refusal would dereference an
    // empty optional.
    ASSERT_TRUE(e) << c.line << ": " << why;
    EXPECT_EQ(e->type, c.type) << c.line;
    EXPECT_EQ(e->id, c.id) << c.line;
    EXPECT_EQ(e->frames, c.frames) << c.line;
  }
}

TEST(EventsTest, RefusesAnythingElse) {
  // The refusals in order: empty text, bare text, an unclosed object, an array, a missing key, an
  // extra key, an unknown name, a name in the wrong case, a non-string name, a negative id, an id
  // one past 32 bits, a fractional id, a quoted id, a negative frame count, an exponent-form frame
  // count, and a second object trailing on the same line.
  for (const char* line : {
           "",
           "ready",
           R"({"event":"ready","id":0,"frames":0)",
           R"(["ready",0,0])",
           R"({"event":"ready","id":0})",
           R"({"event":"ready","id":0,"frames":0,"extra":1})",
           R"({"event":"paused","id":0,"frames":0})",
           R"({"event":"Ready","id":0,"frames":0})",
           R"({"event":7,"id":0,"frames":0})",
           R"({"event":"loaded","id":-1,"frames":0})",
           R"({"event":"loaded","id":4294967296,"frames":0})",
           R"({"event":"loaded","id":1.5,"frames":0})",
           R"({"event":"loaded","id":"1","frames":0})",
           R"({"event":"loaded","id":1,"frames":-4})",
           R"({"event":"loaded","id":1,"frames":1e3})",
           R"({"event":"ready","id":0,"frames":0} {"event":"ready"})",
       }) {
    std::string why;
    EXPECT_FALSE(ParseEventLine(line, &why)) << line;
    // Every refusal must also fill `why`, since the player client shows that reason to the caller.
    EXPECT_FALSE(why.empty()) << line;
  }
}

}  // namespace
}  // namespace announcement_resident
