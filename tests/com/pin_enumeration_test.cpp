// The pin walk that the graph, the program and the plugin share, against a
// filter whose enumerator follows a script: where the walk ends, what it
// returns, and that every reference it took is given back.
#include "com/pin_enumeration.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/stub_pin.h"

namespace {

// What one call of Next does: hand out `pin` with S_OK, or return `result`
// with nothing fetched (S_FALSE: the end of the list), or, with `emptyOk`,
// say S_OK and one pin fetched while handing out null.
struct Step {
  IPin* pin = nullptr;
  // A default Step is therefore the end of the list, which Next relies on once the script runs
  // out.
  HRESULT result = S_FALSE;
  bool emptyOk = false;
};

// Plays back one Step per valid call of Next. The position only moves forward and Reset is
// refused, so an enumerator serves a single walk.
class ScriptedEnumerator : public CountedInterface<IEnumPins, IID_IEnumPins> {
 public:
  explicit ScriptedEnumerator(std::vector<Step> steps) : script(std::move(steps)) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override {
    // Accepts only a request for one pin with both out pointers present; a walk that asks in any
    // other way gets a failure.
    if (count != 1 || pins == nullptr || fetched == nullptr) return E_INVALIDARG;
    *pins = nullptr;
    *fetched = 0;
    // Past the end of the script, further calls keep answering S_FALSE instead of reading outside
    // the vector.
    const Step step = at < script.size() ? script[at] : Step{};
    ++at;
    // Has to come before the null check below, because such a step has no pin either and would
    // return its `result` without claiming a fetched pin.
    if (step.emptyOk) {
      *fetched = 1;
      return S_OK;
    }
    if (step.pin == nullptr) return step.result;
    // The caller owns a reference to the pin it receives. The tests find one that was not given
    // back through the pin's Outstanding count.
    step.pin->AddRef();
    *pins = step.pin;
    *fetched = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumPins**) override { return E_NOTIMPL; }

 private:
  std::vector<Step> script;
  size_t at = 0;
};

// Implements only EnumPins, with a chosen result; the remaining filter methods answer E_NOTIMPL.
class ScriptedFilter : public CountedInterface<IBaseFilter, IID_IBaseFilter> {
 public:
  ScriptedFilter(HRESULT enumResult, IEnumPins* handedOut) : result(enumResult), enumerator(handedOut) {}

  HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** out) override {
    *out = nullptr;
    if (FAILED(result)) return result;
    // With no enumerator the call still reports S_OK and hands out null, the case that the walk
    // must turn into E_POINTER.
    if (enumerator != nullptr) enumerator->AddRef();
    *out = enumerator;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

 private:
  HRESULT result;
  // Borrowed: the filter adds a reference only for the caller of EnumPins, so the enumerator must
  // outlive the filter.
  IEnumPins* enumerator;
};

// A pin that cannot tell its direction.
class SilentPin : public StubPin {
 public:
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION*) override { return E_FAIL; }
};

struct WalkCase {
  const char* why;
  HRESULT enumResult;
  // When false, EnumPins succeeds but hands out null.
  bool handsOutEnumerator;
  std::vector<int> script;  // indexes into the pins; -1 end, -2 Next fails, -3 S_OK with no pin
  HRESULT want;
  // Indexes of the pins the visit must see, in order.
  std::vector<int> visited;
};

