// The second process of the mapper persistence test. With the registry file
// named by PICTURE_EVENTS_REGISTRY:
//   filter_mapper_helper register   registers the test filter through IFilterMapper2
//   filter_mapper_helper list       prints "<merit hex> <name> <pin count>" per filter
// Exits 0 on success.
#include <cstdio>
#include <cstring>
#include <string>

#include "embedded_runtime/embedded_runtime.h"
#include "tests/embedded_runtime/filter_mapper_listing.h"
#include "tests/embedded_runtime/mapper_test_filter.h"

int main(int argc, char** argv) {
  if (argc != 2 || EmbeddedRuntimeRegistered() != TRUE) return 2;
  if (FAILED(CoInitialize(nullptr))) return 3;
  int status = 0;
  {
    ComPtr<IFilterMapper2> mapper;
    ComPtr<IFilterRegistrations> registrations;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                mapper.ReceiveVoid())) ||
        FAILED(mapper.QueryInto(IID_IFilterRegistrations, registrations))) {
      status = 4;
    } else if (std::strcmp(argv[1], "register") == 0) {
      if (mapper->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, nullptr, nullptr, nullptr,
                                 &kMapperTestRegistration) != S_OK) {
        status = 5;
      }
    } else if (std::strcmp(argv[1], "list") == 0) {
      std::vector<ListedFilter> filters;
      if (FAILED(ListRegisteredFilters(registrations.Get(), &filters))) status = 6;
      for (const ListedFilter& filter : filters) {
        std::string name(filter.name.begin(), filter.name.end());
        std::printf("%08X %s %u\n", filter.merit, name.c_str(), static_cast<unsigned>(filter.pins.size()));
      }
    } else {
      status = 7;
    }
  }
  CoUninitialize();
  return status;
}
