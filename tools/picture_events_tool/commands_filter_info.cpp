// inspect: what a developer wants to know about a filter before using it.
#include <fmt/core.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "com/com_ptr.h"
#include "com/pin_enumeration.h"
#include "picture_events/picture_events_ids.h"
#include "picture_events_tool/commands.h"
#include "picture_events_tool/filter_lookup.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/media_text.h"
#include "picture_events_tool/text_encoding.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/guid_text.h"
#include "runtime/dshow_guids.h"
#include "runtime/dshow_interfaces.h"

namespace picture_events_tool {
namespace {

// Pairs an interface ID with the name to print for it. The ID is held by address, so a table entry
// refers to the one GUID object and copies nothing.
struct KnownInterface {
  const IID* iid;
  const char* name;
};

// Asked of the filter itself, in the order the names are printed. Pin interfaces are listed too,
// so a filter object that answers for them shows it.
const KnownInterface kInterfaces[] = {
    {&IID_IUnknown, "IUnknown"},
    {&IID_IPersist, "IPersist"},
    {&IID_IMediaFilter, "IMediaFilter"},
    {&IID_IBaseFilter, "IBaseFilter"},
    {&IID_IAMovieSetup, "IAMovieSetup"},
    {&IID_IPictureEventsControl, "IPictureEventsControl"},
    {&IID_IMediaSeeking, "IMediaSeeking"},
    {&IID_IMediaPosition, "IMediaPosition"},
    {&IID_IQualityControl, "IQualityControl"},
    {&IID_IReferenceClock, "IReferenceClock"},
    {&IID_IMediaEventSink, "IMediaEventSink"},
    {&IID_IDispatch, "IDispatch"},
    {&IID_IPin, "IPin"},
    {&IID_IMemInputPin, "IMemInputPin"},
};

const KnownInterface kPinInterfaces[] = {
    {&IID_IPin, "IPin"},
    {&IID_IQualityControl, "IQualityControl"},
    {&IID_IMemInputPin, "IMemInputPin"},
    {&IID_IMediaSeeking, "IMediaSeeking"},
    {&IID_IMediaPosition, "IMediaPosition"},
};

// Asks the object for each interface in the table and returns the names of those it gives, in
// table order. It is a template so that filters and pins can both be passed without a conversion.
// The count must not exceed the table's length, as nothing else bounds the loop.
template <typename T>
std::vector<std::string> Answers(T* object, const KnownInterface* table, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    ComPtr<IUnknown> answer;
    // A success code alone is not enough: an object that reports success but leaves the pointer
    // null counts as not having the interface.
    if (SUCCEEDED(object->QueryInterface(*table[i].iid, answer.ReceiveVoid())) && answer) {
      names.push_back(table[i].name);
    }
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  // The separator goes before every name but the first, as text is empty only then: IPin and
  // IMediaSeeking become "IPin, IMediaSeeking".
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? std::string("none") : text;
}

// What is printed for one pin, gathered before any output. A "?" stays wherever the pin fails the
// call that would supply the value, so the pin is still listed.
struct PinFacts {
  std::string name = "?";
  std::string id = "?";
  std::string direction = "?";
  std::vector<std::string> interfaces;
  std::vector<std::string> mediaTypes;
};

}  // namespace

// Finds the version by scanning the raw bytes of the module, without loading it or parsing its
// format. Failures come back as text, not as exceptions, so a missing version does not stop the
// inspection. The whole file is held in memory during the search.
std::string ModuleVersion(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "unknown (the file cannot be read)";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string marker = "FileVersion ";
  const size_t at = bytes.find(marker);
  if (at == std::string::npos) return "unknown (no version in the file)";
  // The scan starts at the marker and stops at the first byte outside printable ASCII or at the
  // end of the file. "FileVersion 1.2" followed by a zero byte gives those 15 characters, marker
  // included.
  size_t end = at;
  while (end < bytes.size() && bytes[end] >= ' ' && bytes[end] < 127) ++end;
  return bytes.substr(at, end - at);
}

namespace {

// Lists the types the pin offers, as text. If the enumerator cannot be had the list is empty, and
// if it fails midway the types read so far are kept.
std::vector<std::string> PinMediaTypes(IPin* pin) {
  std::vector<std::string> types;
  ComPtr<IEnumMediaTypes> enumerator;
  if (FAILED(pin->EnumMediaTypes(enumerator.Receive())) || !enumerator) return types;
  for (;;) {
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    // Compared with S_OK and not tested by SUCCEEDED, because Next reports the end with S_FALSE,
    // which is also a success code.
    if (enumerator->Next(1, &type, &fetched) != S_OK || fetched != 1 || type == nullptr) break;
    types.push_back(MediaTypeText(*type));
    // The caller of Next owns the structure it returns, so each one is freed here once its text
    // has been made.
    FreeMediaType(type);
  }
  return types;
}

}  // namespace

// Creates the filter, collects the answers of the filter and its pins, then prints them as JSON or
// as plain text. Failure to create it is thrown as a ToolError before anything is printed; what a
// pin fails to tell only leaves a gap in the report.
int RunInspect(const Context& context, const std::string& which, bool json) {
  const FilterIdentity identity = ResolveFilter(context, which);
  ComPtr<IBaseFilter> filter;
  const HRESULT created =
      CoCreateInstance(identity.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.ReceiveVoid());
  // Tested ahead of the general failure below, which would otherwise report this case with
  // kExitFailed and without the advice to register.
  if (created == REGDB_E_CLASSNOTREG) {
    throw ToolError(kExitNotRegistered,
                    fmt::format("{} {} is not registered in {}: run picture-events register first", identity.name,
                                platform::GuidText(identity.clsid), context.registryPath));
  }
  ThrowIfModuleUnusable(created, identity.clsid, identity.name);
  if (FAILED(created) || !filter) {
    throw ToolError(kExitFailed, fmt::format("CoCreateInstance of {} {} failed: {}", identity.name,
                                             platform::GuidText(identity.clsid), HresultText(created)));
  }

  const std::vector<std::string> interfaces = Answers(filter.Get(), kInterfaces, std::size(kInterfaces));
  std::vector<PinFacts> pinFacts;
  // A failed enumeration lists the pins seen before it.
  ForEachPin(filter.Get(), [&pinFacts](IPin* pin) {
    PinFacts facts;
    PIN_INFO info{};
    if (SUCCEEDED(pin->QueryPinInfo(&info))) {
      facts.name = Narrow(info.achName);
      facts.direction = info.dir == PINDIR_INPUT ? "input" : "output";
      if (info.pFilter != nullptr) info.pFilter->Release();  // QueryPinInfo handed out one reference
    }
    LPWSTR id = nullptr;
    if (SUCCEEDED(pin->QueryId(&id)) && id != nullptr) {
      facts.id = Narrow(id);
      // QueryId allocates the string with the COM task allocator and leaves it to the caller, so
      // it is freed after Narrow has read it.
      CoTaskMemFree(id);
    }
    facts.interfaces = Answers(pin, kPinInterfaces, std::size(kPinInterfaces));
    facts.mediaTypes = PinMediaTypes(pin);
    pinFacts.push_back(std::move(facts));
  });
  // Only the presence of the interface matters here, so a plain IUnknown pointer is enough to
  // receive it.
  ComPtr<IUnknown> control;
  const bool hasControl =
      SUCCEEDED(filter->QueryInterface(IID_IPictureEventsControl, control.ReceiveVoid())) && control;

  if (json) {
    // A fact that is not known becomes null here, where the text report prints words such as
    // "(none)", so a reader of the JSON need not recognize those phrases.
    nlohmann::json out = {
        {"name", identity.name},
        {"clsid", platform::GuidText(identity.clsid)},
        {"module_file", identity.moduleFile.empty() ? nlohmann::json(nullptr) : nlohmann::json(identity.moduleFile)},
        {"module_version",
         identity.moduleFile.empty() ? nlohmann::json(nullptr) : nlohmann::json(ModuleVersion(identity.moduleFile))},
        {"threading_model",
         identity.threadingModel.empty() ? nlohmann::json(nullptr) : nlohmann::json(identity.threadingModel)},
        {"merit", identity.meritKnown ? nlohmann::json(MeritText(identity.merit)) : nlohmann::json(nullptr)},
        {"merit_value", identity.meritKnown ? nlohmann::json(identity.merit) : nlohmann::json(nullptr)},
        {"interfaces", interfaces},
        {"control_interface", hasControl ? nlohmann::json("IPictureEventsControl") : nlohmann::json(nullptr)},
    };
    // Made an array explicitly: a filter without pins then gives [], whereas a default json value
    // would be written as null.
    nlohmann::json pinList = nlohmann::json::array();
    for (const PinFacts& pin : pinFacts) {
      // Each inner pair starts with a string, so the library builds an object from the list and
      // not an array of arrays.
      pinList.push_back({{"name", pin.name},
                         {"id", pin.id},
                         {"direction", pin.direction},
                         {"interfaces", pin.interfaces},
                         {"media_types", pin.mediaTypes}});
    }
    out["pins"] = pinList;
    fmt::print("{}\n", out.dump(2));
    return kExitOk;
  }

  fmt::print("Filter: {}\n", identity.name);
  fmt::print("  CLSID:           {}\n", platform::GuidText(identity.clsid));
  fmt::print("  Module file:     {}\n", identity.moduleFile.empty() ? "(in this process)" : identity.moduleFile);
  // With no module file there is nothing to scan, so the line is left out.
  if (!identity.moduleFile.empty()) fmt::print("  Module version:  {}\n", ModuleVersion(identity.moduleFile));
  fmt::print("  Threading model: {}\n", identity.threadingModel.empty() ? "(none)" : identity.threadingModel);
  fmt::print("  Merit:           {}\n", identity.meritKnown ? MeritText(identity.merit) : "(not in the filter mapper)");
  fmt::print("  Interfaces:      {}\n", Joined(interfaces));
  fmt::print("  Pins:            {}\n", pinFacts.size());
  for (const PinFacts& pin : pinFacts) {
    fmt::print("    Pin \"{}\": id \"{}\", {}\n", pin.name, pin.id, pin.direction);
    fmt::print("      Interfaces:  {}\n", Joined(pin.interfaces));
    if (pin.mediaTypes.empty()) {
      fmt::print("      Media types: none offered while unconnected\n");
    } else {
      for (const std::string& type : pin.mediaTypes) fmt::print("      Media type:  {}\n", type);
    }
  }

  // Only the text report explains the methods and the event; the JSON carries just the interface
  // name.
  if (hasControl) {
    fmt::print("  Control interface IPictureEventsControl {}:\n", platform::GuidText(IID_IPictureEventsControl));
    fmt::print("    HRESULT EnableEvents()   S_OK when it switched the events on, S_FALSE when they were on\n");
    fmt::print("    HRESULT DisableEvents()  S_OK when it switched the events off, S_FALSE when they were off\n");
    fmt::print("    While on, every sample raises EC_PICTURE_EVENT (0x{:04X}, 0, 0) before it goes downstream\n",
               static_cast<uint32_t>(EC_PICTURE_EVENT));
  }
  return kExitOk;
}

}  // namespace picture_events_tool