TEST(ForEachPin, EndsWhereTheEnumerationEndsAndSaysWhy) {
  const std::vector<WalkCase> kCases = {
      {"every pin, in the filter's order", S_OK, true, {0, 1, 2, -1}, S_OK, {0, 1, 2}},
      {"no pins", S_OK, true, {-1}, S_OK, {}},
      {"EnumPins fails: its failure, nothing visited", E_OUTOFMEMORY, true, {0}, E_OUTOFMEMORY, {}},
      {"EnumPins hands out no enumerator", S_OK, false, {}, E_POINTER, {}},
      {"Next fails after a pin: the pin seen, then the failure", S_OK, true, {0, -2, 1}, E_FAIL, {0}},
      {"S_OK with no pin ends the walk like the end", S_OK, true, {0, -3, 1}, S_OK, {0}},
  };
  StubPin pinObjects[3] = {StubPin(PINDIR_INPUT), StubPin(PINDIR_OUTPUT), StubPin(PINDIR_OUTPUT)};
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<Step> steps;
    for (int entry : c.script) {
      // Translates the script into steps. For example {0, -2, 1} becomes pin 0, a failing Next and
      // pin 1; the walk must visit pin 0, return E_FAIL and not reach pin 1.
      if (entry >= 0) steps.push_back({&pinObjects[entry]});
      if (entry == -1) steps.push_back({nullptr, S_FALSE});
      if (entry == -2) steps.push_back({nullptr, E_FAIL});
      if (entry == -3) steps.push_back({nullptr, S_OK, true});
    }
    // Built anew for each case, since the position in the script cannot be rewound.
    ScriptedEnumerator enumerator(steps);
    ScriptedFilter filter(c.enumResult, c.handsOutEnumerator ? &enumerator : nullptr);
    std::vector<int> visited;
    // This visit returns nothing, so it cannot stop the walk; the enumeration alone decides where
    // it ends.
    const HRESULT hr = ForEachPin(&filter, [&](IPin* pin) {
      for (int i = 0; i < 3; ++i) {
        if (pin == &pinObjects[i]) visited.push_back(i);
      }
    });
    EXPECT_EQ(hr, c.want);
    EXPECT_EQ(visited, c.visited);
    // Checked for the failing cases too: a walk cut short must still release the enumerator and
    // the pins it was given.
    EXPECT_EQ(enumerator.Outstanding(), 0);
    for (const StubPin& pin : pinObjects) EXPECT_EQ(pin.Outstanding(), 0);
  }
}

TEST(ForEachPin, AVisitThatReturnsFalseStopsTheWalk) {
  StubPin first(PINDIR_INPUT);
  StubPin second(PINDIR_OUTPUT);
  ScriptedEnumerator enumerator({{&first}, {&second}, {nullptr, S_FALSE}});
  ScriptedFilter filter(S_OK, &enumerator);
  int visits = 0;
  EXPECT_EQ(ForEachPin(&filter,
                       [&](IPin*) {
                         ++visits;
                         return false;
                       }),
            S_OK);
  // The script holds two pins, so a single visit shows that the false was obeyed, while the walk
  // still counts as a success.
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(second.Outstanding(), 0);
  EXPECT_EQ(first.Outstanding(), 0);
}

TEST(ForEachPinWithDirection, SkipsAPinThatCannotTellItsDirection) {
  StubPin input(PINDIR_INPUT);
  SilentPin silent;
  StubPin output(PINDIR_OUTPUT);
  ScriptedEnumerator enumerator({{&input}, {&silent}, {&output}, {nullptr, S_FALSE}});
  ScriptedFilter filter(S_OK, &enumerator);
  std::vector<std::pair<IPin*, PIN_DIRECTION>> seen;
  EXPECT_EQ(
      ForEachPinWithDirection(&filter, [&](IPin* pin, PIN_DIRECTION direction) { seen.emplace_back(pin, direction); }),
      S_OK);
  // The silent pin is missing and the output pin after it is present: a failed direction query
  // passes over that pin without ending the walk or changing its result.
  const std::vector<std::pair<IPin*, PIN_DIRECTION>> want = {{&input, PINDIR_INPUT}, {&output, PINDIR_OUTPUT}};
  EXPECT_EQ(seen, want);
  // The skipped pin was handed out with a reference as well, which must be returned although the
  // visit did not see it.
  EXPECT_EQ(silent.Outstanding(), 0);
}

TEST(ForEachPinWithDirection, AVisitThatReturnsFalseStopsTheWalk) {
  StubPin input(PINDIR_INPUT);
  StubPin output(PINDIR_OUTPUT);
  ScriptedEnumerator enumerator({{&input}, {&output}, {nullptr, S_FALSE}});
  ScriptedFilter filter(S_OK, &enumerator);
  std::vector<IPin*> seen;
  ForEachPinWithDirection(&filter, [&](IPin* pin, PIN_DIRECTION) {
    seen.push_back(pin);
    return false;
  });
  // Only the first pin is seen, so the false returned by the visit also stops the walk that
  // supplies directions.
  EXPECT_EQ(seen, std::vector<IPin*>{&input});
}

}  // namespace
