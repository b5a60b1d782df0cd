/*
 * Walks ReferenceCount through scripted adds and drops, checking the returned number, the destroy
 * verdict and the stored value after each step. The two drops differ at the end: Drop leaves 1
 * behind to protect a running destructor, while DropForReuse leaves 0 for the next user. Unmatched
 * drops are then tried on the bare count and through a Widget.
 */
#include "com/reference_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/com_object_base.h"
#include "tests/com/counted_test_object.h"
#include "tests/support/unmatched_release.h"

namespace {

// One step on a count: '+' adds a reference, '-' drops one, 'r' drops one
// for reuse.
struct Step {
  char op;
  // Can differ from wantValue: the last '-' reports 0 while the stored count stays at 1.
  ULONG wantReturned;
  // Compared for 'r' as well; a '+' step ignores it.
  bool wantDestroy;  // for '-'
  LONG wantValue;    // the count afterwards
};

TEST(ReferenceCount, EachStepMovesTheCountAndTheLastDropStabilisesIt) {
  struct Case {
    const char* why;
    LONG initial;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"from 0: first reference, last release", 0, {{'+', 1, false, 1}, {'-', 0, true, 1}}},
      {"from 1 (an enumerator): one release destroys", 1, {{'-', 0, true, 1}}},
      {"a pair during destruction moves 1 -> 2 -> 1 and destroys nothing",
       0,
       {{'+', 1, false, 1}, {'-', 0, true, 1}, {'+', 2, false, 2}, {'-', 1, false, 1}}},
      {"counts in between are returned", 0, {{'+', 1, false, 1}, {'+', 2, false, 2}, {'-', 1, false, 1}}},
      {"a pooled object's last release leaves 0 for the next hand-out",
       0,
       {{'+', 1, false, 1}, {'+', 2, false, 2}, {'r', 1, false, 1}, {'r', 0, true, 0}, {'+', 1, false, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ReferenceCount count(c.initial);
    // The steps share one count, so each starts from the value the previous one left.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == '+') {
        EXPECT_EQ(count.Add(), s.wantReturned);
      } else {
        // No case expects 99, so a drop that fails to write its result is noticed.
        ULONG remaining = 99;
        EXPECT_EQ(s.op == 'r' ? count.DropForReuse(&remaining) : count.Drop(&remaining), s.wantDestroy);
        EXPECT_EQ(remaining, s.wantReturned);
      }
      EXPECT_EQ(count.Value(), s.wantValue);
    }
  }
}

TEST(ReferenceCount, AReleaseWithoutAMatchingAddRefDestroysNothing) {
  for (const bool forReuse : {false, true}) {
    SCOPED_TRACE(forReuse ? "DropForReuse" : "Drop");
    ReferenceCount count(0);
    ExpectUnmatchedReleaseCaught([&] {
      ULONG remaining = 99;
      const bool last = forReuse ? count.DropForReuse(&remaining) : count.Drop(&remaining);
      EXPECT_FALSE(last);
      return last ? 1u : remaining;
    });
    EXPECT_EQ(count.Value(), 0) << "the count does not drift below 0";
  }
}

// The object base counts with it: an unmatched release on a new object
// destroys nothing, and the object still lives its normal life.
TEST(ReferenceCount, TheObjectBaseCatchesAnUnmatchedRelease) {
  // There is no fixture here to zero the tallies, and they are static, so Widgets from earlier
  // tests would still be counted.
  Widget::constructed = 0;
  Widget::destroyed = 0;
  auto* widget = new Widget(nullptr);
  ExpectUnmatchedReleaseCaught([&] { return widget->InnerRelease(); });
  EXPECT_EQ(Widget::destroyed.load(), 0);
  // A result of 1 shows that the count was still 0; had the unmatched release taken it to -1, this
  // would return 0.
  EXPECT_EQ(widget->InnerAddRef(), 1u);
  EXPECT_EQ(widget->InnerRelease(), 0u);
  EXPECT_EQ(Widget::destroyed.load(), 1);
}

}  // namespace
